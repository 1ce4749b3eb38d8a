#!/usr/bin/env bash
# Restore speed of lorv beside bzip2 -d, lbzip2 -d -n1 and 7zz (one thread), on the same
# data at the same block sizes: vusk default (200000 entries) against bzip2 -2, and
# vusk -K900 against bzip2 -9. Every restore is checked byte for byte first; then the
# restores are timed in turn, the commands alternating, each writing a real output file
# in one tmpfs folder and keeping its input. Prints median MB/s (of restored bytes) and
# the ratios of lorv to each; the "all" rows are total bytes over total median time, and
# for each folder a row "whole <folder>" restores its files joined into one file. A last
# table times lorv alone at -K900, -M4 and -M16 on the same files (no peer has blocks of
# millions of entries), the three alternating, with the rate of each larger size to -K900's.
#
# With ANYRESTORE set (a build of bench/anyrestore.c), a last table times the library's
# restore with any block size beside lorv with the switch, on the file and from a pipe
# (cat f | anyrestore - > out), at the default, -K900 and -M16, the three alternating.
#
# With -t, the thread table and then the busy table (3 runs unless -r), on one file: a single file argument as
# it is, else the files of the arguments joined and repeated until there are 10^8 bytes or
# more (default: the corpus): vusk -d -T n (n = 1, 2, 4, 8, nproc) beside
# lbzip2 -d -n n and pbzip2 -d -p n on the bzip2 file of the same data, at 200000 entries
# (vusk default, bzip2 -2) and 900000 (vusk -K900, bzip2 -9), and vusk -d -T n at -M4 and
# -M16; each from the file (-c, to a file) and from a pipe (cat f | ... > out), lorv the
# one-thread reference. Median seconds, MB/s, peak memory (/usr/bin/time %M, largest of the
# runs) and the ratios: vusk to lbzip2 at the same n, vusk to lorv per thread, pipe to file.
#
# With -b, the busy table alone (3 runs unless -r), on the first BUSYBYTES (default 3*10^7)
# bytes of the thread table's file: vusk -d -c -T t (t = 1, 2, 4, nproc) at -K1, -K10,
# -K100, the default, -K900 and -M16, and lbzip2 -d -c -n t (t = 1, nproc) on the bzip2 -2
# and -9 files of the same bytes, each to a new file, while nproc busy loops (while :; do :;
# done) run, each started by setsid in a session of its own as another user's program is,
# all stopped on every way out. Every restore is checked before the loops start; then the
# commands of one block size alternate. Median seconds, MB/s and the time to that of the
# same program on one thread (the goal for vusk: at most 1.1); uptime before and after.
#
#   bench/restorebench.sh [-r runs] [file or folder ...]   (default: ../shared/corpus)
#   bench/restorebench.sh -t [-r runs] [file | folder ...]
#   bench/restorebench.sh -b [-r runs] [file | folder ...]
# Environment: LORV, VUSKBIN (binaries; default build/), BENCHDIR (default /dev/shm),
# BUSYBYTES (the busy table's bytes),
# ANYRESTORE (cc -O2 bench/anyrestore.c -I build/libvusk/api/include build/libvusk/api/libvusk.a
# -lstdc++ -lpthread -lm -o anyrestore).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs='' table=''
while [ $# -gt 0 ]; do
    case $1 in
        -r) runs="$2"; shift 2 ;;
        -t) table=threads; shift ;;
        -b) table=busy; shift ;;
        *) break ;;
    esac
done
if [ -z "$runs" ]; then if [ -n "$table" ]; then runs=3; else runs=5; fi; fi
busybytes=${BUSYBYTES:-30000000}
case $busybytes in '' | *[!0-9]*) busybytes=0 ;; esac
[ $((10#$busybytes)) -gt 0 ] || { echo "BUSYBYTES must be a count of bytes, not ${BUSYBYTES:-}" >&2; exit 2; }
busybytes=$((10#$busybytes))
[ $# -gt 0 ] || set -- "$root/../shared/corpus"
lorv="${LORV:-$root/build/lorv/lorv}"
vusk="${VUSKBIN:-$root/build/vusk/vusk}"
# VUSK holds default switches for vusk: none here, so that the figures are of the switches given.
unset VUSK
for b in "$lorv" "$vusk"; do [ -x "$b" ] || { echo "missing $b (bash scripts/build.sh)" >&2; exit 1; }; done
any="${ANYRESTORE:-}"
[ -z "$any" ] || [ -x "$any" ] || { echo "missing $any" >&2; exit 1; }

need=()
command -v bzip2 >/dev/null || need+=(bzip2)
command -v lbzip2 >/dev/null || need+=(lbzip2)
case $table in
    threads)
        command -v pbzip2 >/dev/null || need+=(pbzip2)
        [ -x /usr/bin/time ] || need+=(time) ;;
    busy) ;;
    *) command -v 7zz >/dev/null || need+=(7zip) ;;
esac
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

files=() names=()
for a in "$@"; do
    if [ -d "$a" ]; then
        d="$(cd "$a" && pwd)"
        while IFS= read -r f; do files+=("$f") names+=("${f#"$d/"}"); done < <(find "$d" -type f ! -name '*.md' | sort)
    else
        files+=("$(cd "$(dirname "$a")" && pwd)/$(basename "$a")") names+=("$(basename "$a")")
    fi
done

work="$(mktemp -d "${BENCHDIR:-/dev/shm}/restorebench.XXXXXX")"
# The busy table's loops (pids); every way out stops them and removes the work folder.
busy=()
stopbusy() {
    if [ ${#busy[@]} -gt 0 ]; then
        kill -- "${busy[@]}" 2>/dev/null || true
        wait "${busy[@]}" 2>/dev/null || true
        busy=()
    fi
}
trap 'stopbusy; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for a in "$@"; do
    if [ -d "$a" ]; then
        d="$(cd "$a" && pwd)"
        w="$work/whole.$(basename "$d")"
        find "$d" -type f ! -name '*.md' | sort | xargs cat >"$w"
        files+=("$w") names+=("whole $(basename "$d")")
    fi
done
cd "$work"

now() { local t=$EPOCHREALTIME; echo "${t/./}"; }  # microseconds

# The thread and busy tables (-t, -b) restore one file: the file given, or the files joined
# and repeated to 10^8 bytes or more.
if [ -n "$table" ]; then
    ncpu=$(nproc)
    model=$(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)
    tw="$work/threads"
    mkdir "$tw"
    if [ ${#files[@]} -eq 1 ]; then
        mix="${files[0]}" mixtext="${names[0]}"
    else
        parts=()
        for i in "${!files[@]}"; do case ${names[$i]} in "whole "*) ;; *) parts+=("${files[$i]}") ;; esac; done
        mix="$tw/mix"
        cat "${parts[@]}" >"$mix"
        [ -s "$mix" ] || { echo "no bytes to restore in $*" >&2; exit 1; }
        copies=1
        while [ "$(stat -c %s "$mix")" -lt 100000000 ]; do cat "${parts[@]}" >>"$mix"; copies=$((copies + 1)); done
        mixtext="${#parts[@]} files joined, $copies times"
    fi
    size=$(stat -c %s "$mix")
fi

# The thread table (-t): on one file, every restore checked, then the commands alternating.
if [ "$table" = threads ]; then
    counts=$(printf '%s\n' 1 2 4 8 "$ncpu" | sort -n -u | tr '\n' ' ')
    tstart=${EPOCHREALTIME/./}
    echo "processors: $ncpu (nproc), ${model:-model unknown}; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
    bzip2 -2 -c "$mix" >"$tw/k2.bz2" &
    b2=$!
    bzip2 -9 -c "$mix" >"$tw/k9.bz2" &
    b9=$!
    "$vusk" -q -c "$mix" >"$tw/k2.vusk"
    "$vusk" -q -c -K900 "$mix" >"$tw/k9.vusk"
    "$vusk" -q -c -M4 "$mix" >"$tw/m4.vusk"
    "$vusk" -q -c -M16 "$mix" >"$tw/m16.vusk"
    wait $b2
    wait $b9

    # setcmd KIND PROGRAM N WAY: the command in cmd, its input in src, its output in out.
    # vusk -d takes the block size from the file (no -K or -M); lorv reads files alone and
    # writes the name without .vusk; the others write to standard output.
    setcmd() {
        local sw=
        src="$tw/$1.vusk" out="$tw/out"
        case $2 in
            lorv)
                case $1 in k9) sw=-K900 ;; m4) sw=-M4 ;; m16) sw=-M16 ;; esac
                cmd=("$lorv" -s0 ${sw:+"$sw"} "$src") out="$tw/$1" ;;
            vusk) cmd=("$vusk" -q -d -T"$3") ;;
            lbzip2) cmd=(lbzip2 -d -n "$3") src="$tw/$1.bz2" ;;
            pbzip2) cmd=(pbzip2 -d -p"$3") src="$tw/$1.bz2" ;;
        esac
        if [ "$4" = file ] && [ "$2" != lorv ]; then cmd+=(-c "$src"); fi
    }
    # trun KIND PROGRAM N WAY: one restore into a new output file; us its wall time in
    # microseconds, kb its peak resident set in KiB.
    trun() {
        local t0 t1
        setcmd "$@"
        rm -f "$out"
        t0=${EPOCHREALTIME/./}
        if [ "$4" = pipe ]; then
            # shellcheck disable=SC2002 # the pipe is what is measured
            cat "$src" | /usr/bin/time -f %M -o "$tw/rss" "${cmd[@]}" >"$out" || { echo "FAILED: cat $src | ${cmd[*]}" >&2; exit 1; }
        elif [ "$2" = lorv ]; then
            /usr/bin/time -f %M -o "$tw/rss" "${cmd[@]}" || { echo "FAILED: ${cmd[*]}" >&2; exit 1; }
        else
            /usr/bin/time -f %M -o "$tw/rss" "${cmd[@]}" >"$out" || { echo "FAILED: ${cmd[*]}" >&2; exit 1; }
        fi
        t1=${EPOCHREALTIME/./}
        us=$((t1 - t0))
        read -r kb <"$tw/rss"
    }
    # group KIND: the commands timed together, one a line.
    group() {
        local n p
        echo "$1 lorv 1 file"
        for p in vusk lbzip2 pbzip2; do
            case $1 in m*) [ $p = vusk ] || continue ;; esac
            for n in $counts; do echo "$1 $p $n file"; echo "$1 $p $n pipe"; done
        done
    }
    results="$tw/results"
    : >"$results"
    for k in k2 k9 m4 m16; do
        mapfile -t group < <(group $k)
        for c in "${group[@]}"; do
            read -r a p n w <<<"$c"
            trun "$a" "$p" "$n" "$w"
            cmp -s "$out" "$mix" || { echo "RESTORE DIFFERS: $c" >&2; exit 1; }
        done
        for ((r = 0; r < runs; r++)); do
            for c in "${group[@]}"; do
                read -r a p n w <<<"$c"
                trun "$a" "$p" "$n" "$w"
                echo "$c $us $kb" >>"$results"
            done
        done
    done
    rm -f "$tw/out"
    load1=$(cut -d' ' -f1-3 /proc/loadavg)
    took=$(( (${EPOCHREALTIME/./} - tstart) / 1000000 ))
    # The commands as run, F for the compressed file (k9.vusk, k9.bz2 and so on).
    shown=
    for w in file pipe lorv; do
        line=
        for p in vusk lbzip2 pbzip2; do
            [ $w = lorv ] && p=lorv
            setcmd k9 $p n $w
            c="$(basename "${cmd[0]}") ${cmd[*]:1}"
            c=${c//"$src"/F}
            if [ $w = pipe ]; then c="cat F | $c"; fi
            if [ $w = lorv ]; then line="$c (writes F without .vusk; lorv reads files alone)"; break; fi
            line+="${line:+;  }$c > out"
        done
        shown+="  $(printf '%-6s' "$w:")$line"$'\n'
    done
    python3 - "$results" "$mixtext" "$size" "$runs" "$load1" "$took" "$shown" <<'EOF'
import sys, statistics
results, mixtext, size, runs, load1, took, shown = sys.argv[1:]
size = int(size)
med, peak = {}, {}
for line in open(results):
    k, p, n, w, us, kb = line.split()
    key = (k, p, int(n), w)
    med.setdefault(key, []).append(int(us) / 1e6)
    peak[key] = max(peak.get(key, 0), int(kb))
med = {key: statistics.median(v) for key, v in med.items()}
print(f"input: {mixtext}, {size} bytes; median of {runs} runs, wall time; MB/s: 10^6 restored bytes a second;")
print("peak MiB: the largest maximum resident set of the runs (/usr/bin/time %M); every output a new file")
print("in the same tmpfs folder. The commands at 900000 entries, n threads (at -M4, -M16 lorv takes -M4, -M16):")
print(shown, end="")
print("/lbzip2: vusk's speed to lbzip2 -d -n n's, the same n and way; /lorv/n: vusk's speed from the file to lorv's,")
print("divided by n; pipe/file: the time from the pipe to that from the file.")
heads = {"k2": "200000-entry blocks: vusk default, bzip2 -2",
         "k9": "900000-entry blocks: vusk -K900, bzip2 -9",
         "m4": "4000000-entry blocks: vusk -M4 (/lbzip2: to lbzip2 at 900000 entries)",
         "m16": "16000000-entry blocks: vusk -M16 (/lbzip2: to lbzip2 at 900000 entries)"}
def f(x, w, d): return f"{x:{w}.{d}f}" if x is not None else " " * w
for k in ("k2", "k9", "m4", "m16"):
    peer = "k9" if k.startswith("m") else k
    print(f"\n{heads[k]}")
    print(f"{'program':8} {'n':>4} {'file s':>7} {'MB/s':>7} {'peak MiB':>8} {'pipe s':>7} {'MB/s':>7} {'peak MiB':>8}"
          f" {'pipe/file':>9} {'/lbzip2 file':>12} {'/lbzip2 pipe':>12} {'/lorv/n':>7}")
    for p in ("lorv", "vusk", "lbzip2", "pbzip2"):
        for n in sorted({n for (kk, pp, n, w) in med if kk == k and pp == p}):
            fs, ps = med.get((k, p, n, "file")), med.get((k, p, n, "pipe"))
            fk, pk = peak.get((k, p, n, "file")), peak.get((k, p, n, "pipe"))
            lf, lp = med.get((peer, "lbzip2", n, "file")), med.get((peer, "lbzip2", n, "pipe"))
            lo = med.get((k, "lorv", 1, "file"))
            vs = p in ("vusk", "lorv")
            print(f"{p:8} {n:4d} {f(fs, 7, 3)} {f(size / 1e6 / fs, 7, 1)} {f(fk / 1024, 8, 1)}"
                  f" {f(ps, 7, 3) if ps else f(None, 7, 0)} {f(size / 1e6 / ps, 7, 1) if ps else f(None, 7, 0)}"
                  f" {f(pk / 1024, 8, 1) if pk else f(None, 8, 0)} {f(ps / fs, 9, 3) if ps else f(None, 9, 0)}"
                  f" {f(lf / fs, 12, 2) if vs and lf else f(None, 12, 0)}"
                  f" {f(lp / ps, 12, 2) if vs and lp and ps else f(None, 12, 0)}"
                  f" {f(lo / fs / n, 7, 3) if p == 'vusk' else f(None, 7, 0)}")
print(f"\nload average at the end: {load1}; the table took {took} s")
EOF
fi

# The busy table (-b, and after the thread table with -t): vusk -d -c -T t at six block sizes
# and lbzip2 -d -c -n t, with as many busy loops running beside them as there are processors,
# each loop in a session of its own as other users' programs are (with autogroup scheduling a
# session shares one share of the processors, so loops of our own session would leave us more).
if [ -n "$table" ]; then
    bstart=${EPOCHREALTIME/./}
    bw="$work/busy"
    mkdir "$bw"
    bcounts=$(printf '%s\n' 1 2 4 "$ncpu" | sort -n -u | tr '\n' ' ')
    lcounts=$(printf '%s\n' 1 "$ncpu" | sort -n -u | tr '\n' ' ')
    kinds="k1 k10 k100 k2 k9 m16"
    # kswitch KIND: vusk's switch for the block size (none for the default, 200000 entries).
    kswitch() { case $1 in k2) ;; k1) echo -K1 ;; k10) echo -K10 ;; k100) echo -K100 ;; k9) echo -K900 ;; m16) echo -M16 ;; esac; }
    if [ "$busybytes" -ge "$size" ]; then
        bdata="$mix" bsize=$size btext="$mixtext"
    else
        bdata="$bw/data" bsize=$busybytes btext="the first $busybytes bytes of $mixtext"
        head -c "$busybytes" "$mix" >"$bdata"
    fi
    # The compressed inputs, once per block size: the thread table's where it has restored
    # the same bytes, else made here.
    for k in $kinds; do
        if [ "$table" = threads ] && [ "$bdata" = "$mix" ] && [ -f "$tw/$k.vusk" ]; then
            ln "$tw/$k.vusk" "$bw/$k.vusk"
        else
            sw=$(kswitch "$k")
            "$vusk" -q -c ${sw:+"$sw"} "$bdata" >"$bw/$k.vusk"
        fi
    done
    for k in k2 k9; do
        if [ "$table" = threads ] && [ "$bdata" = "$mix" ]; then
            ln "$tw/$k.bz2" "$bw/$k.bz2"
        elif [ $k = k2 ]; then
            bzip2 -2 -c "$bdata" >"$bw/$k.bz2"
        else
            bzip2 -9 -c "$bdata" >"$bw/$k.bz2"
        fi
    done

    # bcmd KIND PROGRAM T: the command in cmd; it writes to standard output.
    bcmd() {
        case $2 in
            vusk) cmd=("$vusk" -q -d -c -T"$3" "$bw/$1.vusk") ;;
            lbzip2) cmd=(lbzip2 -d -c -n "$3" "$bw/$1.bz2") ;;
        esac
    }
    # brun KIND PROGRAM T: one restore into a new output file; us its wall time in microseconds.
    brun() {
        local t0 t1
        bcmd "$@"
        rm -f "$bw/out"
        t0=${EPOCHREALTIME/./}
        "${cmd[@]}" >"$bw/out" || { echo "FAILED: ${cmd[*]}" >&2; exit 1; }
        t1=${EPOCHREALTIME/./}
        us=$((t1 - t0))
    }
    # bgroup KIND: the commands timed together, one a line.
    bgroup() {
        local t
        for t in $bcounts; do echo "$1 vusk $t"; done
        case $1 in k2 | k9) for t in $lcounts; do echo "$1 lbzip2 $t"; done ;; esac
    }
    # Every restore compared with the data once, before the loops start.
    for k in $kinds; do
        mapfile -t group < <(bgroup "$k")
        for c in "${group[@]}"; do
            read -r a p t <<<"$c"
            brun "$a" "$p" "$t"
            cmp -s "$bw/out" "$bdata" || { echo "RESTORE DIFFERS: $c" >&2; exit 1; }
        done
    done
    loadbefore=$(uptime)
    for ((i = 0; i < ncpu; i++)); do
        setsid sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
        busy+=($!)
    done
    # A loop that is not the leader of its own session would not stand for another user's.
    sleep 0.2
    for p in "${busy[@]}"; do
        [ "$(ps -o sid= -p "$p" | tr -d ' ')" = "$p" ] || { echo "busy loop $p is not in a session of its own" >&2; exit 1; }
    done
    bresults="$bw/results"
    : >"$bresults"
    for k in $kinds; do
        mapfile -t group < <(bgroup "$k")
        for ((r = 0; r < runs; r++)); do
            for c in "${group[@]}"; do
                read -r a p t <<<"$c"
                brun "$a" "$p" "$t"
                echo "$c $us" >>"$bresults"
            done
        done
    done
    loadafter=$(uptime)
    stopbusy
    rm -f "$bw/out"
    btook=$(( (${EPOCHREALTIME/./} - bstart) / 1000000 ))
    bcmd k9 vusk t
    bshown="$(basename "${cmd[0]}") ${cmd[*]:1} > out;  "
    bcmd k9 lbzip2 t
    bshown+="$(basename "${cmd[0]}") ${cmd[*]:1} > out"
    bshown=${bshown//"$bw/k9."/F.}
    python3 - "$bresults" "$btext" "$bsize" "$runs" "$ncpu" "${model:-model unknown}" "$loadbefore" "$loadafter" "$btook" "$bshown" <<'EOF'
import sys, statistics
results, text, size, runs, ncpu, model, before, after, took, shown = sys.argv[1:]
size = int(size)
times = {}
for line in open(results):
    k, p, t, us = line.split()
    times.setdefault((k, p, int(t)), []).append(int(us) / 1e6)
med = {key: statistics.median(v) for key, v in times.items()}
print(f"\nbusy machine: {ncpu} processors (nproc), {model}; {ncpu} busy loops (while :; do :; done, each")
print("started by setsid in a session of its own) running beside every timed restore.")
print(f"input: {text}, {size} bytes;")
print(f"median of {runs} runs, wall time, the commands of one block size alternating; MB/s: 10^6 restored")
print("bytes a second; every output a new file in the same tmpfs folder; each restore compared with the")
print("input once, before the loops started.")
print(f"The commands (F.vusk made by vusk -c at the block size's switch, F.bz2 by bzip2 -2 or -9):\n  {shown}")
print("/T1: the median time to that of the same program on one thread at the same block size")
print("(vusk -T1, lbzip2 -n1); the goal for vusk: at most 1.1 (rows above it marked *).")
print(f"load before the loops started: {before.strip()}")
heads = {"k1": "1000-entry blocks: vusk -K1", "k10": "10000-entry blocks: vusk -K10",
         "k100": "100000-entry blocks: vusk -K100", "k2": "200000-entry blocks: vusk default, bzip2 -2",
         "k9": "900000-entry blocks: vusk -K900, bzip2 -9", "m16": "16000000-entry blocks: vusk -M16"}
for k in ("k1", "k10", "k100", "k2", "k9", "m16"):
    print(f"\n{heads[k]}")
    print(f"{'program':8} {'t':>4} {'median s':>9} {'MB/s':>7} {'/T1':>6}")
    for p in ("vusk", "lbzip2"):
        one = med.get((k, p, 1))
        for t in sorted(t for (kk, pp, t) in med if kk == k and pp == p):
            s = med[(k, p, t)]
            mark = " *" if p == "vusk" and s / one > 1.1 else ""
            print(f"{p:8} {t:4d} {s:9.3f} {size / 1e6 / s:7.1f} {s / one:6.2f}{mark}")
print(f"\nload at the end, the loops still running: {after.strip()}; the table took {took} s")
EOF
    exit 0
fi

# One timed restore: prints microseconds. $1 tool, $2 block kind (2 or 9), $3 stem.
restore() {
    local tool=$1 k=$2 s=$3 t0 t1
    case $tool in
        lorv) case $k in
                2) set -- "$lorv" -s0 "$s.l2.vusk" ;;
                9) set -- "$lorv" -s0 -K900 "$s.l9.vusk" ;;
                *) set -- "$lorv" -s0 -M"$k" "$s.l$k.vusk" ;;
            esac ;;
        bzip2) set -- bzip2 -dkf "$s.b$k.bz2" ;;
        lbzip2) set -- lbzip2 -dkf -n1 "$s.b$k.bz2" ;;
        7zz) set -- 7zz e -y -mmt1 -bso0 -bsp0 "$s.b$k.bz2" ;;
    esac
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    echo $((t1 - t0))
}
# One timed restore with any block size: $1 file or pipe, $2 block kind, $3 stem.
anyrestore() {
    local t0 t1
    t0=$(now)
    if [ "$1" = file ]; then "$any" "$3.l$2.vusk" "$3.a$2"; else cat "$3.l$2.vusk" | "$any" - >"$3.a$2"; fi
    t1=$(now)
    echo $((t1 - t0))
}
outname() { if [ "$1" = lorv ]; then echo "$3.l$2"; else echo "$3.b$2"; fi; }

tools=(lorv bzip2 lbzip2 7zz)
results="$work/results"
: >"$results"
n=0
for i in "${!files[@]}"; do
    f="${files[$i]}" name="${names[$i]}"
    n=$((n + 1))
    s="f$n"
    size=$(stat -c %s "$f")
    cp "$f" "$s.orig"
    cp "$s.orig" "$s.l2" && "$vusk" -s0 "$s.l2"
    cp "$s.orig" "$s.l9" && "$vusk" -s0 -K900 "$s.l9"
    cp "$s.orig" "$s.l4" && "$vusk" -s0 -M4 "$s.l4"
    cp "$s.orig" "$s.l16" && "$vusk" -s0 -M16 "$s.l16"
    bzip2 -2 -c "$s.orig" >"$s.b2.bz2"
    bzip2 -9 -c "$s.orig" >"$s.b9.bz2"
    for k in 2 9; do
        for tool in "${tools[@]}"; do
            o=$(outname $tool $k $s)
            rm -f "$o"
            restore $tool $k $s >/dev/null
            cmp -s "$o" "$s.orig" || { echo "restore by $tool ($k) of $name differs" >&2; exit 1; }
        done
        for ((r = 0; r < runs; r++)); do
            for tool in "${tools[@]}"; do
                echo "$name $size $k $tool $(restore $tool $k $s)" >>"$results"
            done
        done
    done
    # The large blocks: lorv alone, -K900 timed again beside -M4 and -M16.
    for k in 4 16; do
        rm -f "$s.l$k"
        restore lorv $k $s >/dev/null
        cmp -s "$s.l$k" "$s.orig" || { echo "restore by lorv (-M$k) of $name differs" >&2; exit 1; }
    done
    for ((r = 0; r < runs; r++)); do
        for k in 9 4 16; do
            echo "$name $size L$k lorv $(restore lorv $k $s)" >>"$results"
        done
    done
    if [ -n "$any" ]; then
        for k in 2 9 16; do
            for way in file pipe; do
                anyrestore $way $k $s >/dev/null
                cmp -s "$s.a$k" "$s.orig" || { echo "any-size restore ($way, $k) of $name differs" >&2; exit 1; }
            done
            for ((r = 0; r < runs; r++)); do
                echo "$name $size A$k lorv $(restore lorv $k $s)" >>"$results"
                echo "$name $size A$k file $(anyrestore file $k $s)" >>"$results"
                echo "$name $size A$k pipe $(anyrestore pipe $k $s)" >>"$results"
            done
        done
    fi
    rm -f "$s".*
done

python3 - "$results" <<'EOF'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    *name, size, k, tool, us = line.split()
    name = " ".join(name)
    rows.setdefault((k, name, int(size)), {}).setdefault(tool, []).append(int(us))
tools = ["lorv", "bzip2", "lbzip2", "7zz"]
for k, label in (("2", "200000-entry blocks (vusk default, bzip2 -2)"), ("9", "900000-entry blocks (vusk -K900, bzip2 -9)")):
    print(f"\n{label}; median MB/s of restored bytes")
    print(f"{'file':24} {'bytes':>9} {'lorv':>7} {'bzip2':>7} {'lbzip2':>7} {'7zz':>7} {'/bzip2':>7} {'/lbzip2':>8} {'/7zz':>6}")
    tot = {t: 0.0 for t in tools}; totsize = 0; big = {t: 0.0 for t in tools}; bigsize = 0
    for (kk, name, size), d in sorted(rows.items(), key=lambda x: x[0][1]):
        if kk != k or name.startswith("whole "): continue
        med = {t: statistics.median(d[t]) for t in tools}
        mbs = {t: size / med[t] for t in tools}
        totsize += size
        for t in tools: tot[t] += med[t]
        if size > 10**6:
            bigsize += size
            for t in tools: big[t] += med[t]
        flag = " *" if size > 10**6 else ""
        print(f"{name:24} {size:9d} " + " ".join(f"{mbs[t]:7.1f}" for t in tools)
              + f" {mbs['lorv']/mbs['bzip2']:7.2f} {mbs['lorv']/mbs['lbzip2']:8.2f} {mbs['lorv']/mbs['7zz']:6.2f}{flag}")
    for label2, sz, tt in (("all", totsize, tot), ("all > 10^6 bytes", bigsize, big)):
        if sz == 0: continue
        mbs = {t: sz / tt[t] for t in tools}
        print(f"{label2:24} {sz:9d} " + " ".join(f"{mbs[t]:7.1f}" for t in tools)
              + f" {mbs['lorv']/mbs['bzip2']:7.2f} {mbs['lorv']/mbs['lbzip2']:8.2f} {mbs['lorv']/mbs['7zz']:6.2f}")
    for (kk, name, size), d in sorted(rows.items(), key=lambda x: x[0][1]):
        if kk != k or not name.startswith("whole "): continue
        mbs = {t: size / statistics.median(d[t]) for t in tools}
        print(f"{name:24} {size:9d} " + " ".join(f"{mbs[t]:7.1f}" for t in tools)
              + f" {mbs['lorv']/mbs['bzip2']:7.2f} {mbs['lorv']/mbs['lbzip2']:8.2f} {mbs['lorv']/mbs['7zz']:6.2f}")
print("\nlorv alone at large blocks (-K900, -M4, -M16 timed in turn); median MB/s of restored bytes")
print(f"{'file':24} {'bytes':>9} {'-K900':>7} {'-M4':>7} {'-M16':>7} {'M4/K900':>8} {'M16/K900':>9}")
sizes = ("L9", "L4", "L16")
def largerow(name, size, med, flag=""):
    mbs = {k: size / med[k] for k in sizes}
    print(f"{name:24} {size:9d} " + " ".join(f"{mbs[k]:7.1f}" for k in sizes)
          + f" {mbs['L4']/mbs['L9']:8.2f} {mbs['L16']/mbs['L9']:9.2f}{flag}")
tot = {k: 0.0 for k in sizes}; totsize = 0
for whole in (False, True):
    for (kk, name, size), d in sorted(rows.items(), key=lambda x: x[0][1]):
        if kk != "L9" or name.startswith("whole ") != whole: continue
        med = {k: statistics.median(rows[(k, name, size)]["lorv"]) for k in sizes}
        if not whole:
            totsize += size
            for k in sizes: tot[k] += med[k]
        largerow(name, size, med, " *" if size > 10**6 and not whole else "")
    if not whole and totsize: largerow("all", totsize, tot)
if any(k.startswith("A") for k, _, _ in rows):
    print("\nthe library with any block size beside lorv with the switch; median MB/s of restored bytes")
    print(f"{'file':24} {'bytes':>9} {'blocks':>7} {'lorv':>7} {'file':>7} {'pipe':>7} {'file/lorv':>10} {'pipe/lorv':>10}")
    for k, label in (("A2", "default"), ("A9", "-K900"), ("A16", "-M16")):
        for (kk, name, size), d in sorted(rows.items(), key=lambda x: x[0][1]):
            if kk != k: continue
            mbs = {t: size / statistics.median(d[t]) for t in ("lorv", "file", "pipe")}
            print(f"{name:24} {size:9d} {label:>7} " + " ".join(f"{mbs[t]:7.1f}" for t in ("lorv", "file", "pipe"))
                  + f" {mbs['file']/mbs['lorv']:10.3f} {mbs['pipe']/mbs['lorv']:10.3f}")
print("\n* files of more than 10^6 bytes; MB = 10^6 bytes")
EOF
