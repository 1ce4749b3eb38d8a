#!/usr/bin/env bash
# The writable-data check against archives built for it: each kind of mutable state must
# fail it with its name shown, and read-only tables, vtables and the C++ runtime's own
# must pass. Usage: nmcheck_test.sh NMCHECK CXX
set -euo pipefail
check=${1:?usage: nmcheck_test.sh NMCHECK CXX}
cxx=${2:?usage: nmcheck_test.sh NMCHECK CXX}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Builds an archive from one C++ source with the library's flags.
archive() {
    local name=$1 source=$2
    printf '%s\n' "$source" >"$dir/$name.cpp"
    "$cxx" -std=c++20 -O2 -fPIC -fvisibility=hidden -c "$dir/$name.cpp" -o "$dir/$name.o"
    ar rc "$dir/$name.a" "$dir/$name.o"
}

failures=0
# Name, source, and the symbol the check must name (empty: it must pass).
cases=(
    "global|int counter; int next() { return ++counter; }|counter"
    "filestatic|static int last; int put(int v) { int o = last; last = v; return o; }|last"
    "initialised|int limit = 7; int get() { return limit++; }|limit"
    "localstatic|int tick() { static int n; return ++n; }|tick()::n"
    "guarded|int slow(int); int once(int v) { static int x = slow(v); return x; }|guard variable for once(int)::x"
    "threadlocal|thread_local int depth; int enter() { return ++depth; }|depth"
    "inlinevar|inline int shared_count = 0; int bump() { return ++shared_count; }|shared_count"
    "readonly|extern const int table[4] = {1, 2, 3, 4}; const char* const names[] = {\"a\", \"b\"}; int at(int i) { return table[i & 3] + names[i & 1][0]; }|"
    "vtable|struct base { virtual int f() { return 1; } virtual ~base() {} }; int call(base* b) { base x; return b->f() + x.f(); }|"
    "runtime|#include <string>
#include <stdexcept>
int len(const char* s) { std::string t(s); if (t.empty()) throw std::runtime_error(\"empty\"); return (int)t.size(); }|"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name source expect <<<"$(tr '\n' '\001' <<<"$c")"
    source=$(tr '\001' '\n' <<<"$source")
    expect=$(tr -d '\001' <<<"$expect")
    archive "$name" "$source"
    set +e
    out=$(bash "$check" "$dir/$name.a" 2>&1)
    rc=$?
    set -e
    if [ -z "$expect" ]; then
        if [ $rc -ne 0 ]; then
            echo "FAIL $name: read-only archive refused (rc $rc): $out"
            failures=$((failures + 1))
        fi
    elif [ $rc -ne 1 ] || ! grep -qF -- "$expect" <<<"$out"; then
        echo "FAIL $name: expected a refusal naming '$expect', got rc $rc: $out"
        failures=$((failures + 1))
    fi
done

# An archive with nothing to check is refused rather than passed.
printf 'extern const int only = 1;\n' >"$dir/empty.cpp"
"$cxx" -c "$dir/empty.cpp" -o "$dir/empty.o" && ar rc "$dir/empty.a" "$dir/empty.o"
set +e
bash "$check" "$dir/empty.a" >/dev/null 2>&1
rc=$?
set -e
if [ $rc -ne 2 ]; then
    echo "FAIL empty: an archive without functions gave rc $rc"
    failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
    exit 1
fi
echo "nmcheck_test: every case as expected"
