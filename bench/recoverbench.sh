#!/usr/bin/env bash
# What vuskrecover gets back out of damaged files. The corpus (each large file, and each
# folder joined into one file) is compressed with vusk at 200000, 900000 and 4000000
# entries; vusk -s2 gives every block's bits, so the original block starts are known.
# Each compressed file is damaged in every kind of the test table at random places (a
# fixed seed): a bit flipped, a header byte hit, a 4096-byte sector zeroed, bytes cut,
# bytes inserted, the file cut short, two damaged stretches, damage in the first block,
# in the last block. vuskrecover writes the pieces, lorv restores each, and for every
# damaged file: each piece must start at an original block's first bit (else a false
# start) and each block the damage did not touch must come back byte for byte (else
# lost). Hit blocks that came back (read as well formed) are counted by kind, and how
# many of them hold their own bytes.
#
#   bench/recoverbench.sh [-n damaged files per kind and file] [-j jobs] [corpus folder]
# Environment: LORV, VUSKBIN, RECOVER (binaries; default build/), BENCHDIR (default /dev/shm).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
per=7
jobs=8
while [ $# -gt 0 ]; do
    case "$1" in
    -n) per="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    *) break ;;
    esac
done
corpus="${1:-$root/../shared/corpus}"
lorv="${LORV:-$root/build/lorv/lorv}"
vusk="${VUSKBIN:-$root/build/vusk/vusk}"
# VUSK holds default switches for vusk: none here, so that the figures are of the switches given.
unset VUSK
recover="${RECOVER:-$root/build/recover/vuskrecover}"
for b in "$lorv" "$vusk" "$recover"; do [ -x "$b" ] || { echo "missing $b (bash scripts/build.sh)" >&2; exit 1; }; done
work="$(mktemp -d "${BENCHDIR:-/dev/shm}/recoverbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$lorv" "$vusk" "$recover" "$work" "$per" "$jobs" "$corpus" <<'EOF'
import multiprocessing, os, random, re, subprocess, sys
lorv, vusk, recover, work, per, jobs, corpus = sys.argv[1:8]
per, jobs = int(per), int(jobs)

# The texts: every file of 1 MB or more, and each folder's files joined.
texts = []
for d in sorted(os.listdir(corpus)):
    p = os.path.join(corpus, d)
    if not os.path.isdir(p): continue
    names = sorted(n for n in os.listdir(p) if not n.endswith('.md'))
    joined = b''
    for n in names:
        with open(os.path.join(p, n), 'rb') as h: t = h.read()
        joined += t
        if len(t) >= 1000000: texts.append((d + '/' + n, t))
    texts.append(('whole ' + d, joined))
sizes = [('-K200', 200000), ('-K900', 900000), ('-M4', 4000000)]
kinds = ['bit flipped', 'header byte', 'zeroed sector', 'bytes cut', 'bytes inserted', 'cut short',
         'two stretches', 'first block', 'last block']

def makebase(i, name, text, sw):
    d = os.path.join(work, 'base%d%s' % (i, sw))
    os.makedirs(d)
    with open(os.path.join(d, 't'), 'wb') as h: h.write(text)
    out = subprocess.run([vusk, '-s2', sw, 't'], cwd=d, capture_output=True, text=True, check=True).stdout
    starts, blocktexts, at = [0], [], 0
    for m in re.finditer(r'block \d+: (\d+) bytes, .*bits: (\d+) prologue, (\d+) selectors, (\d+) symbols', out):
        n = int(m.group(1)); blocktexts.append((at, n)); at += n
        starts.append(starts[-1] + int(m.group(2)) + int(m.group(3)) + int(m.group(4)))
    with open(os.path.join(d, 't.vusk'), 'rb') as h: good = h.read()
    assert at == len(text) and (starts[-1] + 7) // 8 == len(good), name
    os.remove(os.path.join(d, 't'))
    return dict(name=name, sw=sw, dir=d, good=os.path.join(d, 't.vusk'), starts=starts, blocks=blocktexts, nbytes=len(good))

# One damage: (kind, at, n) on positions of the original file (flip: a bit; else bytes).
def damages(base, kind, rng):
    s, nb, size = base['starts'], len(base['starts']) - 1, base['nbytes']
    bit = lambda i: s[i] + 8 + rng.randrange(s[i + 1] - s[i] - 8)
    inner = lambda: rng.randrange(1, size - 1)
    if kind == 'bit flipped': return [('flip', bit(rng.randrange(nb)), 0)]
    if kind == 'header byte': return [('flip', s[rng.randrange(nb)] + rng.randrange(8), 0)]
    if kind == 'zeroed sector': return [('zero', inner(), 4096)]
    if kind == 'bytes cut': return [('cut', inner(), rng.randint(1, 16))]
    if kind == 'bytes inserted': return [('insert', inner(), rng.randint(1, 16))]
    if kind == 'cut short': return [('short', inner(), 0)]
    if kind == 'first block': return [('flip', bit(0), 0)]
    if kind == 'last block': return [('flip', bit(nb - 1), 0)]
    a, b = sorted(rng.sample(range(nb), 2)) if nb > 1 else (0, 0)
    return [('flip', bit(a), 0), (rng.choice(['cut', 'zero', 'insert']), bit(b) // 8, rng.randint(1, 64))]

def apply(data, cs, rng):
    data = bytearray(data)
    for k, at, n in sorted(cs, key=lambda c: c[1] // 8 if c[0] == 'flip' else c[1], reverse=True):
        if k == 'flip': data[at // 8] ^= 0x80 >> (at % 8)
        elif k == 'zero': data[at:at + n] = bytes(len(data[at:at + n]))
        elif k == 'cut': del data[at:at + n]
        elif k == 'insert': data[at:at] = bytes(rng.randrange(256) for _ in range(n))
        else: del data[at:]
    return bytes(data)

def touches(c, lo, hi):
    k, at, n = c
    if k == 'flip': return lo <= at < hi
    if k in ('zero', 'cut'): return 8 * at < hi and 8 * (at + n) > lo
    if k == 'insert': return lo < 8 * at < hi
    return 8 * at < hi

def moved(cs, b):
    return b + sum(8 * n for k, at, n in cs if k == 'insert' and 8 * at <= b) - \
               sum(8 * n for k, at, n in cs if k == 'cut' and 8 * (at + n) <= b)

def onecase(job):
    base, kind, seed, text = job
    rng = random.Random(seed)
    cs = damages(base, kind, rng)
    d = os.path.join(work, 'case%d' % seed); os.makedirs(d)
    with open(base['good'], 'rb') as h: good = h.read()
    data = apply(good, cs, rng)
    with open(os.path.join(d, 'd.vusk'), 'wb') as h: h.write(data)
    r = subprocess.run([recover, 'd.vusk'], cwd=d, capture_output=True, text=True)
    s, nb = base['starts'], len(base['starts']) - 1
    hit = [any(touches(c, s[i], s[i + 1]) for c in cs) for i in range(nb)]
    pieces = [(m.group(2), int(m.group(3)), int(m.group(5))) for m in
              re.finditer(r': piece (\d+) (\S+): bits (\d+)-(\d+), (\d+) blocks?', r.stdout)]
    if r.stdout.startswith('d.vusk: intact: '): pieces = [('d.vusk', 0, nb)]
    res = dict(kind=kind, blocks=nb, hit=sum(hit), untouched=nb - sum(hit), lost=0, false=0, back=0, exact=0,
               status=r.returncode)
    cover = [False] * nb
    cuts = [c for c in cs if c[0] == 'cut']
    for name, frm, n in pieces:
        first = [i for i in range(nb) if moved(cs, s[i]) == frm and not any(touches(c, s[i], s[i] + 1) for c in cuts)]
        if not first or first[0] + n > nb: res['false'] += 1; continue
        i0 = first[0]
        subprocess.run([lorv, '-s0', base['sw'], name], cwd=d, check=False)
        with open(os.path.join(d, name[:-5]), 'rb') as h: got = h.read()
        want = [text[a:a + l] for a, l in base['blocks'][i0:i0 + n]]
        exact = [False] * n
        if len(got) == sum(map(len, want)):
            at = 0
            for j, w in enumerate(want): exact[j] = got[at:at + len(w)] == w; at += len(w)
        else:
            at = 0
            for j in range(n):
                if hit[i0 + j]: break
                exact[j] = got[at:at + len(want[j])] == want[j]; at += len(want[j])
            at = len(got)
            for j in reversed(range(n)):
                if hit[i0 + j] or at < len(want[j]): break
                at -= len(want[j]); exact[j] = got[at:at + len(want[j])] == want[j]
        for j in range(n):
            cover[i0 + j] = True
            if hit[i0 + j]: res['back'] += 1; res['exact'] += exact[j]
            elif not exact[j]: res['lost'] += 1
    res['lost'] += sum(1 for i in range(nb) if not hit[i] and not cover[i])
    subprocess.run(['rm', '-rf', d])
    return res

if __name__ == '__main__':
    bases = []
    with multiprocessing.Pool(jobs) as pool:
        bases = pool.starmap(makebase, [(i, n, t, sw) for i, (n, t) in enumerate(texts) for sw, _ in sizes])
    bases = [b for b in bases if len(b['starts']) > 2]  # damage needs two blocks or more
    text_of = {n: t for n, t in texts}
    rng = random.Random(20261218)
    jobsl, seed = [], 0
    for b in bases:
        for kind in kinds:
            for _ in range(per):
                seed += 1; jobsl.append((b, kind, seed, text_of[b['name']]))
    with multiprocessing.Pool(jobs) as pool:
        results = pool.map(onecase, jobsl, chunksize=1)
    print('%d files at %s, %d damaged files' % (len(bases), ', '.join(sw for sw, _ in sizes), len(results)))
    print('%-15s %6s %7s %6s %10s %5s %6s %10s %6s' % ('damage', 'files', 'blocks', 'hit', 'untouched', 'lost',
                                                        'false', 'hit back', 'exact'))
    tot = dict(files=0, blocks=0, hit=0, untouched=0, lost=0, false=0, back=0, exact=0)
    for kind in kinds + ['all']:
        rs = [x for x in results if x['kind'] == kind] if kind != 'all' else results
        t = {k: sum(x[k] for x in rs) for k in ('blocks', 'hit', 'untouched', 'lost', 'false', 'back', 'exact')}
        print('%-15s %6d %7d %6d %10d %5d %6d %10d %6d' % (kind, len(rs), t['blocks'], t['hit'], t['untouched'],
                                                            t['lost'], t['false'], t['back'], t['exact']))
    print('statuses: ' + ', '.join('%d: %d' % (s, sum(1 for x in results if x['status'] == s))
                                    for s in sorted(set(x['status'] for x in results))))
EOF
