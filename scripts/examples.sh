#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds examples/roundtrip.c against the
# installed files alone: through pkg-config (the shared library, then libvusk.a with
# --static's libraries) and through find_package(vusk); each program is run.
# Usage: scripts/examples.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in include/vusk.h lib/libvusk.a lib/libvusk.so.0 share/man/man3/libvusk.3; do
    [ -e "$prefix/$f" ] || { echo "examples: $f not installed"; exit 1; }
done
pc=$(dirname "$(find "$prefix" -name vusk.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc

echo "== the example through pkg-config, shared"
cc -Wall -Wextra -Werror -o "$work/roundtrip-pc" examples/roundtrip.c $(pkg-config --cflags --libs vusk)
LD_LIBRARY_PATH=$prefix/lib "$work/roundtrip-pc"
# The shared library was the one linked, and it exports only the vusk_ calls.
LD_LIBRARY_PATH=$prefix/lib ldd "$work/roundtrip-pc" | grep -q 'libvusk\.so\.0 => '"$prefix" || { echo "examples: libvusk.so.0 not linked"; exit 1; }
others=$(nm -D --defined-only "$prefix"/lib/libvusk.so.0 | awk '$2 ~ /^[A-Za-z]$/ && $3 !~ /^vusk_/ { print $3 }')
[ -z "$others" ] || { echo "examples: libvusk.so exports more than vusk_*:"; echo "$others"; exit 1; }

echo "== the example through pkg-config --static"
libs=$(pkg-config --static --libs vusk)
cc -Wall -Wextra -Werror -o "$work/roundtrip-static" examples/roundtrip.c $(pkg-config --cflags vusk) ${libs/-lvusk/-l:libvusk.a}
if ldd "$work/roundtrip-static" | grep -q libvusk; then
    echo "examples: the static link took the shared library"
    exit 1
fi
"$work/roundtrip-static"

echo "== the example through find_package(vusk)"
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log"
cmake --build "$work/cmake" >>"$work/cmake.log"
"$work/cmake/roundtrip"
echo "examples: every build of the example ran"
