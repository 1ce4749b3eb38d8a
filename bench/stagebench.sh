#!/usr/bin/env bash
# Stage benchmark on real blocks: each file (default: the corpus files of more than 10^6
# bytes) compressed with vusk at 200000 and 900000 entries (or the sizes in SIZES), then
# symbol decoding and the inverse transform of its first block timed beside their bare
# loops and the walk's floor, the stages in random order within each repetition
# (build/bench/stagebench; STAGEBENCH and VUSKBIN name other builds' programs). A last line
# per block gives the walk and its floor (the fastest of its chain counts) per entry.
#   SIZES="200000 900000 4000000 16000000 17000000" bench/stagebench.sh [file ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus="$root/../shared/corpus"
[ $# -gt 0 ] || set -- "$corpus/large/bible.txt" "$corpus/large/E.coli" "$corpus/large/world192.txt" "$corpus/cantrbry/kennedy.xls"
bin="${STAGEBENCH:-$root/build/bench/stagebench}"
vusk="${VUSKBIN:-$root/build/vusk/vusk}"
# VUSK holds default switches for vusk: none here, so that the figures are of the switches given.
unset VUSK
[ -x "$bin" ] || { echo "missing $bin (bash scripts/build.sh; needs libbenchmark-dev)" >&2; exit 1; }
work="$(mktemp -d "${BENCHDIR:-/dev/shm}/stagebench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
for f in "$@"; do
    for n in ${SIZES:-200000 900000}; do
        if [ $((n % 1000000)) -eq 0 ]; then k=-M$((n / 1000000)); else k=-K$((n / 1000)); fi
        cp "$f" "$work/block" && chmod u+w "$work/block"
        "$vusk" -f -s0 $k "$work/block"
        echo "== $(basename "$f"), $k"
        "$bin" "$work/block.vusk" "$n" --benchmark_min_time=0.3 --benchmark_repetitions=5 \
            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true 2>/dev/null |
            grep -E "block of|_median" | awk '
                { print }
                /^block of/ { entries = $3 }
                $1 == "walk_median" { walk = $2 }
                $1 == "walk" && $2 == "floor" { c = $3; sub("_median", "", c); if (floor == "" || $4 < floor) { floor = $4; chains = c } }
                END { if (walk != "" && floor != "")
                    printf "walk %.2f ns an entry, its floor %.2f (%s chains): %.2f times\n", walk * 1e6 / entries, floor * 1e6 / entries, chains, walk / floor }'
        rm -f "$work/block" "$work/block.vusk"
    done
done
