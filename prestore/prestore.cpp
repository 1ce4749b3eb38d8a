// Restore of a compressed file on several threads.
//
// The file is read in segments (a buffer call's input is one), and a segment is cut into
// chunks of bits. A worker takes a chunk, finds in it the first bit where a block passes
// the position filter and decodes with every selector lookup entry unknown, and restores
// the blocks that follow, with the lookup carried, into memory of its own: a run, which
// ends where a block ends at or past the chunk's end (that end is handed over to the
// chunk it lies in as the start to try first) or where a block fails (the search then
// goes on from the bit after the run's start, since the run may have begun falsely).
// A worker goes on into the chunk it handed over to when nobody has taken it, so that
// its blocks follow without a search; otherwise it takes the middle of the longest
// stretch of chunks nobody has taken, so that the worker before the stretch goes on
// into its first half.
//
// The main thread, the chain, follows the true chain of blocks from the file's start and
// restores the file's first block itself before any worker starts (so that a file whose
// first block is bad costs no more than with one thread). Where it stands exactly on a
// run's first block, it takes the run's bytes and moves to its last block's end, with
// the entries that the run's blocks wrote over its own lookup. A block that read an
// entry none of its run's blocks wrote failed there (the entry was unknown), so a run's
// blocks decode as the in-order restore decodes them. Everywhere else the chain restores
// the next block itself, so every failure, and the output before it, is that of the
// in-order restore.
//
// Near a segment's end the chain stops and the bytes from its block on are kept for the
// next segment; a block of the chain that reaches past the bytes held is read again once
// more are there (a block's prologue, read again, writes what it wrote), so a block is
// never judged on a segment's end where the file goes on.
//
// The workers are jobs on the crew's pool, kept with their expanders across segments,
// files and calls. A worker job ends when no chunk in the window is free; the chain
// submits another as it moves the window on. A chunk that no job has taken when the
// chain reaches it the chain restores itself, so it never waits behind the pool's queue.
//
// The walk of a large block (the last stage of its restore) is shared out as jobs on the
// same pool: the first block's on every thread, every later one's, a worker's or the
// chain's, with the pool's workers that are idle.
//
// Memory: workers take chunks only within a window ahead of the chain whose restored
// bytes, at the rate of the file's first block, fit in the budget's share for them, and
// a chunk stops restoring ahead once its bytes reach its part of that share (the chain
// then restores the rest of it itself).
#include "prestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "decode.h"
#include "expand.h"
#include "scan.h"
#include "failures.h"
#include "pool.h"
#include "vusk.h"

namespace lorv {
namespace {

constexpr uint64_t minchunk = threadedleast;  // bytes
constexpr uint64_t maxchunk = 4 << 20;
// A segment is cut into chunksperthread chunks per thread, each of at least a few of
// the file's blocks: a chunk that its predecessor's worker does not go on into costs a
// search of about half a block for its first block.
constexpr uint64_t chunksperthread = 8;
constexpr uint64_t blocksperchunk = 2;
// Where the file holds fewer blocks than threads, chunks down to a quarter of a block:
// the searches for one block's start are then shared by several workers (a chunk that
// holds none costs an otherwise idle worker its search).
constexpr uint64_t splitblock = 4;
constexpr int extrainflight = 4;
constexpr size_t windowperthread = 3;
// The restored bytes that all chunks ahead may hold at once, at most, and the input read
// ahead at once, at most (each within its share of the budget).
constexpr uint64_t waitingmost = uint64_t(1) << 30;
constexpr uint64_t segmentmost = uint64_t(256) << 20;
constexpr uint64_t segmentleast = uint64_t(16) << 20;
// The chain stops this near a segment's end (bytes, at most; a quarter of a smaller
// segment) unless the file ends there: a block is rarely longer, and one that is gets
// read again with more of the file.
constexpr uint64_t guardmost = uint64_t(4) << 20;
constexpr uint64_t readpiece = uint64_t(1) << 20;
constexpr uint64_t firstread = uint64_t(8) << 20;
constexpr uint64_t none = UINT64_MAX;

// The memory budget and its shares: the input read ahead, the restored bytes waiting for
// the chain, and the rest for the stores.
struct budget {
    uint64_t total, segment, waiting;
};

budget thebudget(uint64_t memory) {
    budget b;
    b.total = memory;
    b.segment = b.total / 8;
    if (b.segment > segmentmost) b.segment = segmentmost;
    if (b.segment < segmentleast) b.segment = segmentleast;
    b.waiting = b.total / 4;
    if (b.waiting > waitingmost) b.waiting = waitingmost;
    return b;
}

// Entries of a worker's blocks at most: the limit, within the workers' share of the
// budget's stores (never below the default block size; a larger block is left to the
// chain).
uint64_t workerlimitof(uint64_t limit, int threads, uint64_t memory) {
    const uint64_t share = anyblocklimit(memory) / (2 * uint64_t(threads));
    uint64_t w = share > vuskformat::defaultblocksize ? share : vuskformat::defaultblocksize;
    return w < limit ? w : limit;
}

// The bytes of a file held at once: a segment (or the whole of a buffer).
struct segment {
    const uint8_t* data;
    uint64_t n;
    bool final;      // the file ends after its n bytes
    bool readfail;   // ... where reading it failed
    uint64_t guard;  // the chain stops this near its end when it is not final (bytes)
};

// The reader on bit at of the segment, as the reader of the whole file stands there
// between blocks (a source in memory reads the same bits from either).
void seekreader(bitreader& br, const segment& s, uint64_t at) {
    startmemreader(br, s.data + at / 8, s.n - at / 8);
    br.memfail = s.final && s.readfail;
    if (at % 8) {
        refill(br, 8);
        drop(br, int(at % 8));
    }
}

// The reader knows that the file holds a byte it has not taken in (morebytes is true
// without asking for more of the source).
bool morebyteshere(const bitreader& br) { return br.narrow < br.s.loaded || br.s.pos < br.s.len || br.memleft > 0; }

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

// Where the chain stands after a step.
enum chainstate {
    going,  // at the next block's start
    ended,  // the file's last block restored, or a block failed: fail says which
    more,   // at a block's start near the segment's end: more of the file first
    grow,   // the block at `at` reaches past the bytes held: read it again with more
};

struct chainat {
    chainstate state;
    uint64_t at;         // bit in the segment
    failure fail;        // ended: ok, or the failure
    uint64_t needbyte;   // more: another block follows only where the file holds this byte
    uint64_t taken;      // ended: bytes of the segment the in-order reader has taken in
};

// A run of blocks that a worker restored in order from a block start it found.
struct run {
    uint64_t first;        // bit of its first block
    uint64_t end;          // bit after its last block
    uint64_t out, text;    // bytes written, and restored
    uint8_t* bytes;        // the bytes written (malloc'd), or null
    bool endsfile;         // no byte of the file after its last block
    failure endfail;       // the reader's failure there
    uint64_t needbyte;     // another block follows only where the file holds this byte
    uint64_t taken;        // endsfile: bytes of the segment the reader has taken in
    uint64_t reach;        // bytes of the segment taken in by the end of its last block
    uint32_t seltable[vuskformat::seltablesize];  // the entries its blocks wrote, the rest unknown
};

// Runs of one chunk at most: past them the chain restores the chunk's rest itself.
constexpr int maxruns = 4;

struct chunk {
    uint64_t from, to;  // bits
    // Under the lock.
    bool taken = false;       // by a worker
    int nruns = 0;            // runs closed: the chain may take them
    uint64_t open = none;     // first bit of the run being restored, none while searching
    uint64_t searched = 0;    // no run starts before this bit but those known (or open)
    bool done = false;        // no more runs
    bool cancelled = false;   // the chain passed it before it was done
    run runs[maxruns];
    std::atomic<bool> passed{false};
    // A block start that the chunk before it handed over: its blocks end there.
    std::atomic<uint64_t> handover{none};
};

struct shared {
    segment seg;
    restoresettings chain;  // of the chain's blocks within the workers' time
    restoresettings work;   // of a worker's blocks: fewer entries at most, no diagnostics
    uint64_t cap;           // restored bytes of one chunk ahead at most
    size_t window;         // chunks from the chain's on that workers may take
    std::vector<chunk> chunks;
    std::mutex m;
    std::condition_variable cv;
    size_t untaken = 0;  // chunks no worker has taken
    size_t head = 0;     // the chunk the chain is in
    std::atomic<bool> stop{false};
    crew* cr;
    vuskpool::group jobs;   // the worker jobs of the segment
    size_t nworkers = 0;    // worker jobs at once, at most
    size_t active = 0;      // worker jobs submitted and not ended (under the lock)
    // The crew's expanders free for a worker job (under the lock), and those set back for
    // this segment.
    int freeslot[maxworkers];
    int nfree = 0;
    bool fresh[maxworkers];
};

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
constexpr size_t nochunk = SIZE_MAX;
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
    }
    memcpy(r.seltable, x.seltable, sizeof r.seltable);
    r.bytes = x.out.mem;
    x.out.mem = nullptr;
    return last;
}

// Chunk c's runs; the chunk its last run handed over to, or nochunk.
size_t runchunk(shared& sh, size_t c, expander* xp) {
    chunk& k = sh.chunks[c];
    uint64_t from = k.from;
    size_t handed = nochunk;
    while (xp && !dropped(sh, k) && k.nruns < maxruns) {
        expander& x = *xp;
        startmemout(x.out, nullptr, 0, true);
        x.restored = 0;
        const uint64_t p = findfirst(sh, k, x, from);
        if (p == none) {
            free(x.out.mem);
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
            free(k.runs[i].bytes);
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
            if (!sh.stop) c = pickchunk(sh, prefer, &left);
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
        n = sh.nworkers - sh.active < free ? sh.nworkers - sh.active : free;
        sh.active += n;
    }
    for (size_t i = 0; i < n; ++i) vuskpool::submit(sh.cr->pool, &sh.jobs, worker, &sh);
}

// The chain has left chunk c: its bytes go, and a worker still on it stops.
void pass(shared& sh, size_t c) {
    chunk& k = sh.chunks[c];
    k.passed.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(sh.m);
    if (k.done) {
        for (int i = 0; i < k.nruns; ++i) {
            free(k.runs[i].bytes);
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
    if (*c != was) submitworkers(sh);
}

inline uint64_t atleast(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The chain's own step: the block at bit at, restored by x in order. *reach: bytes of the
// segment that the in-order reader has taken in so far; the reader of one block starts
// afresh at its first byte, and the in-order reader may have taken in bytes past the
// block before (a refill near its end), which count among those taken in where this one
// fails.
chainat step(expander& x, const restoresettings& set, const segment& s, uint64_t at, uint64_t* reach) {
    // Near the end of a segment the file goes on after: more of it first.
    if (!s.final && at / 8 + s.guard > s.n) return {more, at, ok, none, 0};
    seekreader(x.reader, s, at);
    if (failure f = expandblock(x, set)) {
        // Judged on zero bytes served past the segment's end: again with the file's own.
        if (!s.final && x.reader.eofcount > 0) return {grow, at, ok, none, 0};
        return {ended, at, f, none, atleast(*reach, at / 8 + takenin(x.reader))};
    }
    *reach = atleast(*reach, at / 8 + takenin(x.reader));
    const uint64_t end = at - at % 8 + consumed(x.reader);
    if (!s.final && !morebyteshere(x.reader)) return {more, end, ok, atleast(*reach, at / 8 + x.reader.narrow), 0};
    if (!morebytes(x.reader)) return {ended, end, x.reader.fail, none, *reach};
    return {going, end, ok, none, 0};
}

// The progress callback of the run, with the bytes of the file taken in counted from its
// start.
struct progress {
    progressfn fn;
    void* user;
    uint64_t base;  // bytes of the file before the segment
};

void report(const progress& pr, const expander& x, uint64_t at) {
    if (pr.fn) pr.fn(pr.user, pr.base + (at + 7) / 8, x.restored);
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
        sh.cv.wait(lock, [&] { return k.done || k.nruns > i || k.open != none || k.searched > at; });
        if (i < k.nruns) {
            if (k.runs[i].first == at) return &k.runs[i];
            if (k.runs[i].first > at) return nullptr;
            continue;
        }
        if (k.done || k.open != at) return nullptr;
        sh.cv.wait(lock, [&] { return k.nruns > i; });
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
                free(r->bytes);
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

// What the segments of one file pass on.
struct runstate {
    bool first = true;        // the file's first block is still to come
    uint64_t blockbytes = 0;  // its compressed bytes
    uint64_t blocktext = 0;   // and the bytes it restored to
    bool firstalone = false;  // the segment holds only what the first block needs
    uint64_t reach = 0;       // bytes of the segment the in-order reader has taken in
};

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

// The segment from bit at, the chain and workers on it.
chainat runsegment(expander& x, const restoresettings& set, const segment& s, uint64_t at, runstate* rs,
                   const progress& pr, crew* cr) {
    const int threads = set.threads;
    const restoresettings alone = chainsettings(set, set.limit);
    if (rs->first) {
        const uint64_t before = x.restored;
        // Every thread is free while the first block restores: its walk takes them.
        restoresettings first = alone;
        first.threads = threads;
        first.pool = cr->pool;
        const chainat r = step(x, first, s, at, &rs->reach);
        if (r.state == going || r.state == more || r.state == ended) rs->first = false;
        rs->blockbytes = (r.at - at) / 8;
        rs->blocktext = x.restored - before;
        if (r.state != going) return r;
        at = r.at;
        report(pr, x, at);
        // The rest of the file is read only once the first block has restored.
        if (rs->firstalone && !s.final) return {more, at, ok, none, 0};
    }
    const uint64_t stop = s.final ? 8 * s.n : s.n > s.guard ? 8 * (s.n - s.guard) : 0;
    if (at >= stop) return step(x, alone, s, at, &rs->reach);

    shared* shp = new (std::nothrow) shared;
    if (!shp) return step(x, alone, s, at, &rs->reach);
    shared& sh = *shp;
    sh.seg = s;
    sh.cr = cr;
    // The chain's own blocks too are walked with the pool's idle workers.
    sh.chain = alone;
    sh.chain.pool = cr->pool;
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
    sh.nworkers = size_t(uint64_t(threads) < nchunks ? uint64_t(threads) : nchunks);
    for (size_t i = 0; i < sh.nworkers; ++i) {
        sh.freeslot[i] = int(sh.nworkers - 1 - i);
        sh.fresh[i] = false;
    }
    sh.nfree = int(sh.nworkers);
    submitworkers(sh);
    const chainat r = follow(sh, x, at, pr, &rs->reach);
    {
        std::lock_guard<std::mutex> lock(sh.m);
        sh.stop = true;
        sh.cv.notify_all();
    }
    vuskpool::wait(cr->pool, &sh.jobs);
    for (chunk& k : sh.chunks)
        for (int i = 0; i < k.nruns; ++i) free(k.runs[i].bytes);
    delete shp;
    return r;
}

// Reads the file into buf until it holds want bytes or the file ends, the buffer grown
// only as the bytes come (a small file takes a small one; first, when known, is the
// size to start with). False when it cannot grow and holds fewer than least bytes.
bool fill(FILE* in, uint8_t** buf, uint64_t* cap, uint64_t* n, uint64_t want, uint64_t least, uint64_t first,
          bool* eof, bool* readfail) {
    while (!*eof && *n < want) {
        const uint64_t ask = want - *n < readpiece ? want - *n : readpiece;
        if (*cap - *n < ask) {
            uint64_t c = *cap ? 2 * *cap : readpiece;
            if (c > want) c = want;
            // A file's own size at once, where it is known and fits a segment.
            if (c < first) c = first;
            if (c < *n + ask) c = *n + ask;
            void* p = c <= SIZE_MAX ? realloc(*buf, size_t(c)) : nullptr;
            if (!p) return *n >= least;
            *buf = static_cast<uint8_t*>(p);
            *cap = c;
        }
        const size_t got = fread(*buf + *n, 1, size_t(ask), in);
        *n += got;
        if (got < ask) {
            *eof = true;
            *readfail = ferror(in) != 0;
        }
    }
    return true;
}

// The bytes of a regular file from its position on (0 for others, or when not known).
uint64_t filebytes(FILE* in) {
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t at = ftello(in);
    return at >= 0 && st.st_size > at ? uint64_t(st.st_size - at) : 0;
}


}  // namespace

crew* newcrew() { return static_cast<crew*>(calloc(1, sizeof(crew))); }

namespace {

void freejob(void* user) { freeexpander(static_cast<expander*>(user)); }

}  // namespace

void freecrew(crew* cr, expander* also) {
    if (!cr) {
        freeexpander(also);
        return;
    }
    // The expanders freed on the pool's threads, and also on this one, at once: their
    // stores' pages go back to the system side by side.
    if (cr->pool) {
        vuskpool::group g;
        for (expander*& x : cr->workers)
            if (x) {
                vuskpool::submit(cr->pool, &g, freejob, x);
                x = nullptr;
            }
        freeexpander(also);
        also = nullptr;
        vuskpool::wait(cr->pool, &g);
    }
    freeexpander(also);
    delete cr->pool;
    for (expander* x : cr->workers) freeexpander(x);
    free(cr);
}

namespace {

// The crew's pool, created on first use, with threads threads at least; false without
// memory for it.
bool readycrew(crew* cr, int threads) {
    if (!cr->pool) cr->pool = new (std::nothrow) vuskpool::pool;
    if (!cr->pool) return false;
    vuskpool::setthreads(cr->pool, threads);
    return true;
}

// A call's own crew, for the calls given none.
struct owncrew {
    crew* cr = newcrew();
    ~owncrew() { freecrew(cr); }
};

}  // namespace

failure restorethreaded(expander& x, const uint8_t* data, uint64_t n, const restoresettings& set,
                        uint64_t* taken) {
    owncrew own;
    if (!own.cr) return nomemory;
    return restorethreaded(x, data, n, set, taken, own.cr);
}

failure restorethreaded(expander& x, FILE* in, const restoresettings& set, uint64_t* taken, uint64_t segbytes) {
    owncrew own;
    if (!own.cr) return nomemory;
    return restorethreaded(x, in, set, taken, segbytes, own.cr);
}

failure restorethreaded(expander& x, const uint8_t* data, uint64_t n, const restoresettings& set,
                        uint64_t* taken, crew* cr) {
    if (!readycrew(cr, set.threads)) return nomemory;
    // The run's progress counts the file's bytes, from its start.
    const progress pr{set.progress, set.progressuser, 0};
    x.restored = 0;
    static const uint8_t nobytes = 0;
    const segment s{data ? data : &nobytes, n, true, false, 0};
    runstate rs;
    const chainat r = runsegment(x, set, s, 0, &rs, pr, cr);
    *taken = r.taken < n ? r.taken : n;
    return r.fail;
}

failure restorethreaded(expander& x, FILE* in, const restoresettings& set, uint64_t* nin, uint64_t segbytes,
                        crew* cr) {
    if (!readycrew(cr, set.threads)) return nomemory;
    progress pr{set.progress, set.progressuser, 0};
    x.restored = 0;
    if (segbytes == 0) segbytes = thebudget(set.memory).segment;
    const uint64_t guard = segbytes / 4 < guardmost ? segbytes / 4 : guardmost;
    uint8_t* buf = nullptr;
    // First only what the first block is likely to need (more where it needs more), so
    // that a file whose first block is bad is not read further.
    uint64_t cap = 0, n = 0, want = firstread < segbytes ? firstread : segbytes, at = 0, needbyte = none;
    bool eof = false, readfail = false, wasgrow = false;
    runstate rs;
    rs.firstalone = true;
    uint64_t grown = 0;  // bytes held when the chain's block was found too long
    uint64_t taken = 0;  // bytes of the segment taken in when the file ended
    failure f = ok;
    for (;;) {
        // Short of memory, a segment of what fits goes on, as long as it holds more than
        // its guard past the chain's block and more than a block found too long.
        // The chain stops this near the end of the bytes held (a quarter of a first read).
        const uint64_t sguard = want / 4 < guard ? want / 4 : guard;
        const uint64_t least = wasgrow ? grown + 1 : at / 8 + sguard + 1;
        const uint64_t known = filebytes(in);
        if (!fill(in, &buf, &cap, &n, want, least, known < segbytes ? known + 1 : segbytes, &eof, &readfail)) {
            f = nomemory;
            break;
        }
        // Another block follows only where the file holds a byte the last one did not take in.
        if (needbyte != none && n <= needbyte) {
            f = readfail ? cannotread : ok;
            taken = n;
            break;
        }
        const segment s{buf, n, eof, readfail, sguard};
        const chainat r = runsegment(x, set, s, at, &rs, pr, cr);
        if (r.state == ended) {
            f = r.fail;
            taken = r.taken < n ? r.taken : n;
            break;
        }
        // The bytes from the chain's block on are kept for the next segment.
        const uint64_t keep = r.at / 8;
        if (keep) memmove(buf, buf + keep, size_t(n - keep));
        n -= keep;
        pr.base += keep;
        rs.reach = rs.reach > keep ? rs.reach - keep : 0;
        at = r.at - 8 * keep;
        needbyte = r.needbyte == none ? none : r.needbyte - keep;
        want = segbytes;
        wasgrow = r.state == grow;
        if (rs.first) want = firstread < segbytes ? firstread : segbytes;
        grown = n;
        // Four times the bytes held: a long block is read again once or twice, not often.
        if (wasgrow && want < 4 * n) want = 4 * n;
    }
    *nin = pr.base + taken;
    free(buf);
    return f;
}

int restorethreadcount(int asked, uint64_t limit, uint64_t memory, int processors) {
    int t = asked > 0 ? asked : processors;
    if (t > VUSK_THREADS_MAX) t = VUSK_THREADS_MAX;
    if (asked > 0) return t;
    // Every worker's store and the chain's within what the budget leaves for them.
    const budget b = thebudget(memory);
    const uint64_t rest = b.total > b.segment + b.waiting ? b.total - b.segment - b.waiting : 0;
    const uint64_t w = workerlimitof(limit, t, memory);
    // A worker's store, and the text of a large block whose walk it shares out.
    const uint64_t each = storebytes(uint32_t(w)) + sizeof(expander) + w;
    const uint64_t fit = each ? rest / each : 0;
    if (fit < uint64_t(t)) t = fit > 1 ? int(fit - 1) : 1;
    return t;
}

}  // namespace lorv
