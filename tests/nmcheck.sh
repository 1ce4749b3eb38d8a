#!/usr/bin/env bash
# Fails when a static library holds writable data of ours: a symbol in a data, BSS or
# thread-local section (file and function-local statics, their guard variables and
# thread_local included). Read-only data after relocation (.data.rel.ro) is not
# writable; the toolchain's own (the C++ runtime's namespaces, unwinder references)
# is left out. Usage: nmcheck.sh LIBRARY.a [NM]
set -euo pipefail
lib=${1:?usage: nmcheck.sh LIBRARY.a [NM]}
nm=${2:-nm}

listing=$("$nm" -f sysv --defined-only "$lib" 2>/dev/null) || {
    echo "nmcheck: $nm cannot read $lib"
    exit 2
}
# An archive without any defined function is not what was meant to be checked.
if ! grep -q '|FUNC|' <<<"${listing// /}"; then
    echo "nmcheck: $lib defines no function"
    exit 2
fi

found=$(awk -F'|' '
    /^Symbols from / { member = $0; sub(/^Symbols from /, "", member); sub(/:$/, "", member); next }
    NF < 7 { next }
    {
        name = $1; gsub(/ /, "", name)
        section = $7; gsub(/ /, "", section)
        if (section !~ /^\.(data|bss|tdata|tbss)/ || section ~ /^\.data\.rel\.ro/) next
        if (name ~ /^DW\.ref\./) next
        if (name ~ /^_Z(GV|TH|TW|Z)*N?K?(St|9__gnu_cxx|10__cxxabiv1)/) next
        print member ": " name " (" section ")"
    }' <<<"$listing")

if [ -n "$found" ]; then
    echo "nmcheck: writable data in $lib:"
    if command -v c++filt >/dev/null; then
        c++filt <<<"$found"
    else
        echo "$found"
    fi
    exit 1
fi
echo "nmcheck: no writable data of ours in $lib"
