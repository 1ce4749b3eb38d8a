#!/usr/bin/env bash
# Set-up and build, then restore the bundled sample from a copy outside the tracked files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
rm -rf build/sample && mkdir -p build/sample
cp examples/sample.txt.vusk build/sample/
cd build/sample
../lorv/lorv sample.txt.vusk
echo
cat sample.txt
