#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz/), writes the seeds, and fuzzes the block
# expander for a fixed time. Any finding fails the run; its input is left in build-fuzz/fuzz/.
#   bash fuzz/run.sh [seconds] [fuzzexpand|fuzzpacked] [libFuzzer options...]
# fuzzexpand reaches both store layouts; fuzzpacked only the packed one, many times faster.
# FUZZ_DIR: the folder to build in (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
target=${2:-fuzzexpand}
shift $(($# < 2 ? $# : 2))
build=${FUZZ_DIR:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DLORV_FUZZ=ON -DLORV_SANITIZE=ON >/dev/null
cmake --build "$build" -j4 --target "$target" fuzzseeds >/dev/null
out=$build/fuzz
rm -rf "$out/seeds" && mkdir -p "$out/seeds" "$out/corpus"
"$out/fuzzseeds" "$out/seeds"
dirs=("$out/corpus" "$out/seeds")
[ -d fuzz/regress ] && dirs+=(fuzz/regress)
# The target's stderr (genhuffdec's diagnostics) is closed; findings are still reported.
"$out/$target" "${dirs[@]}" -dict=fuzz/vusk.dict -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/$target-" "$@"
