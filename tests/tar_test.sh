#!/usr/bin/env bash
# vusk as tar's compressor: for each corpus folder and a folder of awkward names, archives
# made through tar -I vusk and --use-compress-program, listed and extracted through it,
# and through a pipe of vusk and vusk -d, must give back the folder (diff -r, and each
# entry's kind, mode, size and link target); the compressed archive restores to the very
# bytes tar writes without a compressor. A damaged archive makes tar fail. Skips (77)
# without a corpus.
#   tests/tar_test.sh VUSK CORPUSDIR
set -euo pipefail
vusk=$1 corpus=$2
[ -d "$corpus" ] || { echo "no corpus at $corpus"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# tar runs its compressor by name: the vusk under test comes first on PATH.
mkdir "$work/bin"
ln -s "$(realpath "$vusk")" "$work/bin/vusk"
export PATH="$work/bin:$PATH"
export LC_ALL=C
# tar gives what it extracts the archived bits less the umask (as a user other than root).
umask 022
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

# A folder of names and kinds that tar and the pipe must carry: blanks, a newline, a
# leading dash, non-ASCII bytes, shell and glob characters, a long name and a deep path,
# an empty file and an empty folder, links (to a file, to nothing, hard), several modes,
# and files of several blocks.
odd="$work/odd names"
mkdir -p "$odd/empty folder" "$odd/deep/$(printf 'd%.0s' {1..60})/$(printf 'e%.0s' {1..60})/f"
cd "$odd"
printf 'blank\n' >'a file with blanks'
printf 'newline\n' >$'new\nline'
printf 'dash\n' >-dash
printf 'utf\n' >$'\xc3\xbc\xc3\xb1\xc3\xaf'
printf 'latin1\n' >$'\xe9t\xe9'
printf 'glob\n' >'*?[x]'
printf 'quotes\n' >"q'\"\\\$(x)"
printf 'long\n' >"$(printf 'n%.0s' {1..240})"
printf 'deep\n' >"deep/$(printf 'd%.0s' {1..60})/$(printf 'e%.0s' {1..60})/f/leaf"
: >empty
printf 'x' >one
head -c 300000 /dev/zero >zeros
head -c 650000 "$(find "$corpus" -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)" >text
ln -s one link
ln -s 'no such file' dangling
ln one hardlink
chmod 600 one
chmod 700 'empty folder'
chmod 755 -- -dash
cd "$work"

# Each entry's path, kind, permission bits, size (of files) and link target.
entries() { (cd "$1" && find . -printf '%p|%y|%m|%l|' -exec sh -c '[ -f "$1" ] && [ ! -L "$1" ] && stat -c %s "$1" || echo' _ {} \; | sort); }
same() { # what, the original folder, the extracted copy
    diff -r --no-dereference "$2" "$3/$(basename "$2")" >/dev/null || bad "$1: diff -r finds differences"
    [ "$(entries "$2")" = "$(entries "$3/$(basename "$2")")" ] || bad "$1: entries differ"
}

# Runs a command of tar or vusk; a failure, or any word of tar's on standard error, is a
# fault.
run() {
    local what=$1
    shift
    if ! "$@" 2>"$work/err"; then
        bad "$name: $what fails: $(grep -v '^ *$' "$work/err" | head -3 | tr '\n' '/')"
    elif grep -q '^tar: ' "$work/err"; then
        bad "$name: $what: $(grep '^tar: ' "$work/err" | head -3 | tr '\n' '/')"
    fi
}

folders=("$odd")
for d in "$corpus"/*/; do folders+=("${d%/}"); done
for src in "${folders[@]}"; do
    name=$(basename "$src")
    parent=$(dirname "$src")
    t="$work/t"
    rm -rf "$t"
    mkdir -p "$t/x1" "$t/x2" "$t/x3" "$t/x4"
    tar -C "$parent" -cf "$t/plain.tar" "$name"
    tar -C "$parent" -tf "$t/plain.tar" >"$t/plain.list"

    # tar -I vusk: create, list, extract.
    run "tar -I vusk -cf" tar -C "$parent" -I vusk -cf "$t/a.tar.vusk" "$name"
    run "vusk -dc of the archive" vusk -dc "$t/a.tar.vusk" >"$t/a.tar"
    cmp -s "$t/a.tar" "$t/plain.tar" || bad "$name: the archive restores to other bytes than tar's own"
    run "tar -I vusk -tf" tar -I vusk -tf "$t/a.tar.vusk" >"$t/a.list"
    cmp -s "$t/a.list" "$t/plain.list" || bad "$name: tar -I vusk -tf lists otherwise than tar -tf"
    run "tar -I vusk -xf" tar -C "$t/x1" -I vusk -xf "$t/a.tar.vusk"
    same "$name: tar -I vusk" "$src" "$t/x1"

    # --use-compress-program with the full path, blocks of 900000 entries: restored
    # without a block-size switch.
    run "--use-compress-program='vusk -9' -cf" tar -C "$parent" --use-compress-program="$vusk -9" -cf "$t/b.tar.vusk" "$name"
    run "--use-compress-program -tf" tar --use-compress-program="$vusk" -tf "$t/b.tar.vusk" >"$t/b.list"
    cmp -s "$t/b.list" "$t/plain.list" || bad "$name: --use-compress-program -tf lists otherwise"
    run "--use-compress-program -xf" tar -C "$t/x2" --use-compress-program="$vusk" -xf "$t/b.tar.vusk"
    same "$name: --use-compress-program" "$src" "$t/x2"

    # A pipe from tar to tar through the compressor and the restorer.
    run "tar | vusk | vusk -d | tar" bash -c 'set -o pipefail; tar -C "$1" -cf - "$2" | vusk | vusk -d | tar -C "$3" -xf -' \
        _ "$parent" "$name" "$t/x3"
    same "$name: the pipe" "$src" "$t/x3"

    # A cut archive: tar fails, and the restorer's failure text is there. The part before
    # the cut may come out.
    size=$(stat -c %s "$t/a.tar.vusk")
    head -c $((size * 2 / 3)) "$t/a.tar.vusk" >"$t/cut.tar.vusk"
    if tar -C "$t/x4" -I vusk -xf "$t/cut.tar.vusk" 2>"$t/cut.err"; then
        bad "$name: a cut archive extracts without failure"
    fi
    grep -qx 'vusk: -: end of file too early' "$t/cut.err" || bad "$name: vusk -d under tar does not report the cut"
    echo "ok $name: $(wc -l <"$t/plain.list") entries, $(stat -c %s "$t/plain.tar") to $size bytes"
done
[ "$fails" = 0 ] || exit 1
