#!/usr/bin/env bash
# Round trip of every corpus file through vusk and lorv at every table count and group
# size and at several block sizes, the settings in parallel. Skips (77) without a corpus.
#   tests/compress_corpus.sh VUSK LORV CORPUSDIR
set -euo pipefail
vusk=$1 lorv=$2 corpus=$3
[ -d "$corpus" ] || { echo "no corpus at $corpus"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
settings=()
for extra in 0 1 2 3 4 5 6 7; do
    for g in 0 1 2 3; do settings+=("-m$((100 * extra + 10 * g + (extra + g) % 10))"); done
done
settings+=("-K50" "" "-K900" "-M4" "-M16" "-M4 -m739" "-K2 -m000")
one() {
    local sw=$1 dir size f name
    dir=$(mktemp -d "$work/s.XXXX")
    size=$(printf '%s\n' $sw | grep -E '^-[KM]' || true)
    while IFS= read -r f; do
        name=$(basename "$f")
        # blocks of 1999 bytes make thousands of blocks: keep that setting to small files
        if [ "$sw" = "-K2 -m000" ] && [ "$(stat -c %s "$f")" -gt 200000 ]; then continue; fi
        cp "$f" "$dir/$name"
        "$vusk" -s0 $sw "$dir/$name"
        mv "$dir/$name.vusk" "$dir/r.vusk"
        "$lorv" -s0 $size "$dir/r.vusk"
        cmp -s "$dir/r" "$f" || { echo "differs: $f with '$sw'"; return 1; }
        rm -f "$dir/r" "$dir/r.vusk" "$dir/$name"
    done < <(find "$corpus" -type f | sort)
    echo "ok '$sw'"
}
export -f one
export vusk lorv corpus work
printf '%s\n' "${settings[@]}" | xargs -P "$(nproc)" -I{} bash -c 'one "$@"' _ {}

# The corpus joined into one file, in blocks of millions of entries: the walk's widest
# lane counts, in both store layouts.
joined=$(mktemp -d "$work/j.XXXX")
find "$corpus" -type f | sort | xargs cat > "$joined/all"
for sw in -M9 -M17; do
    cp "$joined/all" "$joined/r"
    "$vusk" -f -s0 $sw "$joined/r"
    rm "$joined/r"
    "$lorv" -s0 $sw "$joined/r.vusk"
    cmp -s "$joined/r" "$joined/all" || { echo "differs: the joined corpus with '$sw'"; exit 1; }
    rm -f "$joined/r" "$joined/r.vusk"
    echo "ok joined '$sw'"
done
