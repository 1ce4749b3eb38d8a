// The restore of one segment: the chain's first block, the chunks cut, the window and the
// cap from the budget, the worker jobs submitted and waited for around the chain.
#include "parts.h"

#include <time.h>

#include <cstdlib>
#include <new>

namespace lorv::threaded {

// The settings of the blocks that the chain restores itself, on the thread that calls:
// blocks of up to limit entries, the store grown to a block larger than it as the
// in-order restore of any block size grows it; no progress (the run reports it).
restoresettings chainsettings(const restoresettings& call, uint64_t limit) {
    restoresettings s = call;
    s.limit = limit;
    s.grow = limit != 0;
    s.threads = 1;
    s.pool = nullptr;
    s.progress = nullptr;
    s.progressuser = nullptr;
    return s;
}

size_t roomfor(const restoresettings& set, size_t most, int ours) {
    const int share = set.freeshare ? set.freeshare(ours) : -1;
    if (share < 0) return most;
    // The free part of the workers asked for, rounded up. A single worker beside the
    // chain gains little where the machine is that busy and costs the chain its turns:
    // none then, the chain restoring alone as one thread does.
    const uint64_t n = (uint64_t(most) * uint64_t(share) + 1023) / 1024;
    return n < 2 ? 0 : n < most ? size_t(n) : most;
}

uint64_t nanosnow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

void lookagain(shared& sh) {
    const uint64_t now = nanosnow();
    if (!sh.chain.freeshare || now - sh.lookedat < sh.chain.lookevery) return;
    sh.lookedat = now;
    size_t active;
    {
        std::lock_guard<std::mutex> lock(sh.m);
        active = sh.active;
    }
    const size_t n = roomfor(sh.chain, sh.most, int(1 + active));
    std::lock_guard<std::mutex> lock(sh.m);
    sh.nworkers = n;
}

// The size in bytes of the chunks: a share of the segment, at least a few blocks; or
// the segment's share for every thread where that is less, at least a part of a block.
uint64_t chunkbytes(uint64_t span, int threads, uint64_t blockbytes) {
    const uint64_t share = span / uint64_t(threads);
    uint64_t blocks = blocksperchunk * blockbytes;
    if (share < blocks) blocks = share > blockbytes / splitblock ? share : blockbytes / splitblock;
    const uint64_t least = blocks > minchunk ? blocks : minchunk;
    uint64_t size = span / (chunksperthread * uint64_t(threads));
    if (size > maxchunk) size = maxchunk;
    return size < least ? least : size;
}

// Chunks of size bytes from bit at to stop, the first of first bytes.
void cutchunks(shared& sh, uint64_t at, uint64_t stop, uint64_t size, uint64_t first) {
    const uint64_t rest = stop - at > 8 * first ? stop - at - 8 * first : 0;
    const uint64_t n = 1 + (rest + 8 * size - 1) / (8 * size);
    sh.chunks = std::vector<chunk>(n);
    for (uint64_t i = 0; i < n; ++i) {
        sh.chunks[i].from = i == 0 ? at : at + 8 * (first + size * (i - 1));
        sh.chunks[i].to = i + 1 < n ? at + 8 * (first + size * i) : stop;
    }
    sh.untaken = n;
}

// The settings of the file's first block: its walk takes every thread free of other
// work (one walked beside the workers, those they leave).
restoresettings firstsettings(const restoresettings& set, crew* cr);


restoresettings firstsettings(const restoresettings& set, crew* cr) {
    restoresettings first = chainsettings(set, set.limit);
    const size_t room = roomfor(set, size_t(set.threads), 1);
    first.threads = room > 1 ? int(room) : 1;
    first.pool = room > 1 ? cr->pool : nullptr;
    return first;
}

failure walkfirst(expander& x, const restoresettings& set, crew* cr, runstate* rs, const progress& pr, uint64_t at) {
    if (!rs->walkahead) return ok;
    rs->walkahead = false;
    rs->first = false;
    if (failure f = walkhalf(x, firstsettings(set, cr), rs->decoded)) return f;
    report(pr, x, at);
    return ok;
}

// The segment from bit at, the chain and workers on it.
chainat runsegment(expander& x, const restoresettings& set, const segment& s, uint64_t at, runstate* rs,
                   const progress& pr, crew* cr) {
    const int threads = set.threads;
    const restoresettings alone = chainsettings(set, set.limit);
    openledger(cr, x, set, s);
    const restoresettings first = firstsettings(set, cr);
    if (rs->first && !rs->walkahead) {
        const uint64_t began = nanosnow();
        decodedblock d;
        chainat r = decodeat(x, first, s, at, rs->reach, &d);
        if (r.state != going) return r;
        const uint64_t beforereach = rs->reach;
        const uint64_t decodedtaken = atleast(beforereach, at / 8 + takenin(x.reader));
        const bool within = x.reader.eofcount == 0;
        r = afterblock(x, s, at, &rs->reach);
        rs->blockbytes = (r.at - at) / 8;
        rs->blocktext = d.entries - 1;
        // A large block with more of the file after it: its walk waits for the workers,
        // which restore the blocks after it meanwhile. Only one decoded within the bytes
        // held, so that a failure of its walk is judged on the same bytes as here.
        if (r.state == going && within && d.entries >= walkaheadleast) {
            rs->walkahead = true;
            rs->decoded = d;
            rs->decodedtaken = decodedtaken;
            // A running worker makes a step within about a block's time: the decode is
            // about a quarter of it.
            rs->blocktime = 4 * (nanosnow() - began);
            // The rest of the file is read only once the first block has decoded.
            if (rs->firstalone && !s.final) return {more, r.at, ok, none, 0};
            at = r.at;
        } else {
            // A failure judged on too few bytes (grow) leaves the block the first.
            if (failure f = walkhalf(x, first, d)) return failedat(x, s, at, beforereach, f);
            rs->first = false;
            rs->blocktime = nanosnow() - began;
            if (r.state != going) return r;
            at = r.at;
            report(pr, x, at);
            // The rest of the file is read only once the first block has restored.
            if (rs->firstalone && !s.final) return {more, at, ok, none, 0};
        }
    }
    const uint64_t stop = s.final ? 8 * s.n : s.n > s.guard ? 8 * (s.n - s.guard) : 0;
    if (at >= stop) {
        if (failure f = walkfirst(x, set, cr, rs, pr, at)) return {ended, at, f, none, rs->decodedtaken};
        return step(x, alone, s, at, &rs->reach);
    }

    shared* shp = new (std::nothrow) shared;
    if (!shp) {
        if (failure f = walkfirst(x, set, cr, rs, pr, at)) return {ended, at, f, none, rs->decodedtaken};
        return step(x, alone, s, at, &rs->reach);
    }
    shared& sh = *shp;
    sh.seg = s;
    sh.cr = cr;
    // The chain's own blocks too are walked with the pool's idle workers.
    sh.chain = alone;
    sh.chain.pool = cr->pool;
    sh.chain.growing = dropworkers;
    sh.chain.growinguser = &sh;
    sh.work = chainsettings(set, workerlimitof(set.limit, threads, set.memory));
    sh.work.pool = cr->pool;
    sh.work.diag = {};
    const uint64_t size = chunkbytes((stop - at) / 8, threads, rs->blockbytes);
    // The chain stands on a block's start: with the first chunk half a block short, the
    // others start halfway through blocks of the first one's size, and a chunk's blocks
    // do not end just before its end (the next block would be its run's too).
    const uint64_t half = rs->blockbytes / 2;
    cutchunks(sh, at, stop, size, size > half + minchunk ? size - half : size);
    // The chunks ahead of the chain whose restored bytes, at the first block's rate (and
    // twice that for safety), fit in the budget's share; each chunk stops restoring ahead
    // at its part of that share (the chain then restores the rest of it itself).
    const uint64_t waiting = thebudget(set.memory).waiting;
    const uint64_t rate = rs->blockbytes ? rs->blocktext / rs->blockbytes + 1 : 1;
    const uint64_t perchunk = 2 * rate * size;
    uint64_t window = waiting / perchunk;
    if (window < uint64_t(threads) + extrainflight) window = uint64_t(threads) + extrainflight;
    sh.window = size_t(window < sh.chunks.size() ? window : sh.chunks.size());
    // And a few chunks a thread at most: the chunks restored are then mostly those just
    // after the chain, whose bytes go out while the workers restore later ones (with all
    // of the file open to them, the lanes end together and the output waits for the end).
    if (sh.window > windowperthread * size_t(threads)) sh.window = windowperthread * size_t(threads);
    sh.cap = waiting / window;
    if (sh.cap < maxchunk) sh.cap = maxchunk;
    // No chunk needs more than the room and one byte: past it the chain fails anyway.
    if (!x.out.out && !x.out.grows && !set.checkonly && x.out.room - x.out.written < sh.cap - 1)
        sh.cap = x.out.room - x.out.written + 1;
    const uint64_t nchunks = sh.chunks.size();
    sh.most = size_t(uint64_t(threads) < nchunks ? uint64_t(threads) : nchunks);
    fitworkers(sh);
    sh.nworkers = roomfor(set, sh.most, 1);
    // Where other work leaves room for fewer workers than asked, a large block's walk is
    // not shared out either: the idle threads' processors are another's.
    if (sh.nworkers < sh.most) sh.chain.pool = sh.work.pool = nullptr;
    sh.lookedat = nanosnow();
    // A running worker makes a step within about a block's time: four times the first
    // block's (whose walk had every thread), and a few milliseconds at least.
    sh.stall = set.stall ? set.stall : 4 * rs->blocktime + stallleast;
    for (size_t i = 0; i < sh.most; ++i) {
        sh.freeslot[i] = int(sh.most - 1 - i);
        sh.fresh[i] = false;
    }
    sh.nfree = int(sh.most);
    submitworkers(sh);
    // The first block's walk beside the workers, with the pool's threads they leave.
    const failure walked = walkfirst(x, set, cr, rs, pr, at);
    const chainat r = walked ? chainat{ended, at, walked, none, rs->decodedtaken} : follow(sh, x, at, pr, &rs->reach);
    stopworkers(sh);
    delete shp;
    return r;
}

}  // namespace lorv::threaded
