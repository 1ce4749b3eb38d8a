// The chunk scheduler: the worker jobs that take chunks, search them for a block start,
// restore their runs ahead of the chain into memory, and hand a run's end over to the
// next chunk; and the workers' expanders, set back for each segment.
#include "parts.h"

#include <cstdlib>
#include <cstring>

#include "decode.h"
#include "expand.h"
#include "scan.h"

namespace lorv::threaded {

// The segment is over, or the chain has passed chunk k: its worker stops.
bool dropped(const shared& sh, const chunk& k) {
    return sh.stop.load(std::memory_order_relaxed) || k.passed.load(std::memory_order_relaxed);
}

// The chunk's bytes back to those of its blocks so far, after a failed block.
void takeback(expander& x, uint64_t out, uint64_t text) {
    x.out.written = out;
    x.out.n = 0;
    // A buffer that could not grow stays failed: the search then stops.
    if (x.out.fail != nomemory) x.out.fail = ok;
    x.restored = text;
}

// Tries a run's first block at bit p, every lookup entry unknown: true when it restores.
bool tryfirst(shared& sh, expander& x, uint64_t p) {
    forgetselectors(x.seltable);
    seekreader(x.reader, sh.seg, p);
    if (!expandblock(x, sh.work)) return true;
    takeback(x, 0, 0);
    return false;
}

// No run of chunk k starts before bit p but those it has: the chain, waiting for a run
// at a bit before p, restores that block itself.
void searchedto(shared& sh, chunk& k, uint64_t p) {
    {
        std::lock_guard<std::mutex> lock(sh.m);
        k.searched = p;
    }
    k.steps.fetch_add(1, std::memory_order_relaxed);
    sh.cv.notify_all();
}

// Bytes searched between looks at the hand-over.
constexpr uint64_t searchpiece = 16 << 10;

// The first block start at or after bit from in chunk k (the hand-over, when it comes
// first): its bit, or none. x.out holds its bytes.
uint64_t findfirst(shared& sh, chunk& k, expander& x, uint64_t from) {
    const segment& s = sh.seg;
    // Every position is judged with the bytes of the margin after the chunk.
    const uint64_t window = k.to / 8 + startmargin < s.n ? k.to / 8 + startmargin : s.n;
    bool handed = false;
    for (uint64_t p = from; p < k.to;) {
        if (dropped(sh, k) || x.out.fail == nomemory) return none;
        const uint64_t h = k.handover.load(std::memory_order_acquire);
        if (!handed && h != none && h >= p) {
            handed = true;
            if (tryfirst(sh, x, h)) return h;
        }
        // A piece at a time, each position searched once.
        const uint64_t to = k.to - p > 8 * searchpiece ? p + 8 * searchpiece : k.to;
        const uint64_t q = nextstartbefore(s.data, window, p, to);
        if (q >= to) {
            p = to;
            searchedto(sh, k, p);
            continue;
        }
        if (tryfirst(sh, x, q)) return q;
        p = q + 1;
        searchedto(sh, k, p);
    }
    return none;
}

// Hands the end of chunk c's blocks to the chunk it lies in, as a start to try first:
// that chunk's index, or nochunk.
size_t handover(shared& sh, size_t c, uint64_t end) {
    for (size_t j = c + 1; j < sh.chunks.size() && sh.chunks[j].from <= end; ++j)
        if (end < sh.chunks[j].to) {
            uint64_t expect = none;
            sh.chunks[j].handover.compare_exchange_strong(expect, end, std::memory_order_release);
            return j;
        }
    return nochunk;
}

// Restores the run that starts at bit p, whose first block x has restored, until a block
// ends at or past the chunk's end, the file ends, or a block fails. True when the chunk
// has no more runs to find.
bool restorerun(shared& sh, size_t c, expander& x, uint64_t p, run& r, size_t* handed) {
    chunk& k = sh.chunks[c];
    const uint64_t base = p - p % 8;
    r.first = p;
    r.end = base + consumed(x.reader);
    r.out = x.out.written;
    r.text = x.restored;
    r.reach = p / 8 + takenin(x.reader);
    r.endsfile = false;
    r.endfail = ok;
    r.needbyte = none;
    bool last = false;
    for (;;) {
        if (!sh.seg.final && !morebyteshere(x.reader)) {
            r.needbyte = p / 8 + x.reader.narrow;
            last = true;
            break;
        }
        if (!morebytes(x.reader)) {
            r.endsfile = true;
            r.endfail = x.reader.fail;
            r.taken = p / 8 + takenin(x.reader);
            last = true;
            break;
        }
        if (r.end >= k.to) {
            *handed = handover(sh, c, r.end);
            last = true;
            break;
        }
        if (x.out.written >= sh.cap || dropped(sh, k)) {
            last = true;
            break;
        }
        if (expandblock(x, sh.work)) {
            takeback(x, r.out, r.text);
            break;
        }
        r.end = base + consumed(x.reader);
        r.out = x.out.written;
        r.text = x.restored;
        r.reach = p / 8 + takenin(x.reader);
        k.steps.fetch_add(1, std::memory_order_relaxed);
    }
    memcpy(r.seltable, x.seltable, sizeof r.seltable);
    r.bytes = x.out.mem;
    r.room = x.out.room;
    x.out.mem = nullptr;
    return last;
}

void sparelocked(shared& sh, uint8_t* bytes, uint64_t room) {
    if (bytes && sh.nspare < maxspares && sh.sparebytes + room <= sparecaps * sh.cap) {
        sh.spare[sh.nspare] = bytes;
        sh.spareroom[sh.nspare++] = room;
        sh.sparebytes += room;
    } else {
        free(bytes);
    }
}

void spare(shared& sh, uint8_t* bytes, uint64_t room) {
    std::lock_guard<std::mutex> lock(sh.m);
    sparelocked(sh, bytes, room);
}

void stopworkers(shared& sh) {
    {
        std::lock_guard<std::mutex> lock(sh.m);
        sh.stop = true;
        sh.cv.notify_all();
    }
    vuskpool::wait(sh.cr->pool, &sh.jobs);
    // No worker runs now: the bytes held are the chain's to let go.
    for (chunk& k : sh.chunks)
        for (int i = 0; i < k.nruns; ++i) {
            free(k.runs[i].bytes);
            k.runs[i].bytes = nullptr;
        }
    for (int i = 0; i < sh.nspare; ++i) free(sh.spare[i]);
    sh.nspare = 0;
    sh.sparebytes = 0;
}

// x's output started on a kept buffer, growing, where there is one.
void startrunout(shared& sh, expander& x) {
    uint8_t* mem = nullptr;
    uint64_t room = 0;
    {
        std::lock_guard<std::mutex> lock(sh.m);
        if (sh.nspare > 0) {
            mem = sh.spare[--sh.nspare];
            room = sh.spareroom[sh.nspare];
            sh.sparebytes -= room;
        }
    }
    startmemout(x.out, mem, room, true);
}

// Chunk c's runs; the chunk its last run handed over to, or nochunk.
size_t runchunk(shared& sh, size_t c, expander* xp) {
    chunk& k = sh.chunks[c];
    uint64_t from = k.from;
    size_t handed = nochunk;
    while (xp && !dropped(sh, k) && k.nruns < maxruns) {
        expander& x = *xp;
        startrunout(sh, x);
        x.restored = 0;
        const uint64_t p = findfirst(sh, k, x, from);
        if (p == none) {
            spare(sh, x.out.mem, x.out.room);
            x.out.mem = nullptr;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(sh.m);
            k.open = p;
            sh.cv.notify_all();
        }
        run& r = k.runs[k.nruns];
        const bool last = restorerun(sh, c, x, p, r, &handed);
        {
            std::lock_guard<std::mutex> lock(sh.m);
            k.open = none;
            ++k.nruns;
            sh.cv.notify_all();
        }
        if (last) break;
        // A run that failed after its first block may have started falsely: the search
        // goes on from the bit after that start.
        from = p + 1;
    }
    std::lock_guard<std::mutex> lock(sh.m);
    k.open = none;
    k.done = true;
    if (k.cancelled)
        for (int i = 0; i < k.nruns; ++i) {
            sparelocked(sh, k.runs[i].bytes, k.runs[i].room);
            k.runs[i].bytes = nullptr;
        }
    sh.cv.notify_all();
    return handed;
}

// The chunk a free worker takes (under the lock): the one its last chunk handed over to,
// so that its blocks go on without a search; else the one the chain is in; else the
// middle of the longest stretch of chunks that nobody has taken, within the window ahead
// of the chain (so that the worker before the stretch goes on into its first half).
// nochunk when none is free now; *left: some chunk is not yet taken.
size_t pickchunk(shared& sh, size_t prefer, bool* left) {
    const size_t n = sh.chunks.size();
    const size_t end = sh.head + sh.window < n ? sh.head + sh.window : n;
    *left = sh.untaken > 0;
    if (prefer < end && !sh.chunks[prefer].taken) return prefer;
    if (sh.head < end && !sh.chunks[sh.head].taken) return sh.head;
    size_t best = nochunk, bestlen = 0;
    for (size_t i = sh.head; i < end;) {
        if (sh.chunks[i].taken) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < end && !sh.chunks[j].taken) ++j;
        if (j - i > bestlen) {
            best = i;
            bestlen = j - i;
        }
        i = j;
    }
    return best == nochunk ? nochunk : best + bestlen / 2;
}

// Slot i's expander, set back for this segment as a fresh one but for its store, its
// text and the bytes it keeps (their memory is the crew's, reused), its store holding at
// least the workers' first block size; null without memory.
expander* workerof(shared& sh, int i) {
    expander*& x = sh.cr->workers[i];
    if (!x) {
        // A new one is fresh already, its pages not yet touched.
        x = newexpander();
        sh.fresh[i] = true;
    }
    if (!x) return nullptr;
    // Its store's bytes, up to the workers' limit, are among those the workers took.
    x->text.ledger = &sh.cr->ledger;
    x->text.store = storepagebytes(uint32_t(sh.work.limit));
    if (!sh.fresh[i]) {
        const blockstore store = x->store;
        const keptbytes kept = x->kept;
        const walktext text = x->text;
        memset(static_cast<void*>(x), 0, sizeof *x);
        x->store = store;
        x->kept = kept;
        x->text = text;
        sh.fresh[i] = true;
    }
    const uint64_t first = sh.work.limit < vuskformat::defaultblocksize ? sh.work.limit : vuskformat::defaultblocksize;
    if (!storefits(x->store, uint32_t(first)) && !allocstore(x->store, uint32_t(first))) return nullptr;
    return x;
}

// A worker job: chunks until none in the window is free.
void worker(void* user) {
    shared& sh = *static_cast<shared*>(user);
    int slot;
    {
        std::lock_guard<std::mutex> lock(sh.m);
        // Started after the chain's end (or run by its wait): nothing to do.
        if (sh.stop) {
            --sh.active;
            return;
        }
        slot = sh.freeslot[--sh.nfree];
    }
    expander* x = workerof(sh, slot);
    size_t prefer = nochunk;
    for (;;) {
        size_t c = nochunk;
        {
            std::lock_guard<std::mutex> lock(sh.m);
            bool left = true;
            // More jobs than the machine has room for now: this one ends.
            if (!sh.stop && sh.active <= sh.nworkers) c = pickchunk(sh, prefer, &left);
            if (c == nochunk) {
                sh.freeslot[sh.nfree++] = slot;
                --sh.active;
                return;
            }
            sh.chunks[c].taken = true;
            --sh.untaken;
        }
        prefer = runchunk(sh, c, x);
    }
}

// Worker jobs for the chunks free in the window, up to the most at once.
void submitworkers(shared& sh) {
    size_t n;
    {
        std::lock_guard<std::mutex> lock(sh.m);
        if (sh.stop) return;
        const size_t end = sh.head + sh.window < sh.chunks.size() ? sh.head + sh.window : sh.chunks.size();
        size_t free = 0;
        for (size_t i = sh.head; i < end; ++i) free += !sh.chunks[i].taken;
        const size_t room = sh.nworkers > sh.active ? sh.nworkers - sh.active : 0;
        n = room < free ? room : free;
        sh.active += n;
    }
    for (size_t i = 0; i < n; ++i) vuskpool::submit(sh.cr->pool, &sh.jobs, worker, &sh);
}

}  // namespace lorv::threaded
