#!/usr/bin/env bash
# Cross-checks the block expander against an earlier revision of itself: both are built
# with the fuzz harness (g++ -O2, no engine) and every input in the folders given (default:
# the fuzz corpus and seeds in build-fuzz/) must have the same outcome under both: the same
# failure texts and the same restored bytes, file by file. The default revision is the
# restorer's first, the plain byte-at-a-time one.
#   bash fuzz/crosscheck.sh [revision] [folder ...]
# CROSSCHECK_DIR: the folder to build in (default build-crosscheck).
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:-$(git log --diff-filter=A --format=%h -- expand/expandfile.cpp libvusk/expand/expandfile.cpp | tail -n 1)}
shift $(($# < 1 ? $# : 1))
[ $# -gt 0 ] || set -- build-fuzz/fuzz/corpus build-fuzz/fuzz/seeds
for folder in "$@"; do
    if [ ! -d "$folder" ]; then
        echo "crosscheck: no folder $folder (the default folders are made by a fuzz run: bash fuzz/run.sh 60 fuzzexpand)" >&2
        exit 2
    fi
done
work=${CROSSCHECK_DIR:-build-crosscheck}
rm -rf "$work" && mkdir -p "$work/old"
# The expander and the format's rules are under libvusk/ (at the top in older revisions).
if git cat-file -e "$rev:libvusk/expand/expandfile.cpp" 2>/dev/null; then
    parts=(libvusk/expand libvusk/format)
    git cat-file -e "$rev:libvusk/pool" 2>/dev/null && parts+=(libvusk/pool)
    git archive "$rev" "${parts[@]}" | tar -x -C "$work/old"
    old=$work/old/libvusk
else
    git archive "$rev" expand format | tar -x -C "$work/old"
    old=$work/old
fi
# A revision whose expand.h declares no newexpander has the process-wide expander.
build() {
    local api=
    grep -q newexpander "$1/expand/expand.h" || api=-DLORV_GLOBAL_EXPANDER
    # The thread pool, where the revision has one (the walk's helpers run on it).
    local pool=()
    [ -d "$1/pool" ] && pool=(-I"$1/pool" "$1"/pool/*.cpp -pthread)
    g++ -std=c++20 -O2 $api -I"$1/expand" -I"$1/format" "${pool[@]}" "$1"/expand/*.cpp "$1"/format/*.cpp \
        fuzz/fuzzexpand.cpp fuzz/replay.cpp -o "$2"
}
build "$old" "$work/oldreplay"
build libvusk "$work/newreplay"
"$work/oldreplay" -digest "$@" 2>/dev/null | sort >"$work/old.txt"
"$work/newreplay" -digest "$@" 2>/dev/null | sort >"$work/new.txt"
if ! diff "$work/old.txt" "$work/new.txt" >"$work/diff.txt"; then
    echo "outcomes that differ from $rev (input, digest):"
    head -n 20 "$work/diff.txt"
    exit 1
fi
echo "$(wc -l <"$work/new.txt") inputs, each with the same outcome as at $rev"
