#!/usr/bin/env bash
# Builds the fuzz target with clang (build-fuzz/), writes the seeds, and fuzzes the block
# expander for a fixed time. Any finding fails the run; its input is left in build-fuzz/fuzz/.
#   bash fuzz/run.sh [seconds] [libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DLORV_FUZZ=ON -DLORV_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j4 --target fuzzexpand fuzzseeds >/dev/null
out=build-fuzz/fuzz
rm -rf "$out/seeds" && mkdir -p "$out/seeds" "$out/corpus"
"$out/fuzzseeds" "$out/seeds"
# stderr of the target (genhuffdec's diagnostics) is closed; findings are still reported.
dirs=("$out/corpus" "$out/seeds")
[ -d fuzz/regress ] && dirs+=(fuzz/regress)
"$out/fuzzexpand" "${dirs[@]}" -dict=fuzz/vusk.dict -max_total_time="$seconds" \
    -timeout=60 -rss_limit_mb=4096 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/" "$@"
