#!/usr/bin/env bash
# Set-up, then a release build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS: the build's and the tests' job count (default: every processor).
jobs=${JOBS:-$(nproc)}
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
