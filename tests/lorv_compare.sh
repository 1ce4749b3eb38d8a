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
# A job: one damaged file, its label, the block size it was made with, the job's number,
# then the block-size switches it is restored with, a case each.
jobs="$work/jobs"
: >"$jobs"
job=0
for f in "$work"/damaged/*.vusk; do
    base=${f##*/}
    base=${base%.vusk}
    n=$((10#${base%%-*}))
    made=${base#*-}
    kind=${kinds[$(((n % (4 * per)) / per))]}
    echo "$f bench-$kind -$made $((job += 1)) -K20 -K100 -K200 -M1" >>"$jobs"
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
            echo "$work/whole/c$i-$made-$cut.vusk corpus-$kind -$made $((job += 1)) -K200 -K900" >>"$jobs"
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
    echo "$e/$f.vusk edge-$f -K20 $((job += 1)) -K1 -K20 -K200" >>"$jobs"
done

# The texts of standard error without what names the program and the file: lorv's
# report lines go, vusk's "vusk: NAME: " before each text; the blanks at their ends too.
# Into the variable named $2, the lines joined as a command substitution would give them.
texts() {
    local line out=
    while IFS= read -r line || [ -n "$line" ]; do
        [[ -z $line || $line == *' fails, file '* || $line == *' restored as '* ]] && continue
        [[ $line == 'vusk: '*/d.vusk:\ * ]] && line=${line##vusk: */d.vusk: }
        line=${line#"${line%%[! ]*}"}
        line=${line%"${line##*[! ]}"}
        out+=$line$'\n'
    done <"$1"
    while [[ $out == *$'\n' ]]; do out=${out%$'\n'}; done
    printf -v "$2" %s "$out"
}

# Entries of block-size switches, for comparing them.
entries() {
    case $1 in -K*) echo $((${1#-K} * 1000)) ;; -M*) echo $((${1#-M} * 1000000)) ;; esac
}

# One comparison, of the file $1 restored with the switch $2 in the folder $5 (restores
# on $6 threads): prints "label relation restored bytes texts status file" (1 where the
# two agree) and a line for each disagreement.
compareone() {
    local f=$1 k=$2 label=$3 made=$4 c=$5 threads=$6 rel ls vs vfs tl tvc tv
    mkdir "$c" "$c/l" "$c/v"
    tee "$c/l/d.vusk" >"$c/v/d.vusk" <"$f"
    set +e
    "$lorv" "$k" "$c/l/d.vusk" >/dev/null 2>"$c/l.err"
    ls=$?
    # Standard output on 2, 3, 7 or 16 threads (by the case), the file on one: both
    # against lorv, so the restores on threads give the one-thread result.
    "$vusk" -d "$k" -T"$threads" -c "$c/v/d.vusk" >"$c/v.out" 2>"$c/vc.err"
    vs=$?
    "$vusk" -d "$k" -T1 "$c/v/d.vusk" >/dev/null 2>"$c/v.err"
    vfs=$?
    set -e
    local size sizemade
    size=$(entries "$k") sizemade=$(entries "$made")
    rel=same
    [ "$size" -lt "$sizemade" ] && rel=smaller
    [ "$size" -gt "$sizemade" ] && rel=larger
    texts "$c/l.err" tl
    texts "$c/vc.err" tvc
    texts "$c/v.err" tv
    [ -f "$c/l/d" ] || : >"$c/l/d"
    local okl=$((ls == 0)) bytes=1 text=1 status=1 file=1 left
    cmp -s "$c/l/d" "$c/v.out" || bytes=0
    [ "$tl" = "$tvc" ] && [ "$tl" = "$tv" ] || text=0
    if [ $ls = 0 ]; then [ $vs = 0 ] && [ $vfs = 0 ] || status=0; else [ $vs = 1 ] && [ $vfs = 1 ] || status=0; fi
    cmp -s "$c/v/d.vusk" "$f" || file=0
    left=$(shopt -s dotglob nullglob; cd "$c/v" && echo *)
    if [ $vfs = 0 ]; then
        cmp -s "$c/v/d" "$c/l/d" || file=0
    elif [ "$left" != d.vusk ]; then
        file=0
    fi
    echo "$label $rel $okl $bytes $text $status $file"
    [ $ls = 0 ] || echo "TEXT ${tl##*$'\n'}"
    local what="${f#"$work"/} $k (made $made): lorv $ls, vusk -d -c $vs, vusk -d $vfs"
    [ $bytes = 1 ] || echo "DIFF $what: output bytes differ ($(stat -c %s "$c/l/d") from lorv, $(stat -c %s "$c/v.out") from vusk -d -c)"
    [ $text = 1 ] || echo "DIFF $what: texts differ: lorv '${tl//$'\n'//}', vusk -d -c '${tvc//$'\n'//}', vusk -d '${tv//$'\n'//}'"
    [ $status = 1 ] || echo "DIFF $what: exit statuses of other classes"
    [ $file = 1 ] || echo "DIFF $what: vusk -d leaves $left"
}

# One job: its file restored with each of its switches, in folders of its own.
compare() {
    local f=$1 label=$2 made=$3 job=$4 k n=0 threads=(2 3 7 16)
    shift 4
    local c="$work/cases/$job"
    mkdir "$c"
    for k; do
        compareone "$f" "$k" "$label" "$made" "$c/$n" "${threads[(job + n) % 4]}"
        n=$((n + 1))
    done
    rm -rf "$c"
}
export -f compare compareone texts entries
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
