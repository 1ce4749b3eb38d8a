#!/usr/bin/env bash
# Stage benchmark on real blocks: each file (default: the corpus files of more than 10^6
# bytes) compressed with vusk at 200000 and 900000 entries, then symbol decoding and the
# inverse transform of its first block timed beside their bare loops (build/bench/stagebench;
# STAGEBENCH and VUSK name other builds' programs).
#   bench/stagebench.sh [file ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus="$root/../shared/corpus"
[ $# -gt 0 ] || set -- "$corpus/large/bible.txt" "$corpus/large/E.coli" "$corpus/large/world192.txt" "$corpus/cantrbry/kennedy.xls"
bin="${STAGEBENCH:-$root/build/bench/stagebench}"
vusk="${VUSK:-$root/build/compress/vusk}"
[ -x "$bin" ] || { echo "missing $bin (bash scripts/build.sh; needs libbenchmark-dev)" >&2; exit 1; }
work="$(mktemp -d "${BENCHDIR:-/dev/shm}/stagebench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
for f in "$@"; do
    for k in 200 900; do
        cp "$f" "$work/block" && chmod u+w "$work/block"
        "$vusk" -s0 -K$k "$work/block"
        echo "== $(basename "$f"), -K$k"
        "$bin" "$work/block.vusk" $((k * 1000)) --benchmark_min_time=0.3 --benchmark_repetitions=5 \
            --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "block of|_median"
        rm -f "$work/block" "$work/block.vusk"
    done
done
