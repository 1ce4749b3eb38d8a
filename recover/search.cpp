// The search over a damaged file.
//
// Where the search starts: the block read last may itself have been hit at its end. A
// hit that moves its end-of-block symbol can leave it readable and make the next block
// start at the wrong bit, anywhere after the last block's first bit. So the search starts
// at the bit after the last readable block's first bit, not where reading broke; a block
// found inside that last block shows that it was hit, and it is dropped. The last block
// of a run is therefore kept back until the search passes its end.
//
// A position is taken as the next start when a readable block starts there and is
// followed by the end of the file or by another readable block: a readable block at a
// chance position is rare, two in a row far rarer. A readable block that the search
// meets on the way there but whose follower cannot be read is kept as a piece of its
// own when that follower's prologue is well formed (its damage lies further on), or
// when it holds as many entries as the smallest blocks vusk writes: so an untouched
// block between two hit ones is not lost. One such block is held at a time; others met
// inside it are passed over.
//
// The selector lookup: along a run the lookup that the block before left is carried, as
// the restorer carries it. A run from the file's first bit starts with the lookup of a
// fresh restorer; a run from a position found by the search starts with every entry
// unknown, so that a block that would read an entry no block of its run wrote is not
// readable there: it would restore otherwise in its piece than in the file.
//
// Seals: an empty block with a seal's signature is a seal, not a data block. Each data
// block is restored as it is read and its text checked against a good seal right after
// it: one that agrees is checked (and its end is right), one that disagrees is damaged,
// never part of a run, and no start of one. A run keeps the seals after its data blocks
// (so a piece of a sealed file is a sealed file) but does not open with a seal, whose
// data block is not in it; a summed seal gives the restored offset of its run.
#include "search.h"

#include <cstring>


namespace {

// Entries of the smallest blocks vusk writes (-K1), its last block aside.
constexpr uint64_t lonemin = 1000;

// The bytes the window holds past a position that the filter of positions trusts.
constexpr uint64_t filtermargin = VUSK_NEXT_START_MARGIN;
// The bytes first asked for a try; doubled while the block runs past them.
constexpr uint64_t firsttry = 64 << 10;

struct search {
    inputwindow& w;
    vusk_scanner* s;
    const recoversink& out;
    recoverresult res;
    uint32_t fresh[VUSK_LOOKUP_ENTRIES];    // a fresh restorer's lookup
    uint32_t unknown[VUSK_LOOKUP_ENTRIES];  // every entry unknown
    uint32_t carried[VUSK_LOOKUP_ENTRIES];  // the lookup along the run being read
    uint32_t after[VUSK_LOOKUP_ENTRIES];    // the lookup after a block found by the search
    // The run being read: its blocks before last, and last, held back.
    bool open;
    piecerun run;
    bool haslast;
    foundblock last;
    uint32_t lastsel[VUSK_LOOKUP_ENTRIES];  // the lookup before last
    uint64_t lastskip = UINT64_MAX;  // bit of the last block reported skipped
    bool probed = false;             // the file was searched ahead for a seal
};

// Bytes after a piece searched for a seal when none has been met yet: more than the
// bits of the largest blocks vusk writes by default, few enough for a chance signature
// to be out of the question (2^-40 a bit).
constexpr uint64_t probebytes = 4 << 20;

// Bytes a seal takes at most, for the window to hold after its first bit.
constexpr uint64_t sealbytes = 128;

uint64_t nbits(const search& t) { return 8 * t.w.size; }

// One block tried at bit p with the lookup sel: the window grown while the block runs
// past its bytes. windowfull when its bits alone would take more than the window may
// hold (the block is then too large), windowreadfailed on a read error.
windowstatus tryat(search& t, uint64_t p, const uint32_t* sel, vusk_block_scan& b) {
    b = vusk_block_scan{};
    for (uint64_t want = firsttry;; want *= 2) {
        if (p >= nbits(t)) return windowok;
        const windowstatus st = needbytes(t.w, p / 8, want);
        if (st == windowreadfailed) return st;
        if (st == windowfull) {
            b = vusk_block_scan{};
            b.outcome = VUSK_SCAN_TOO_LARGE;
            b.prologue = true;
            return st;
        }
        const uint64_t at = p - 8 * t.w.base;
        vusk_scan_block(t.s, t.w.buf, t.w.len, at, sel, &b);
        if (!b.reached_end || atend(t.w)) break;
    }
    b.end += 8 * t.w.base;
    b.taken += t.w.base;
    return windowok;
}

bool ends(const search& t, const vusk_block_scan& b) { return atend(t.w) && b.taken >= t.w.size; }

// What the seal at bit at says (VUSK_SEAL_NONE where it cannot be read).
int sealat(search& t, uint64_t at, vusk_seal& f) {
    f = vusk_seal{};
    if (at >= nbits(t) || needbytes(t.w, at / 8, sealbytes) != windowok || at / 8 < t.w.base) return VUSK_SEAL_NONE;
    const int st = vusk_read_seal(t.w.buf, t.w.len, at - 8 * t.w.base, &f);
    if (st == VUSK_SEAL_GOOD) t.res.sealed = true;
    return st;
}

// The readable block b at bit p as found: a seal when it is empty and has the signature
// (good says whether it is a good one, with its fields in f).
foundblock found(search& t, uint64_t p, const vusk_block_scan& b, bool& good, vusk_seal& f) {
    const int st = b.entries == 1 ? sealat(t, p, f) : VUSK_SEAL_NONE;
    good = st == VUSK_SEAL_GOOD;
    return {p, b.end, b.entries, st != VUSK_SEAL_NONE, b.hashed != 0, false, b.length, b.hash};
}

bool sealsignedat(search& t, uint64_t at) {
    vusk_seal f;
    return sealat(t, at, f) != VUSK_SEAL_NONE;
}

// The data block b at bit p, read with the lookup sel, with its text hashed. The scanner
// restores and hashes texts only once the file has shown a good seal (a file without
// seals has nothing to check them against), so the block before the first seal met is
// read again; b stays as it was where that read fails.
void withhash(search& t, uint64_t p, const uint32_t* sel, vusk_block_scan& b) {
    if (b.hashed) return;
    vusk_scanner_hash_text(t.s, 1);
    vusk_block_scan again;
    if (tryat(t, p, sel, again) == windowok && again.outcome == VUSK_SCAN_READABLE && again.hashed) b = again;
}

// Whether the data block b at bit p, read with the lookup sel, is followed by a good
// seal that disagrees with it.
bool sealdisagrees(search& t, uint64_t p, const uint32_t* sel, vusk_block_scan& b) {
    if (b.entries == 1 && sealsignedat(t, p)) return false;
    vusk_seal f;
    if (sealat(t, b.end, f) != VUSK_SEAL_GOOD) return false;
    withhash(t, p, sel, b);
    return b.hashed && (f.length != b.length || f.hash != b.hash);
}

void skip(search& t, skipreason why, uint64_t at, const vusk_block_scan& b) {
    if (at == t.lastskip) return;
    t.lastskip = at;
    t.out.skipped(t.out.ctx, why, at, b.end, b.entries);
}

// A try that found a block that might be real but could not read it: one that a run
// leads to, or one counted to its end that no store could be had for. (A chance
// position that counts past the limit is passed over without a word.)
void noteskip(search& t, uint64_t at, const vusk_block_scan& b, windowstatus st, bool inrun) {
    if (b.outcome == VUSK_SCAN_NO_STORE) skip(t, nomemory, at, b);
    else if (b.outcome == VUSK_SCAN_TOO_LARGE && inrun) skip(t, st == windowfull ? overwindow : overlimit, at, b);
}

// Whether a good seal starts within probebytes after bit from: the file is sealed though
// the damage took the seals met so far.
void probe(search& t, uint64_t from) {
    t.probed = true;
    const uint64_t to = from + 8 * probebytes < nbits(t) ? from + 8 * probebytes : nbits(t);
    for (uint64_t q = from; q < to && !t.res.sealed;) {
        if (needbytes(t.w, q / 8, firsttry) != windowok || q / 8 < t.w.base) return;
        const uint64_t base = 8 * t.w.base;
        // Signatures within the bytes held, each with the bytes of a seal after it.
        const uint64_t held = atend(t.w) ? t.w.len : t.w.len - sealbytes;
        const uint64_t stop = base + 8 * held < to ? base + 8 * held : to;
        const uint64_t at = vusk_next_seal(t.w.buf, t.w.len, q - base);
        if (base + at < stop) {
            vusk_seal f;
            sealat(t, base + at, f);
            q = base + at + 1;
        } else {
            q = stop;
        }
    }
}

bool emit(search& t, piecerun r) {
    if (!t.res.sealed && !t.probed) probe(t, r.to);
    r.sealed = t.res.sealed;
    if (!t.out.piece(t.out.ctx, r)) {
        t.res.stopped = true;
        return false;
    }
    ++t.res.pieces;
    t.res.lastend = r.to;
    return true;
}

// The run's last block joins the blocks before it; a seal before its first data block
// is dropped.
void takelast(search& t) {
    if (!t.haslast) return;
    t.haslast = false;
    if (t.last.seal) {
        if (t.run.blocks > 0) t.run.to = t.last.end;
        return;
    }
    if (t.run.blocks == 0) t.run.from = t.last.start;
    ++t.run.blocks;
    t.run.entries += t.last.entries;
    if (t.last.entries > t.run.largest) t.run.largest = t.last.entries;
    t.run.checked += t.last.checked;
    t.run.bytes += t.last.entries - 1;
    t.run.to = t.last.end;
    t.run.last = t.last;
}

// The run read so far goes out, its last block with it when keep says so.
bool closerun(search& t, bool keep) {
    if (keep) takelast(t);
    t.haslast = false;
    const bool some = t.open && t.run.blocks > 0;
    t.open = false;
    return !some || emit(t, t.run);
}

void openrun(search& t) {
    t.open = true;
    t.run = piecerun{};
    t.haslast = false;
}

// A lone block as a piece of its own.
piecerun lonerun(const foundblock& b) {
    piecerun r{};
    r.from = b.start;
    r.to = b.end;
    r.blocks = 1;
    r.entries = r.largest = b.entries;
    r.bytes = b.entries - 1;
    r.last = b;
    return r;
}

// The next position at or after c that the filter passes, nbits when none; UINT64_MAX
// on a read error.
uint64_t nextcandidate(search& t, uint64_t c) {
    for (;;) {
        if (c >= nbits(t)) return nbits(t);
        if (needbytes(t.w, c / 8, 2 * filtermargin) == windowreadfailed) return UINT64_MAX;
        if (c >= nbits(t)) return nbits(t);
        const uint64_t base = 8 * t.w.base;
        const uint64_t p = vusk_next_start(t.w.buf, t.w.len, c - base);
        if (p < 8 * t.w.len) {
            if (atend(t.w) || t.w.len - p / 8 >= filtermargin) return base + p;
            c = base + p;  // too near the window's end to be judged: again with more bytes after it
            continue;
        }
        if (atend(t.w)) return nbits(t);
        const uint64_t next = base + 8 * (t.w.len - filtermargin);
        c = next > c ? next : c + 1;
    }
}

// Searches from bit from for the next start; pieces met on the way go out. The next
// start, nbits when none, UINT64_MAX when the search stops (read error or sink).
uint64_t searchfrom(search& t, uint64_t from) {
    bool haslone = false;
    foundblock lone{};
    uint64_t q = from;
    for (;; ++q) {
        q = nextcandidate(t, q);
        if (q == UINT64_MAX) {
            t.res.failure = vusk_result_text(VUSK_E_READ);
            return UINT64_MAX;
        }
        // Passed the end of the run's last block: it is kept, and a block held that
        // starts inside it goes.
        if (t.haslast && q >= t.last.end) {
            if (haslone && lone.start < t.last.end) haslone = false;
            if (!closerun(t, true)) return UINT64_MAX;
        }
        if (haslone && q >= lone.end) {
            haslone = false;
            if (!emit(t, lonerun(lone))) return UINT64_MAX;
        }
        if (q >= nbits(t)) break;
        vusk_block_scan b, next;
        const windowstatus st = tryat(t, q, t.unknown, b);
        if (st == windowreadfailed) {
            t.res.failure = vusk_result_text(VUSK_E_READ);
            return UINT64_MAX;
        }
        if (b.outcome != VUSK_SCAN_READABLE) {
            noteskip(t, q, b, st, false);
            continue;
        }
        if (sealdisagrees(t, q, t.unknown, b)) continue;
        if (ends(t, b)) break;
        memcpy(t.after, vusk_scanner_lookup(t.s), sizeof t.after);
        if (tryat(t, b.end, t.after, next) == windowreadfailed) {
            t.res.failure = vusk_result_text(VUSK_E_READ);
            return UINT64_MAX;
        }
        if (next.outcome == VUSK_SCAN_READABLE) break;
        if (!haslone && (next.prologue || b.entries >= lonemin) && !(b.entries == 1 && sealsignedat(t, q))) {
            haslone = true;
            lone = {q, b.end, b.entries, false, false, false, b.length, b.hash};
        }
    }
    if (q > nbits(t)) q = nbits(t);
    // A start inside the run's last block shows that it was hit.
    if (t.haslast || t.open)
        if (!closerun(t, !(t.haslast && q < t.last.end))) return UINT64_MAX;
    if (haslone && lone.end <= q)
        if (!emit(t, lonerun(lone))) return UINT64_MAX;
    return q;
}

}  // namespace

recoverresult recoverblocks(inputwindow& w, vusk_scanner* s, const recoversink& out) {
    search* tp = new search{w, s, out, {}, {}, {}, {}, {}, false, {}, false, {}, {}};
    search& t = *tp;
    vusk_scanner_hash_text(s, 0);
    vusk_lookup_fresh(t.fresh);
    vusk_lookup_unknown(t.unknown);
    memcpy(t.carried, t.fresh, sizeof t.carried);
    openrun(t);
    t.run.offsetknown = true;  // the run from bit 0 starts at the first restored byte
    bool fromstart = true;  // the run being read starts at bit 0
    uint64_t p = 0;
    for (;;) {
        vusk_block_scan b;
        const windowstatus st = tryat(t, p, t.carried, b);
        if (st == windowreadfailed) {
            t.res.failure = vusk_result_text(VUSK_E_READ);
            break;
        }
        if (b.outcome == VUSK_SCAN_READABLE) {
            bool good;
            vusk_seal f;
            const foundblock here = found(t, p, b, good, f);
            if (good && t.haslast && !t.last.seal && !t.last.hashed && t.last.end == p) {
                // The first good seal: the block before it is read again for its hash (a
                // seal leaves the lookup as it found it, so what is carried stays right).
                vusk_block_scan lb{};
                withhash(t, t.last.start, t.lastsel, lb);
                if (lb.hashed && lb.end == p) {
                    t.last.hashed = true;
                    t.last.length = lb.length;
                    t.last.hash = lb.hash;
                }
            }
            if (good && t.haslast && !t.last.seal && t.last.hashed && t.last.end == p) {
                if (f.length != t.last.length || f.hash != t.last.hash) {
                    // The data block before is damaged: its run ends before it, and a new
                    // one opens after its seal, with the lookup unknown.
                    const foundblock hit = t.last;
                    fromstart = false;
                    if (!closerun(t, false)) break;
                    t.out.skipped(t.out.ctx, sealwrong, hit.start, hit.end, hit.entries);
                    openrun(t);
                    memcpy(t.carried, t.unknown, sizeof t.carried);
                    p = b.end;
                    if (ends(t, b)) break;
                    continue;
                }
                t.last.checked = true;
                // A summed seal: the restored bytes to its block's end, so the run's offset.
                const uint64_t upto = t.run.bytes + t.last.length;
                if (f.kind != VUSK_SEAL_PLAIN && f.end >= upto) {
                    t.run.offsetknown = true;
                    t.run.offset = f.end - upto;
                }
            }
            takelast(t);
            t.haslast = true;
            t.last = here;
            memcpy(t.lastsel, t.carried, sizeof t.lastsel);
            memcpy(t.carried, vusk_scanner_lookup(s), sizeof t.carried);
            if (ends(t, b)) {
                if (fromstart) {
                    takelast(t);
                    t.res.intact = true;
                    t.res.blocks = t.run.blocks;
                    t.res.largest = t.run.largest;
                    t.res.checked = t.run.checked;
                } else {
                    closerun(t, true);
                }
                t.res.endsfile = true;
                break;
            }
            p = b.end;
            continue;
        }
        noteskip(t, p, b, st, true);
        fromstart = false;
        const uint64_t q = searchfrom(t, t.haslast ? t.last.start + 1 : p + 1);
        if (q == UINT64_MAX || q >= nbits(t)) break;
        openrun(t);
        memcpy(t.carried, t.unknown, sizeof t.carried);
        p = q;
    }
    t.res.nbits = nbits(t);
    const recoverresult r = t.res;
    delete tp;
    return r;
}
