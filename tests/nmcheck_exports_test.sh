#!/usr/bin/env bash
# The exports check against libraries built for it from a small header: the right set
# passes, and a missing stable call, an exported not-yet-stable one, a stray vusk_ name
# and a static library without the not-yet-stable calls each fail with the name shown.
# Usage: nmcheck_exports_test.sh NMCHECK_EXPORTS CC
set -euo pipefail
check=${1:?usage: nmcheck_exports_test.sh NMCHECK_EXPORTS CC}
cc=${2:?usage: nmcheck_exports_test.sh NMCHECK_EXPORTS CC}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/h.h" <<'H'
VUSK_API int vusk_one(void);
VUSK_API const char* vusk_two(int code);
#if defined(VUSK_STATIC_LINKING_ONLY) && !defined(VUSK_H_UNSTABLE)
VUSK_API void vusk_scan(void* s, const unsigned char* data);
#endif
H
# A library from the definitions given, shared or static.
build() {
    local name=$1 kind=$2 defs=$3
    printf '%s\n' "$defs" >"$dir/$name.c"
    "$cc" -O2 -fPIC -c "$dir/$name.c" -o "$dir/$name.o"
    if [ "$kind" = shared ]; then
        "$cc" -shared "$dir/$name.o" -o "$dir/$name.so"
    else
        ar rc "$dir/$name.a" "$dir/$name.o"
    fi
}
one='int vusk_one(void) { return 1; }'
two='const char* vusk_two(int c) { return c ? "a" : "b"; }'
scan='void vusk_scan(void* s, const unsigned char* d) { (void)s; (void)d; }'
build good shared "$one $two"
build full static "$one $two $scan"
build missing shared "$one"
build leaks shared "$one $two $scan"
build stray shared "$one $two int vusk_other(void) { return 3; }"
build bare static "$one $two"

failures=0
# Name, shared, static, and the name the check must show (empty: it must pass).
cases=("right good full -" "missing missing full vusk_two" "leaks leaks full vusk_scan" "stray stray full vusk_other"
       "nostatic good bare vusk_scan")
for c in "${cases[@]}"; do
    read -r name so a expect <<<"$c"
    set +e
    out=$(bash "$check" "$dir/h.h" "$dir/$so.so" "$dir/$a.a" 2>&1)
    rc=$?
    set -e
    if [ "$expect" = - ]; then
        if [ $rc -ne 0 ]; then
            echo "FAIL $name: refused (rc $rc): $out"
            failures=$((failures + 1))
        fi
    elif [ $rc -ne 1 ] || ! grep -qw -- "$expect" <<<"$out"; then
        echo "FAIL $name: expected a refusal naming $expect, got rc $rc: $out"
        failures=$((failures + 1))
    fi
done
if [ $failures -ne 0 ]; then
    exit 1
fi
echo "nmcheck_exports_test: every case as expected"
