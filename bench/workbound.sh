#!/usr/bin/env bash
# The bound on decoding work: instructions that lorv executes (valgrind's callgrind, which
# counts the same on a busy machine) on hostile files of three sizes each, against the
# input bits plus the entries stored. Work within the bound shows as a flat last column
# but one. Beside it, bzip2 -d on the same restored bytes, as a reference.
#   fill k:   one tiny block whose k run digits fill 2^(k+1) - 1 entries
#   switch g: eight tables, a selector switching the table before every group of 25 symbols
#   tiny b:   b blocks of eight tables each, holding only the end of text (the most tables
#             built per input bit)
# Then vuskrecover's time and memory per KB of hostile input.
#   bench/workbound.sh   (needs build/ from scripts/build.sh; installs valgrind and bzip2 if missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
lorv="$root/build/lorv/lorv"
workfiles="$root/build/bench/workfiles"
for b in "$lorv" "$workfiles"; do [ -x "$b" ] || { echo "missing $b (bash scripts/build.sh)" >&2; exit 1; }; done
need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v bzip2 >/dev/null || need+=(bzip2)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# Start-up and a nine-byte file, taken off every count below.
printf '\xe0\x10\x1a\x45\x42\x21\x8d\x44\x00' >abc.vusk
base=$(instructions "$lorv" -s0 abc.vusk)
printf 'lorv start-up (nine-byte file): %s instructions, taken off the lorv counts\n\n' "$base"
printf '%-7s %6s %11s %10s %14s %16s %15s %12s\n' kind size "input bits" entries "lorv instr" "per bit+entry" "bzip2 -d instr" "per byte"
for row in "fill 18" "fill 20" "fill 22" "switch 2000" "switch 8000" "switch 32000" "tiny 1000" "tiny 4000" "tiny 16000"; do
    set -- $row
    read -r bits entries bytes < <("$workfiles" "$1" "$2" "w.vusk")
    n=$(instructions "$lorv" -s0 -M16 w.vusk)
    [ -e w ] && [ "$(stat -c %s w)" -eq "$bytes" ] || { echo "w.vusk did not restore" >&2; exit 1; }
    z=0
    if [ "$bytes" -gt 0 ]; then
        bzip2 -9 -k -f w
        z=$(instructions bzip2 -d -c w.bz2)
    fi
    awk -v k="$1" -v s="$2" -v b="$bits" -v e="$entries" -v n="$n" -v base="$base" -v z="$z" -v y="$bytes" 'BEGIN {
        printf "%-7s %6s %11d %10d %14d %16.2f", k, s, b, e, n - base, (n - base) / (b + e)
        if (y > 0) printf " %15d %12.2f\n", z, z / y; else printf " %15s %12s\n", "-", "-" }'
    rm -f w w.bz2 w.vusk
done

# vuskrecover on one-run blocks that each claim many entries, back to back at bit level:
# its time and memory per KB of input, at the default limit and at -M1 (one try of each
# block is within the limit, so the work is that of the entries tried).
recover="$root/build/recover/vuskrecover"
if [ -x "$recover" ]; then
    printf '\nvuskrecover, one-run blocks:\n%-22s %8s %8s %10s %12s %10s\n' file bytes limit seconds "max KB" "s per KB"
    for row in "28 4 default" "20 70 -M1" "24 20 -M16"; do
        set -- $row
        "$workfiles" fill "$1" one.vusk >/dev/null
        rm -f w.vusk
        for _ in $(seq "$2"); do cat one.vusk >>w.vusk; done
        sw=(); [ "$3" = default ] || sw=("$3")
        /usr/bin/time -f '%e %M' -o t.txt "$recover" -s0 "${sw[@]}" w.vusk >/dev/null 2>&1 || true
        read -r sec kb <t.txt
        size=$(stat -c %s w.vusk)
        awk -v f="$2 x fill $1" -v b="$size" -v l="$3" -v s="$sec" -v k="$kb" 'BEGIN {
            printf "%-22s %8d %8s %10.2f %12d %10.2f\n", f, b, l, s, k, s / (b / 1024) }'
        rm -f w.vusk w.*.vusk one.vusk t.txt
    done
fi
