#!/usr/bin/env bash
# Set-up and build, then the whole test suite: first built once more with AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/), then a bounded fuzz run of the block
# expander (build-fuzz/), packagers' builds without the tests (GCC, clang, restore-only),
# then the main build's tests and the example built against an install of the library;
# the tests' summary comes last.
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS: the build's and the tests' job count (default: every processor).
jobs=${JOBS:-$(nproc)}
# VUSK holds a user's default switches for vusk; the tests set their own.
unset VUSK
bash scripts/setup.sh

# Runs a command with its output in a log, shown in full only when the command fails.
quiet() {
    local log=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 200 "$log"
        echo "failed: $* (log: $log)"
        exit 1
    fi
}

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
rm -f build-asan.log
quiet build-asan.log cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSK_SANITIZE=ON
quiet build-asan.log cmake --build build-asan -j"$jobs"
quiet build-asan.log ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE sweep
sed -n '/tests passed/,$p' build-asan.log
echo "(sanitizer build and tests: ${SECONDS}s)"

echo "== contexts on several threads at once and the thread pool, under ThreadSanitizer"
rm -f build-tsan.log
quiet build-tsan.log cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSK_TSAN=ON
quiet build-tsan.log cmake --build build-tsan -j"$jobs" --target concurrencytests pooltests
TSAN_OPTIONS=halt_on_error=1 quiet build-tsan.log build-tsan/tests/concurrencytests
TSAN_OPTIONS=halt_on_error=1 quiet build-tsan.log build-tsan/tests/pooltests
grep -E '^\[  PASSED' build-tsan.log
echo "(thread sanitizer: ${SECONDS}s)"

echo "== fuzzing the block expander: the packed store layout, both layouts, then the restore on threads"
rm -f build-fuzz.log
quiet build-fuzz.log bash fuzz/run.sh 90 fuzzpacked
quiet build-fuzz.log bash fuzz/run.sh 60 fuzzexpand
quiet build-fuzz.log bash fuzz/run.sh 30 fuzzthreads
grep -E '^Done ' build-fuzz.log
echo "(sanitizer build, tests and fuzzing: ${SECONDS}s)"

echo "== a packager's build: without the tests (and so without GoogleTest), with GCC and with clang; a restore-only one"
rm -f build-pkg.log
quiet build-pkg.log cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
quiet build-pkg.log cmake --build build-pkg -j"$jobs"
quiet build-pkg.log env CC=clang CXX=clang++ cmake -S . -B build-pkg-clang -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
quiet build-pkg.log cmake --build build-pkg-clang -j"$jobs"
quiet build-pkg.log cmake -S . -B build-pkg-restore -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVUSK_COMPRESSOR=OFF
quiet build-pkg.log cmake --build build-pkg-restore -j"$jobs" --target lorv vuskrecover vusk_shared
grep -q '^#define VUSK_HAS_COMPRESSOR 0$' build-pkg-restore/libvusk/api/include/vusk.h ||
    { echo "failed: the restore-only header declares the compressor"; exit 1; }
echo "(packager's builds: ${SECONDS}s)"

echo "== tests"
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$jobs" | tee build/ctest.log

echo "== the installed library: the example built against it through pkg-config and CMake"
bash scripts/examples.sh build
# The tests' summary last.
sed -n '/tests passed/,$p' build/ctest.log
