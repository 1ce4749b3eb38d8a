#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz/), writes the seeds, and fuzzes for a
# fixed time. Any finding fails the run; its input is left in build-fuzz/fuzz/.
#   bash fuzz/run.sh [seconds] [fuzzexpand|fuzzpacked|fuzzthreads] [libFuzzer options...]
# fuzzexpand reaches both store layouts; fuzzpacked only the packed one, many times faster.
# fuzzthreads compares the restore on several threads with the one-thread restore; its
# corpus starts afresh from the seeds each time (its inputs take tens of milliseconds, and
# libFuzzer first runs every input of the corpus), unless FUZZ_KEEP_CORPUS=1.
# FUZZ_DIR: the folder to build in (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS: the build's and the tests' job count (default: every processor).
jobs=${JOBS:-$(nproc)}
seconds=${1:-60}
target=${2:-fuzzexpand}
shift $(($# < 2 ? $# : 2))
build=${FUZZ_DIR:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVUSK_FUZZ=ON -DVUSK_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$jobs" --target "$target" fuzzseeds >/dev/null
out=$build/fuzz
rm -rf "$out/seeds" "$out/threadseeds" && mkdir -p "$out/seeds" "$out/threadseeds"
"$out/fuzzseeds" "$out/seeds" "$out/threadseeds"
if [ "$target" = fuzzthreads ]; then
    # Its inputs have a header of their own, and reach several chunks only past 4 KB.
    dirs=("$out/threadscorpus" "$out/threadseeds")
    [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ] || rm -rf "$out/threadscorpus"
    regress=fuzz/regressthreads
    maxlen=32768
else
    dirs=("$out/corpus" "$out/seeds")
    regress=fuzz/regress
    maxlen=2048
fi
mkdir -p "${dirs[0]}"
[ -d "$regress" ] && dirs+=("$regress")
# The target's stderr (genhuffdec's diagnostics) is closed; findings are still reported.
"$out/$target" "${dirs[@]}" -dict=fuzz/vusk.dict -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -max_len="$maxlen" -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/$target-" "$@"
