#!/usr/bin/env bash
# Compresses every file given (folders are walked) with vusk at its default block size,
# -K900, -M4 and -M16, and with bzip2 -2 and -9 as peers; restores each result (lorv with
# the same block-size switch, bzip2 -d) and checks it byte for byte; prints the bytes of
# every file and setting, then per setting the total, the ratio against the peer at the
# same block size and the compression and restore speeds (median of RUNS runs, wall time,
# all single-threaded).
#
# Then the thread table, on one mixed file of at least MIXMB (default 100) 10^6 bytes: the
# inputs but *.md joined, repeated until the file is that long (or the file MIX): vusk at
# 200000 and 900000 entries with -T1, -T2, -T4, -T8 and as many threads as the processors
# it may run on (nproc), beside lbzip2 -2 and -9 with -n at the same counts and bzip2 -2
# and -9; vusk -M16 with one thread and with its default count. Each row gives the bytes
# written, MB/s (10^6 input bytes a second, wall time, median of RUNS runs), the peak
# memory (maximum resident set of /usr/bin/time -v, largest of the runs), the speed to the
# same program's one-thread speed, that divided by the threads, and vusk's speed to
# lbzip2's at the same count and block size. Every vusk output is compared with -T1's
# and restored once by lorv; each lbzip2 level's output restored once by bzip2 -d. A last
# table gives vusk's peak memory at -M16 (default threads) and -K900 -Tnproc on the mix
# and on five copies of it joined.
#
#   bench/compressbench.sh [-f | -t] [file or folder ...]   default: ../shared/corpus
#       -f: only the table per file; -t: only the thread table
#   RUNS=5 VUSKBIN=path LORV=path MIX=file MIXMB=100 THREADS="1 2 4 8 15" bench/compressbench.sh ...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
vusk="${VUSKBIN:-$root/build/vusk/vusk}"
# VUSK holds default switches for vusk: none here, so that the figures are of the switches given.
unset VUSK
lorv="${LORV:-$root/build/lorv/lorv}"
runs="${RUNS:-3}"
parts=both
case "${1:-}" in
    -f) parts=files; shift ;;
    -t) parts=threads; shift ;;
esac
[ $# -gt 0 ] || set -- "$root/../shared/corpus"
for tool in "$vusk" "$lorv"; do
    [ -x "$tool" ] || { echo "missing $tool: build first (scripts/build.sh)" >&2; exit 2; }
done
need=()
command -v bzip2 >/dev/null || need+=(bzip2)
if [ "$parts" != files ]; then
    command -v lbzip2 >/dev/null || need+=(lbzip2)
    [ -x /usr/bin/time ] || need+=(time)
fi
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

files=()
for a in "$@"; do
    if [ -d "$a" ]; then
        while IFS= read -r f; do files+=("$f"); done < <(find "$a" -type f | sort)
    else
        files+=("$a")
    fi
done
[ ${#files[@]} -gt 0 ] || { echo "no files" >&2; exit 2; }

work="$(mktemp -d "${BENCHDIR:-/dev/shm}/compressbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# settings: name, compress command, restore command (files are $work/in and $work/in.*)
names=("vusk" "vusk-K900" "vusk-M4" "vusk-M16" "bzip2-2" "bzip2-9")
sizesw=("" "-K900" "-M4" "-M16")
peer=("bzip2-2" "bzip2-9" "" "" "" "")

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# run NAME FILE: prints "bytes ctime_ns dtime_ns", fails on a restore that differs
run() {
    local i=$1 f=$2 ct=() dt=() t0 t1 bytes
    for ((r = 0; r < runs; r++)); do
        rm -f "$work"/in*
        cp "$f" "$work/in"
        if [ "$i" -lt 4 ]; then
            t0=$(now); "$vusk" -s0 ${sizesw[$i]} "$work/in"; t1=$(now)
            ct+=($((t1 - t0)))
            bytes=$(stat -c %s "$work/in.vusk")
            mv "$work/in.vusk" "$work/out.vusk"
            t0=$(now); "$lorv" -s0 ${sizesw[$i]} "$work/out.vusk"; t1=$(now)
            dt+=($((t1 - t0)))
            cmp -s "$work/out" "$f" || { echo "RESTORE DIFFERS: ${names[$i]} $f" >&2; exit 1; }
        else
            local level=${names[$i]#bzip2-}
            t0=$(now); bzip2 -"$level" -c "$work/in" > "$work/in.bz2"; t1=$(now)
            ct+=($((t1 - t0)))
            bytes=$(stat -c %s "$work/in.bz2")
            t0=$(now); bzip2 -d -c "$work/in.bz2" > "$work/out"; t1=$(now)
            dt+=($((t1 - t0)))
            cmp -s "$work/out" "$f" || { echo "RESTORE DIFFERS: ${names[$i]} $f" >&2; exit 1; }
        fi
        rm -f "$work"/out*
    done
    echo "$bytes $(printf '%s\n' "${ct[@]}" | median) $(printf '%s\n' "${dt[@]}" | median)"
}

if [ "$parts" != threads ]; then
    declare -a totb totc totd
    for i in "${!names[@]}"; do totb[$i]=0; totc[$i]=0; totd[$i]=0; done
    totsize=0

    printf '%-28s %11s' "file" "size"
    for n in "${names[@]}"; do printf ' %11s' "$n"; done
    printf ' %8s %8s\n' "/bz-2" "K900/-9"
    for f in "${files[@]}"; do
        size=$(stat -c %s "$f")
        totsize=$((totsize + size))
        label="$(basename "$(dirname "$f")")/$(basename "$f")"
        [ ${#label} -le 28 ] || label="${label: -28}"
        printf '%-28s %11d' "$label" "$size"
        declare -a b=()
        for i in "${!names[@]}"; do
            out=$(run "$i" "$f")
            read -r bytes c d <<< "$out"
            b[$i]=$bytes
            totb[$i]=$((totb[$i] + bytes)); totc[$i]=$((totc[$i] + c)); totd[$i]=$((totd[$i] + d))
            printf ' %11d' "$bytes"
        done
        awk -v a="${b[0]}" -v p="${b[4]}" -v k="${b[1]}" -v q="${b[5]}" \
            'BEGIN { printf " %7.2f%% %7.2f%%\n", 100 * a / p, 100 * k / q }'
    done

    echo
    echo "all ${#files[@]} files, $totsize bytes; every restore byte-exact; median of $runs runs"
    printf '%-10s %11s %9s %16s %10s %10s\n' "setting" "bytes" "bits/byte" "vs peer" "comp MB/s" "rest MB/s"
    for i in "${!names[@]}"; do
        p=${peer[$i]}
        pb=0
        for j in "${!names[@]}"; do [ "${names[$j]}" = "$p" ] && pb=${totb[$j]}; done
        awk -v n="${names[$i]}" -v b="${totb[$i]}" -v s="$totsize" -v c="${totc[$i]}" -v d="${totd[$i]}" \
            -v pb="$pb" -v p="$p" 'BEGIN {
                vs = pb > 0 ? sprintf("%.2f%% %s", 100 * b / pb, p) : "";
                printf "%-10s %11d %9.3f %16s %10.2f %10.2f\n", n, b, 8 * b / s, vs, s / (c / 1e3), s / (d / 1e3) }'
    done
fi

[ "$parts" != files ] || exit 0

# The thread table.
ncpu=$(nproc)
threads=$(printf '%s\n' ${THREADS:-1 2 4 8 $ncpu} | sort -n -u | tr '\n' ' ')
tw="$work/threads"
mkdir -p "$tw"
mix="$tw/mix"
if [ -n "${MIX:-}" ]; then
    cp "$MIX" "$mix"
    mixtext="$MIX"
else
    want=$((${MIXMB:-100} * 1000000))
    parts=()
    for f in "${files[@]}"; do [[ "$f" == *.md ]] || parts+=("$f"); done
    : >"$mix"
    copies=0
    while [ "$(stat -c %s "$mix")" -lt "$want" ]; do
        cat "${parts[@]}" >>"$mix"
        copies=$((copies + 1))
    done
    mixtext="the ${#parts[@]} inputs but *.md joined, $copies times"
fi
size=$(stat -c %s "$mix")

# timed COMMAND...: runs it RUNS times on the mix; prints the median wall time in
# microseconds and the largest peak resident set in kilobytes. Its output stays.
timed() {
    local ts=() rss=0 t0 t1 k
    for ((r = 0; r < runs; r++)); do
        rm -f "$mix.vusk" "$mix.bz2"
        t0=$EPOCHREALTIME
        /usr/bin/time -v -o "$tw/time" "$@" || { echo "FAILED: $*" >&2; exit 1; }
        t1=$EPOCHREALTIME
        ts+=($((${t1/./} - ${t0/./})))
        k=$(awk -F': ' '/Maximum resident/ {print $2}' "$tw/time")
        [ "$k" -le "$rss" ] || rss=$k
    done
    echo "$(printf '%s\n' "${ts[@]}" | median) $rss"
}

# rows of the table: block kind, program, threads, bytes, microseconds, peak kilobytes
rk=() rp=() rn=() rb=() rt=() rm=()
addrow() { # kind program threads outputfile timed-result
    local t m
    read -r t m <<<"$5"
    rk+=("$1") rp+=("$2") rn+=("$3") rb+=("$(stat -c %s "$4")") rt+=("$t") rm+=("$m")
}

# restored NAME SWITCH: lorv restores $tw/NAME.vusk, checked against the mix
restored() {
    "$lorv" -s0 $2 "$tw/$1.vusk"
    cmp -s "$tw/$1" "$mix" || { echo "RESTORE DIFFERS: vusk $2" >&2; exit 1; }
    rm -f "$tw/$1"
}

# vuskrows KIND SWITCH: vusk at every thread count; outputs compared with the first's
vuskrows() {
    local kind=$1 sw=$2 n first=1 res
    for n in $threads; do
        res=$(timed "$vusk" -f -s0 $sw -T"$n" "$mix")
        addrow "$kind" vusk "$n" "$mix.vusk" "$res"
        if [ $first = 1 ]; then
            mv "$mix.vusk" "$tw/ref.vusk"
            first=0
        else
            cmp -s "$mix.vusk" "$tw/ref.vusk" || { echo "OUTPUT DIFFERS: vusk $sw -T$n from -T${threads%% *}" >&2; exit 1; }
        fi
    done
    restored ref "$sw"
}

for kind in 2 9; do
    sw=""
    [ $kind = 2 ] || sw="-K900"
    label="K${kind}00"
    vuskrows "$label" "$sw"
    for n in $threads; do
        addrow "$label" "lbzip2 -$kind" "$n" "$mix.bz2" "$(timed lbzip2 -"$kind" -n "$n" -k -f "$mix")"
    done
    bzip2 -d -c "$mix.bz2" | cmp -s - "$mix" || { echo "RESTORE DIFFERS: lbzip2 -$kind" >&2; exit 1; }
    addrow "$label" "bzip2 -$kind" 1 "$mix.bz2" "$(timed bzip2 -"$kind" -k -f "$mix")"
done
addrow M16 vusk 1 "$mix.vusk" "$(timed "$vusk" -f -s0 -M16 -T1 "$mix")"
mv "$mix.vusk" "$tw/ref.vusk"
addrow M16 vusk default "$mix.vusk" "$(timed "$vusk" -f -s0 -M16 "$mix")"
cmp -s "$mix.vusk" "$tw/ref.vusk" || { echo "OUTPUT DIFFERS: vusk -M16 from -M16 -T1" >&2; exit 1; }
restored ref -M16

echo
echo "threads: $mixtext, $size bytes; $ncpu processors; median of $runs runs, wall time;"
echo "peak = largest maximum resident set; vs 1: speed to the same program's at one thread"
printf '%-6s %-15s %7s %11s %8s %8s %7s %10s %10s\n' blocks program threads bytes MB/s "peak MB" "vs 1" "vs 1 / n" "vs lbzip2"
for i in "${!rk[@]}"; do
    base="" peer=""
    for j in "${!rk[@]}"; do
        [ "${rk[$j]}" = "${rk[$i]}" ] || continue
        [ "${rp[$j]}" = "${rp[$i]}" ] && [ "${rn[$j]}" = 1 ] && base=${rt[$j]}
        [ "${rp[$i]}" = vusk ] && [ "${rp[$j]}" = "lbzip2 -${rk[$i]:1:1}" ] && [ "${rn[$j]}" = "${rn[$i]}" ] && peer=${rt[$j]}
    done
    awk -v k="${rk[$i]}" -v p="${rp[$i]}" -v n="${rn[$i]}" -v b="${rb[$i]}" -v t="${rt[$i]}" \
        -v m="${rm[$i]}" -v s="$size" -v base="$base" -v peer="$peer" 'BEGIN {
            vs1 = base != "" ? sprintf("%.2f", base / t) : "";
            per = vs1 != "" && n ~ /^[0-9]+$/ ? sprintf("%.2f", base / t / n) : "";
            vsp = peer != "" ? sprintf("%.2f", peer / t) : "";
            printf "%-6s %-15s %7s %11d %8.2f %8.1f %7s %10s %10s\n", k, p, n, b, s / t, m / 1024, vs1, per, vsp }'
done

# Peak memory against the input's size: the mix, then five copies of it, enough blocks
# to fill two slots per thread even at -M16.
rm -f "$tw/ref.vusk" "$mix.vusk" "$mix.bz2"
for i in 1 2 3 4 5; do cat "$mix"; done >"$tw/five"
peak() { # file switches...
    local f=$1
    shift
    /usr/bin/time -v -o "$tw/time" "$vusk" -s0 "$@" "$f" || { echo "FAILED: vusk $* $f" >&2; exit 1; }
    rm -f "$f.vusk"
    awk -F': ' '/Maximum resident/ {printf "%.1f", $2 / 1024}' "$tw/time"
}
echo
echo "peak memory of vusk, MB, against the input's size (one run each)"
printf '%-16s %14s %14s\n' setting "$size B" "$((5 * size)) B"
printf '%-16s %14s %14s\n' "-M16" "$(peak "$mix" -M16)" "$(peak "$tw/five" -M16)"
printf '%-16s %14s %14s\n' "-K900 -T$ncpu" "$(peak "$mix" -K900 -T"$ncpu")" "$(peak "$tw/five" -K900 -T"$ncpu")"
