#!/usr/bin/env bash
# Compresses every file given (folders are walked) with vusk at its default block size,
# -K900, -M4 and -M16, and with bzip2 -2 and -9 as peers; restores each result (lorv with
# the same block-size switch, bzip2 -d) and checks it byte for byte; prints the bytes of
# every file and setting, then per setting the total, the ratio against the peer at the
# same block size and the compression and restore speeds (median of RUNS runs, wall time,
# all single-threaded).
#
#   bench/compressbench.sh [file or folder ...]     default: ../shared/corpus
#   RUNS=5 VUSK=path LORV=path bench/compressbench.sh ...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
vusk="${VUSK:-$root/build/compress/vusk}"
lorv="${LORV:-$root/build/driver/lorv}"
runs="${RUNS:-3}"
[ $# -gt 0 ] || set -- "$root/../shared/corpus"
for tool in "$vusk" "$lorv"; do
    [ -x "$tool" ] || { echo "missing $tool: build first (scripts/build.sh)" >&2; exit 2; }
done
command -v bzip2 >/dev/null || { echo "bzip2 is needed as the peer (apt-get install bzip2)" >&2; exit 2; }

files=()
for a in "$@"; do
    if [ -d "$a" ]; then
        while IFS= read -r f; do files+=("$f"); done < <(find "$a" -type f | sort)
    else
        files+=("$a")
    fi
done
[ ${#files[@]} -gt 0 ] || { echo "no files" >&2; exit 2; }

work="$(mktemp -d)"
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
