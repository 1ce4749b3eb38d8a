#!/usr/bin/env bash
# How often a damaged file restores "successfully" with wrong bytes. Pieces of the
# corpus files (up to 100000 bytes each) are compressed with vusk at 20000-, 100000- and
# 200000-entry blocks; each compressed file is damaged in several ways at random places
# (a fixed seed): one bit flipped, bytes cut out, random bytes inserted, the file cut
# short. lorv restores every damaged file with the block size it was made with, and
# each outcome is counted by damage kind: failed (a failure text, the right answer),
# exact (exit 0 and the original bytes, e.g. a flip in the padding bits), or silent
# (exit 0 and wrong bytes: what must never happen).
#
#   bench/damagebench.sh [-n variants per file and kind] [file or folder ...]
# Environment: LORV, VUSKBIN (binaries; default build/), BENCHDIR (default /dev/shm),
# DAMAGEKEEP (a folder: each silent case is copied there with its original).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
per=4
if [ "${1:-}" = "-n" ]; then per="$2"; shift 2; fi
[ $# -gt 0 ] || set -- "$root/../shared/corpus"
lorv="${LORV:-$root/build/lorv/lorv}"
vusk="${VUSKBIN:-$root/build/vusk/vusk}"
# VUSK holds default switches for vusk: none here, so that the figures are of the switches given.
unset VUSK
for b in "$lorv" "$vusk"; do [ -x "$b" ] || { echo "missing $b (bash scripts/build.sh)" >&2; exit 1; }; done
work="$(mktemp -d "${BENCHDIR:-/dev/shm}/damagebench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$lorv" "$vusk" "$work" "$per" "$@" <<'EOF'
import os, random, subprocess, sys
lorv, vusk, work, per = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
files = []
for a in sys.argv[5:]:
    if os.path.isdir(a):
        for d, _, names in os.walk(a):
            files += [os.path.join(d, n) for n in names if not n.endswith('.md')]
    else:
        files.append(a)
files.sort()
rng = random.Random(20261218)
kinds = ['bit flip', 'bytes cut', 'bytes inserted', 'cut short']
sizes = ['-K20', '-K100', '-K200']
counts = {k: [0, 0, 0] for k in kinds}  # failed, exact, silent

def damage(kind, data):
    n = len(data)
    if kind == 'bit flip':
        i = rng.randrange(n * 8)
        b = bytearray(data); b[i // 8] ^= 0x80 >> (i % 8); return bytes(b)
    if kind == 'bytes cut':
        i = rng.randrange(n); k = rng.randint(1, 8); return data[:i] + data[i + k:]
    if kind == 'bytes inserted':
        i = rng.randrange(n + 1); return data[:i] + bytes(rng.randrange(256) for _ in range(rng.randint(1, 8))) + data[i:]
    return data[:rng.randrange(1, n)]

for f in files:
    with open(f, 'rb') as h: text = h.read()
    if len(text) > 100000:
        at = rng.randrange(len(text) - 100000); text = text[at:at + 100000]
    if not text: continue
    src = os.path.join(work, 't')
    with open(src, 'wb') as h: h.write(text)
    for size in sizes:
        subprocess.run([vusk, '-s0', size, src], check=True)
        with open(src + '.vusk', 'rb') as h: good = h.read()
        for kind in kinds:
            for _ in range(per):
                d = os.path.join(work, 'd.vusk')
                with open(d, 'wb') as h: h.write(damage(kind, good))
                r = subprocess.run([lorv, '-s0', size, d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if r.returncode != 0: counts[kind][0] += 1; continue
                with open(os.path.join(work, 'd'), 'rb') as h: out = h.read()
                counts[kind][1 if out == text else 2] += 1
                if out != text and os.environ.get("DAMAGEKEEP"):
                    keep = os.path.join(os.environ["DAMAGEKEEP"], f"silent{sum(counts[kind])}-{kind[:3]}{size}")
                    os.makedirs(keep, exist_ok=True)
                    subprocess.run(["cp", d, src, keep])
        os.remove(src + '.vusk')

print(f"{'damage':16} {'files':>6} {'failed':>7} {'exact':>6} {'silent':>7}")
tot = [0, 0, 0]
for k in kinds:
    c = counts[k]; tot = [a + b for a, b in zip(tot, c)]
    print(f"{k:16} {sum(c):6} {c[0]:7} {c[1]:6} {c[2]:7}")
print(f"{'all':16} {sum(tot):6} {tot[0]:7} {tot[1]:6} {tot[2]:7}")
EOF
