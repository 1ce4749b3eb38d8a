#!/usr/bin/env bash
# vusk -d with a block-size switch against lorv with the same switch, over damaged files:
# those the damage benchmark makes (its own generator, run with a lorv that only keeps
# each damaged file) and cut and bit-flipped copies of whole corpus files compressed by
# vusk, each at several block sizes. For every file and size: the bytes vusk -d -c writes
# are those lorv leaves (its partial output after a failure), the failure text and the
# restorer's lines on standard error are lorv's, and the exit status is of lorv's class
# (0, or 1 for a failure). vusk -d to a file gives the same status and texts, and the
# same file on success; after a failure it leaves no output at all, and the input as it
# was. vusk -d -c runs on 2, 3, 7 or 16 threads and vusk -d to a file on one, so that the
# restore on threads is held to the same result. Also a few edges: files empty, of one
# byte, joined, with bytes after the end.
# Prints a table of the counts. Skips (77) without a corpus.
#   tests/lorv_compare.sh VUSK LORV CORPUSDIR DAMAGEBENCH [variants per file and kind]
set -euo pipefail
vusk=$(realpath "$1") lorv=$(realpath "$2") corpus=$3 damagebench=$4 per=${5:-4}
[ -d "$corpus" ] || { echo "no corpus at $corpus"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/damaged" "$work/cases"

# The damage benchmark's files: its lorv is a stand-in that keeps each damaged file,
# named by its order and the block-size switch it was made with. The benchmark damages
# each compressed file in its kinds' order, $per times each: the order gives the kind.
cat >"$work/keep" <<'KEEP'
#!/usr/bin/env bash
for a; do case $a in -[KM]*) size=${a#-} ;; *.vusk) file=$a ;; esac; done
n=$(find "$KEEPDIR" -name '*.vusk' | wc -l)
cp "$file" "$KEEPDIR/$(printf %06d "$n")-$size.vusk"
exit 1
KEEP
chmod +x "$work/keep"
KEEPDIR="$work/damaged" LORV="$work/keep" VUSKBIN="$vusk" BENCHDIR="$work" \
    bash "$damagebench" -n "$per" "$corpus" >/dev/null
kinds=(flip cut inserted short)
jobs="$work/jobs"
: >"$jobs"
for f in "$work"/damaged/*.vusk; do
    base=$(basename "$f" .vusk)
    n=$((10#${base%%-*}))
    made=${base#*-}
    kind=${kinds[$(((n % (4 * per)) / per))]}
    for k in K20 K100 K200 M1; do echo "$f -$k bench-$kind -$made" >>"$jobs"; done
done

# Whole corpus files compressed by vusk at the default block size and with -9 (900000
# entries), as they are, cut at a half and at nine tenths, and with a bit flipped (two
# copies, at random places, a fixed seed); each restored with its own block size and the
# other one.
mkdir "$work/whole"
i=0
while IFS= read -r src; do
    i=$((i + 1))
    for made in K200 K900; do
        sw=; [ $made = K900 ] && sw=-9
        cp "$src" "$work/whole/s$i"
        "$vusk" -q $sw "$work/whole/s$i"
        python3 - "$work/whole/s$i.vusk" "$work/whole/c$i-$made" "$i$made" <<'PY'
import random, sys
src, out, seed = sys.argv[1:]
data = open(src, 'rb').read()
rng = random.Random(seed)
open(out + '-intact.vusk', 'wb').write(data)
open(out + '-half.vusk', 'wb').write(data[:len(data) // 2])
open(out + '-tenths.vusk', 'wb').write(data[:len(data) * 9 // 10])
for k in (1, 2):
    b = bytearray(data)
    at = rng.randrange(len(b) * 8)
    b[at // 8] ^= 0x80 >> (at % 8)
    open(out + f'-flip{k}.vusk', 'wb').write(bytes(b))
PY
        rm -f "$work/whole/s$i" "$work/whole/s$i.vusk"
        for cut in intact half tenths flip1 flip2; do
            kind=$cut; [[ $cut == flip* ]] && kind=flip
            for k in K200 K900; do echo "$work/whole/c$i-$made-$cut.vusk -$k corpus-$kind -$made" >>"$jobs"; done
        done
    done
done < <(find "$corpus" -type f ! -name '*.md' | sort)

# Edges: an empty file, one byte, two compressed files joined, a compressed file with
# zero bytes or one other byte after it.
mkdir "$work/edge"
e="$work/edge"
head -c 30000 "$(find "$corpus" -type f ! -name '*.md' | sort | head -1)" >"$e/p"
head -c 30000 "$(find "$corpus" -type f ! -name '*.md' | sort | tail -1)" >"$e/q"
"$vusk" -q -K20 "$e/p" "$e/q"
: >"$e/empty.vusk"
printf B >"$e/byte.vusk"
cat "$e/p.vusk" "$e/q.vusk" >"$e/joined.vusk"
{ cat "$e/p.vusk"; printf '\0\0\0\0'; } >"$e/zeros.vusk"
{ cat "$e/p.vusk"; printf x; } >"$e/other.vusk"
for f in empty byte joined zeros other; do
    for k in K1 K20 K200; do echo "$e/$f.vusk -$k edge-$f -K20" >>"$jobs"; done
done

# One comparison: prints "label relation restored bytes texts status file" (1 where the
# two agree) and a line for each disagreement.
compare() {
    local f=$1 k=$2 label=$3 made=$4 c rel ls vs vfs
    c=$(mktemp -d "$work/cases/c.XXXXXX")
    mkdir "$c/l" "$c/v"
    cp "$f" "$c/l/d.vusk"
    cp "$f" "$c/v/d.vusk"
    set +e
    "$lorv" "$k" "$c/l/d.vusk" >/dev/null 2>"$c/l.err"
    ls=$?
    # Standard output on 2, 3, 7 or 16 threads (by the case), the file on one: both
    # against lorv, so the restores on threads give the one-thread result.
    local threads=(2 3 7 16) h
    h=$(printf %s "$f $k" | cksum | cut -d' ' -f1)
    "$vusk" -d "$k" -T"${threads[h % 4]}" -c "$c/v/d.vusk" >"$c/v.out" 2>"$c/vc.err"
    vs=$?
    "$vusk" -d "$k" -T1 "$c/v/d.vusk" >/dev/null 2>"$c/v.err"
    vfs=$?
    set -e
    size() { case $1 in -K*) echo $((${1#-K} * 1000)) ;; -M*) echo $((${1#-M} * 1000000)) ;; esac; }
    rel=same
    [ "$(size "$k")" -lt "$(size "$made")" ] && rel=smaller
    [ "$(size "$k")" -gt "$(size "$made")" ] && rel=larger
    # The texts of standard error without what names the program and the file: lorv's
    # report lines go, vusk's "vusk: NAME: " before each text; the blanks at their ends too.
    texts() {
        { grep -v -e ' fails, file ' -e ' restored as ' -e '^$' "$1" || true; } |
            sed -e 's|^vusk: .*/d\.vusk: ||' -e 's/^ *//' -e 's/ *$//'
    }
    [ -f "$c/l/d" ] || : >"$c/l/d"
    local okl=$((ls == 0)) bytes=1 text=1 status=1 file=1
    cmp -s "$c/l/d" "$c/v.out" || bytes=0
    [ "$(texts "$c/l.err")" = "$(texts "$c/vc.err")" ] && [ "$(texts "$c/l.err")" = "$(texts "$c/v.err")" ] || text=0
    if [ $ls = 0 ]; then [ $vs = 0 ] && [ $vfs = 0 ] || status=0; else [ $vs = 1 ] && [ $vfs = 1 ] || status=0; fi
    cmp -s "$c/v/d.vusk" "$f" || file=0
    if [ $vfs = 0 ]; then
        cmp -s "$c/v/d" "$c/l/d" || file=0
    elif [ "$(ls -A "$c/v")" != d.vusk ]; then
        file=0
    fi
    echo "$label $rel $okl $bytes $text $status $file"
    [ $ls = 0 ] || echo "TEXT $(texts "$c/l.err" | tail -1)"
    local what="${f#"$work"/} $k (made $made): lorv $ls, vusk -d -c $vs, vusk -d $vfs"
    [ $bytes = 1 ] || echo "DIFF $what: output bytes differ ($(stat -c %s "$c/l/d") from lorv, $(stat -c %s "$c/v.out") from vusk -d -c)"
    [ $text = 1 ] || echo "DIFF $what: texts differ: lorv '$(texts "$c/l.err" | tr '\n' '/')', vusk -d -c '$(texts "$c/vc.err" | tr '\n' '/')', vusk -d '$(texts "$c/v.err" | tr '\n' '/')'"
    [ $status = 1 ] || echo "DIFF $what: exit statuses of other classes"
    [ $file = 1 ] || echo "DIFF $what: vusk -d leaves $(ls -A "$c/v" | tr '\n' ' ')"
    rm -rf "$c"
}
export -f compare
export work lorv vusk
xargs -P "$(nproc)" -L 1 bash -c 'compare "$@"' _ <"$jobs" >"$work/results"

grep '^DIFF' "$work/results" | sort | head -40 || true
echo "lorv's failure texts (the last line of each failure), by count:"
sed -n 's/^TEXT //p' "$work/results" | sort | uniq -c | sort -rn
grep -v -e '^DIFF' -e '^TEXT' "$work/results" | awk '
    { key = $1 " " $2; n[key]++; r[key] += $3; b[key] += $4; t[key] += $5; s[key] += $6; f[key] += $7
      all = $4 && $5 && $6 && $7; bad[key] += !all; tot++; totbad += !all }
    END {
        printf "%-16s %-8s %6s %9s %6s %6s %7s %6s %7s\n", "damaged files", "-K", "cases", "restored", "bytes", "texts", "status", "file", "differ"
        rows = "sort"
        for (key in n) { split(key, p, " ")
            printf "%-16s %-8s %6d %9d %6d %6d %7d %6d %7d\n", p[1], p[2], n[key], r[key], b[key], t[key], s[key], f[key], bad[key] | rows }
        close(rows)
        printf "%-25s %6d %50d\n", "all", tot, totbad
        exit totbad > 0 }'
