#!/usr/bin/env bash
# Fails unless a shared library exports exactly the header's stable calls: every name
# the header declares with VUSK_API before its not-yet-stable part is defined in the
# dynamic symbol table, nothing else named vusk_ is, and none of the not-yet-stable
# part's calls is. With a static library as well, each of those must be defined there.
# Usage: nmcheck_exports.sh HEADER LIBRARY.so [LIBRARY.a] [NM]
set -euo pipefail
header=${1:?usage: nmcheck_exports.sh HEADER LIBRARY.so [LIBRARY.a] [NM]}
shared=${2:?usage: nmcheck_exports.sh HEADER LIBRARY.so [LIBRARY.a] [NM]}
static=${3:-}
nm=${4:-nm}

# The declared names: the identifier before the first "(" of each VUSK_API declaration,
# split at the line that opens the not-yet-stable part.
names() {
    awk -v part="$1" '
        /^#if defined\(VUSK_STATIC_LINKING_ONLY\)/ { unstable = 1 }
        /^VUSK_API / {
            if ((part == "stable") == (unstable == 1)) next
            line = $0; sub(/\(.*/, "", line); n = split(line, w, /[ *]+/); print w[n]
        }' "$header" | sort -u
}
stable=$(names stable)
unstable=$(names unstable)
if [ -z "$stable" ] || [ -z "$unstable" ]; then
    echo "nmcheck_exports: no declarations found in $header"
    exit 2
fi
exported=$("$nm" -D --defined-only "$shared" 2>/dev/null | awk '$3 ~ /^vusk_/ { print $3 }' | sort -u) || {
    echo "nmcheck_exports: $nm cannot read $shared"
    exit 2
}

failures=0
missing=$(comm -23 <(echo "$stable") <(echo "$exported"))
extra=$(comm -13 <(echo "$stable") <(echo "$exported"))
if [ -n "$missing" ]; then
    echo "nmcheck_exports: stable calls not exported by $shared:" $missing
    failures=1
fi
if [ -n "$extra" ]; then
    echo "nmcheck_exports: exported by $shared but not stable:" $extra
    failures=1
fi
if [ -n "$static" ]; then
    defined=$("$nm" --defined-only "$static" 2>/dev/null | awk '$2 == "T" && $3 ~ /^vusk_/ { print $3 }' | sort -u)
    absent=$(comm -23 <(echo "$unstable") <(echo "$defined"))
    if [ -n "$absent" ]; then
        echo "nmcheck_exports: not-yet-stable calls missing from $static:" $absent
        failures=1
    fi
fi
if [ $failures -ne 0 ]; then
    exit 1
fi
echo "nmcheck_exports: $shared exports the $(wc -l <<<"$stable") stable calls and no other"
