#!/bin/bash
# Byte identity of two vusk binaries: compresses every file of a corpus with each set of
# switches by both and compares the .vusk files, what each printed and its exit status;
# then a few failing runs. For a change that must not alter vusk's output.
# usage: compress_identity.sh old-vusk new-vusk corpus-dir ["switches" ...]
set -u
old=$(realpath "$1") new=$(realpath "$2") corpus=$3
shift 3
if [ $# -eq 0 ]; then
  set -- "" "-s3" "-K900 -s3" "-M4 -s3" "-K1 -s3" "-m0" "-m100 -s3" "-m713" "-m239 -s3" "-m321" \
         "-m500 -s3" "-K1 -m719" "-K2 -m100"
fi
tmp=$(mktemp -d /tmp/vuskidentXXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/old" "$tmp/new"
differ=0 runs=0

# runs both binaries in their own folders with the same arguments; compares all they left
both() {
  local name=$1
  shift
  for side in old new; do
    local bin=${!side}
    (cd "$tmp/$side" && "$bin" "$@" >stdout 2>stderr; echo $? >status)
  done
  runs=$((runs + 1))
  if ! diff -r "$tmp/old" "$tmp/new" >/dev/null; then
    echo "DIFFER: $name: $*"
    diff -r "$tmp/old" "$tmp/new" | head -5
    differ=$((differ + 1))
  fi
}

mapfile -t files < <(cd "$corpus" && find . -type f ! -name '*.md' | sort)
for switches in "$@"; do
  for f in "${files[@]}"; do
    base=$(echo "${f#./}" | tr / _)
    rm -f "$tmp"/old/* "$tmp"/new/*
    cp "$corpus/$f" "$tmp/old/$base"
    cp "$corpus/$f" "$tmp/new/$base"
    # shellcheck disable=SC2086
    both "$f" $switches "$base"
  done
done

# the empty file, a one-byte file, and failures: missing input, a .vusk input, bad switches
rm -f "$tmp"/old/* "$tmp"/new/*
for side in old new; do : >"$tmp/$side/empty"; printf 'a' >"$tmp/$side/one"; printf 'x' >"$tmp/$side/a.vusk"; done
both empty/one -s3 empty one
both missing -s3 nosuchfile one
both dotvusk -s3 a.vusk
both badswitch -q one
both badmode -m800 one
both badsize -K0 one

echo "$runs runs, $differ differ (${#files[@]} corpus files, switch sets: $(printf '[%s] ' "$@"))"
[ "$differ" -eq 0 ]
