// The chain: the in-order restore of a segment from the file's true chain of blocks,
// taking the runs of the chunks where it meets their first blocks and restoring every
// other block itself, with the progress it reports.
#include "parts.h"

#include <chrono>
#include <cstdlib>

#include "decode.h"
#include "scan.h"

namespace lorv::threaded {

// The chain has left chunk c: its bytes go, and a worker still on it stops.
void pass(shared& sh, size_t c) {
    chunk& k = sh.chunks[c];
    k.passed.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(sh.m);
    if (k.done) {
        for (int i = 0; i < k.nruns; ++i) {
            sparelocked(sh, k.runs[i].bytes, k.runs[i].room);
            k.runs[i].bytes = nullptr;
        }
    } else {
        k.cancelled = true;
    }
    sh.head = c + 1;
    sh.cv.notify_all();
}

// The chain has left the chunks before c: their bytes go, and the window moves on.
void passto(shared& sh, size_t* c, uint64_t at) {
    const size_t was = *c;
    while (*c < sh.chunks.size() && at >= sh.chunks[*c].to) pass(sh, (*c)++);
    if (*c != was) {
        lookagain(sh);
        submitworkers(sh);
    }
}

// The chain's own step: the block at bit at, restored by x in order. *reach: bytes of the
// segment that the in-order reader has taken in so far; the reader of one block starts
// afresh at its first byte, and the in-order reader may have taken in bytes past the
// block before (a refill near its end), which count among those taken in where this one
// fails.
chainat failedat(const expander& x, const segment& s, uint64_t at, uint64_t reach, failure f) {
    // Judged on zero bytes served past the segment's end: again with the file's own.
    if (!s.final && x.reader.eofcount > 0) return {grow, at, ok, none, 0};
    return {ended, at, f, none, atleast(reach, at / 8 + takenin(x.reader))};
}

chainat decodeat(expander& x, const restoresettings& set, const segment& s, uint64_t at, uint64_t reach,
                 decodedblock* d) {
    // Near the end of a segment the file goes on after: more of it first.
    if (!s.final && at / 8 + s.guard > s.n) return {more, at, ok, none, 0};
    seekreader(x.reader, s, at);
    if (failure f = decodehalf(x, set, d)) return failedat(x, s, at, reach, f);
    return {going, at, ok, none, 0};
}

chainat afterblock(expander& x, const segment& s, uint64_t at, uint64_t* reach) {
    *reach = atleast(*reach, at / 8 + takenin(x.reader));
    const uint64_t end = at - at % 8 + consumed(x.reader);
    if (!s.final && !morebyteshere(x.reader)) return {more, end, ok, atleast(*reach, at / 8 + x.reader.narrow), 0};
    if (!morebytes(x.reader)) return {ended, end, x.reader.fail, none, *reach};
    return {going, end, ok, none, 0};
}

chainat step(expander& x, const restoresettings& set, const segment& s, uint64_t at, uint64_t* reach) {
    decodedblock d;
    const chainat r = decodeat(x, set, s, at, *reach, &d);
    if (r.state != going) return r;
    if (failure f = walkhalf(x, set, d)) return failedat(x, s, at, *reach, f);
    return afterblock(x, s, at, reach);
}

void report(const progress& pr, const expander& x, uint64_t at) {
    if (pr.fn) pr.fn(pr.user, pr.base + (at + 7) / 8, x.restored);
}

// Waits until ready() holds, as long as chunk k's worker makes steps: false where it
// has made none for sh.stall (its thread is not running, as on a machine busy with
// other work), and the worker is then stopped, the chain restoring the chunk's blocks
// itself rather than waiting for a thread that may not run for a long while.
template <class condition>
bool waitfor(shared& sh, chunk& k, std::unique_lock<std::mutex>& lock, condition ready) {
    uint64_t seen = k.steps.load(std::memory_order_relaxed);
    uint64_t since = nanosnow();
    while (!ready()) {
        // Rather than wait, the chain takes a job of the walks that the workers share out
        // (never a worker job: the chain is to go on as soon as the run is there).
        bool helped = false;
        if (sh.chain.pool) {
            lock.unlock();
            helped = vuskpool::helpone(sh.chain.pool, &sh.jobs);
            lock.lock();
        }
        if (!helped) sh.cv.wait_for(lock, std::chrono::nanoseconds(sh.stall), ready);
        if (ready()) break;
        const uint64_t now = k.steps.load(std::memory_order_relaxed), at = nanosnow();
        if (now != seen) {
            seen = now;
            since = at;
        } else if (at - since >= sh.stall) {
            k.passed.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

// The run of chunk k that starts at bit at, once closed; null when none will (the chain
// restores the block there itself).
run* runat(shared& sh, chunk& k, uint64_t at) {
    std::unique_lock<std::mutex> lock(sh.m);
    // Not taken by a job: the chain's own, not waited for.
    if (!k.taken) {
        k.taken = true;
        --sh.untaken;
        k.done = true;
        return nullptr;
    }
    for (int i = 0;; ++i) {
        // A run closed, the run being restored known, the search past at, or the chunk done.
        if (!waitfor(sh, k, lock, [&] { return k.done || k.nruns > i || k.open != none || k.searched > at; }))
            return nullptr;
        if (i < k.nruns) {
            if (k.runs[i].first == at) return &k.runs[i];
            if (k.runs[i].first > at) return nullptr;
            continue;
        }
        if (k.done || k.open != at) return nullptr;
        if (!waitfor(sh, k, lock, [&] { return k.nruns > i; })) return nullptr;
        return &k.runs[i];
    }
}

// The chain from bit at of the segment, taking the chunks' runs where it meets their
// first blocks.
chainat follow(shared& sh, expander& x, uint64_t at, const progress& pr, uint64_t* reach) {
    size_t c = 0;
    for (;;) {
        passto(sh, &c, at);
        if (c < sh.chunks.size() && !sh.chunks[c].passed.load(std::memory_order_relaxed)) {
            chunk& k = sh.chunks[c];
            if (run* r = runat(sh, k, at)) {
                // A run's bytes after the chain's, as its blocks would have written them.
                const bool written = sh.chain.checkonly || putbytes(x.out, r->bytes, r->out);
                // Taken: its bytes go now (the worker frees a run's bytes only after the
                // chain has passed its chunk).
                spare(sh, r->bytes, r->room);
                r->bytes = nullptr;
                if (!written) return {ended, at, x.out.fail, none, (at + 7) / 8};
                x.restored += r->text;
                for (int i = 0; i < vuskformat::seltablesize; ++i)
                    if (r->seltable[i] != unknownselector) x.seltable[i] = r->seltable[i];
                at = r->end;
                *reach = atleast(*reach, r->reach);
                report(pr, x, at);
                if (r->endsfile) return {ended, at, r->endfail, none, atleast(*reach, r->taken)};
                if (r->needbyte != none) return {more, at, ok, atleast(*reach, r->needbyte), 0};
                continue;
            }
        }
        const chainat r = step(x, sh.chain, sh.seg, at, reach);
        if (r.state != going) return r;
        at = r.at;
        report(pr, x, at);
    }
}

}  // namespace lorv::threaded
