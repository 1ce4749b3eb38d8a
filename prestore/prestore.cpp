// Restore of a compressed file on several threads.
//
// The file is read in segments (a buffer call's input is one). A segment is cut into
// chunks of bits. A worker takes the chunks in order: it finds in its chunk the first bit
// where a block passes the position filter and decodes with every selector lookup entry
// unknown, then restores the blocks that follow, with the lookup carried, into a buffer
// of its own, until a block ends at or past the chunk's end or one fails.
//
// The main thread, the chain, follows the true chain of blocks from the file's start and
// restores the file's first block itself before any worker starts (so that a file whose
// first block is bad costs no more than with one thread). Where it stands exactly on a
// chunk's first block, it takes the chunk's bytes and moves to its last block's end, with
// the entries that the chunk's blocks wrote over its own lookup. A block that read an
// entry none of its chunk's blocks wrote failed there (the entry was unknown), so a
// chunk's blocks decode as the in-order restore decodes them. Everywhere else the chain
// restores the next block itself, so every failure, and the output before it, is that of
// the in-order restore.
//
// Near a segment's end the chain stops and the bytes from its block on are kept for the
// next segment; a block of the chain that reaches past the bytes held is read again once
// more are there (a block's prologue, read again, writes what it wrote), so a block is
// never judged on a segment's end where the file goes on.
//
// Memory: at most threads + extrainflight chunks are started ahead of the one the chain
// is in, and a chunk stops restoring ahead once its bytes reach its share of the budget
// (the chain then restores the rest of it itself).
#include "prestore.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "decode.h"
#include "expand.h"
#include "scan.h"
#include "texts.h"
#include "vusk.h"

namespace lorv {
namespace {

constexpr uint64_t minchunk = threadedleast;  // bytes
constexpr uint64_t maxchunk = 4 << 20;
constexpr uint64_t chunksperthread = 3;
constexpr int extrainflight = 4;
// Bytes past a chunk's end that the position filter is given, so that a block starting
// near the end is judged on its own bits.
constexpr uint64_t filtermargin = 64 << 10;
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
constexpr uint64_t none = UINT64_MAX;

uint64_t physicalbytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pagesize > 0 ? uint64_t(pages) * uint64_t(pagesize) : 0;
}

// The memory budget and its shares: the input read ahead, the restored bytes waiting for
// the chain, and the rest for the stores.
struct budget {
    uint64_t total, segment, waiting;
};

budget thebudget() {
    budget b;
    b.total = physicalbytes() / 2;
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
uint64_t workerlimitof(uint64_t limit, int threads) {
    const uint64_t share = anyblocklimit() / (2 * uint64_t(threads));
    uint64_t w = share > vuskformat::defaultblocksize ? share : vuskformat::defaultblocksize;
    return w < limit ? w : limit;
}

int affinitycount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > VUSK_THREADS_MAX ? VUSK_THREADS_MAX : n;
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

// Decodes and restores into x.out the block where x.reader stands: blocks of up to
// limit entries, the store grown to a block larger than it as the in-order restore of
// any block size grows it. The failure text, or null.
const char* restoreblock(expander& x, uint64_t limit) {
    x.growlimit = limit;
    return expandblock(x, uint32_t(limit));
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
    const char* fail;    // ended: the failure text, or null
    uint64_t needbyte;   // more: another block follows only where the file holds this byte
};

struct blockdone {
    uint64_t end;   // bit after the block
    uint64_t out;   // bytes of the chunk written up to its end
    uint64_t text;  // bytes of the chunk restored up to its end
};

struct chunk {
    uint64_t from, to;  // bits
    // Under the lock: 0 not yet known, 1 first known, 2 done.
    int state = 0;
    uint64_t first = none;   // bit of its first block, none when no block was restored
    bool cancelled = false;  // the chain passed it before it was done
    std::atomic<bool> passed{false};
    // Set by the worker before state 2.
    std::vector<blockdone> blocks;
    bool endsfile = false;          // no byte of the file after its last block
    const char* endfail = nullptr;  // the reader's failure text there
    uint64_t needbyte = none;       // another block follows only where the file holds this byte
    uint8_t* out = nullptr;
    uint32_t seltable[vuskformat::seltablesize];
};

struct shared {
    segment seg;
    uint64_t limit;        // entries of the in-order restore's blocks at most
    uint64_t workerlimit;  // entries of a worker's blocks at most
    uint64_t cap;          // restored bytes of one chunk ahead at most
    bool checkonly;
    int inflight;
    std::vector<chunk> chunks;
    std::mutex m;
    std::condition_variable cv;
    size_t next = 0;  // the next chunk a worker takes
    size_t head = 0;  // the chunk the chain is in
    std::atomic<bool> stop{false};
};

bool dropped(const shared& sh, const chunk& k) {
    return sh.stop.load(std::memory_order_relaxed) || k.passed.load(std::memory_order_relaxed);
}

void publish(shared& sh, chunk& k, int state) {
    std::lock_guard<std::mutex> lock(sh.m);
    k.state = state;
    sh.cv.notify_all();
}

// The chunk's bytes back to those of its recorded blocks, after a failed block.
void takeback(expander& x, const blockdone& last) {
    x.out.written = last.out;
    x.out.n = 0;
    x.out.failed = x.out.full = false;
    x.restored = last.text;
}

// The first block of chunk k: its bit, or none. x.out holds its bytes.
uint64_t findfirst(shared& sh, chunk& k, expander& x) {
    const segment& s = sh.seg;
    const uint64_t window = k.to / 8 + filtermargin < s.n ? k.to / 8 + filtermargin : s.n;
    for (uint64_t p = k.from; p < k.to && p < 8 * s.n; ++p) {
        if (dropped(sh, k)) return none;
        p = nextstart(s.data, window, p);
        if (p >= k.to) return none;
        forgetselectors(x.seltable);
        seekreader(x.reader, s, p);
        if (!restoreblock(x, sh.workerlimit)) return p;
        takeback(x, {0, 0, 0});
        if (x.out.nomem) return none;
    }
    return none;
}

void runchunk(shared& sh, size_t c, expander* xp) {
    chunk& k = sh.chunks[c];
    if (!xp || dropped(sh, k)) {
        publish(sh, k, 2);
        return;
    }
    expander& x = *xp;
    startmemout(x.out, nullptr, 0, true);
    x.checkonly = sh.checkonly;
    x.restored = 0;
    const uint64_t p = findfirst(sh, k, x);
    if (p == none) {
        free(x.out.mem);
        x.out.mem = nullptr;
        publish(sh, k, 2);
        return;
    }
    const uint64_t base = p - p % 8;
    uint64_t end = base + consumed(x.reader);
    k.blocks.push_back({end, x.out.written, x.restored});
    {
        std::lock_guard<std::mutex> lock(sh.m);
        k.first = p;
        k.state = 1;
        sh.cv.notify_all();
    }
    for (;;) {
        if (!sh.seg.final && !morebyteshere(x.reader)) {
            k.needbyte = p / 8 + x.reader.narrow;
            break;
        }
        if (!morebytes(x.reader)) {
            k.endsfile = true;
            k.endfail = x.reader.fail;
            break;
        }
        if (end >= k.to || x.out.written >= sh.cap || dropped(sh, k)) break;
        if (restoreblock(x, sh.workerlimit)) {
            takeback(x, k.blocks.back());
            break;
        }
        end = base + consumed(x.reader);
        k.blocks.push_back({end, x.out.written, x.restored});
    }
    memcpy(k.seltable, x.seltable, sizeof k.seltable);
    std::lock_guard<std::mutex> lock(sh.m);
    if (k.cancelled) {
        free(x.out.mem);
    } else {
        k.out = x.out.mem;
        k.state = 2;
    }
    x.out.mem = nullptr;
    sh.cv.notify_all();
}

void worker(shared& sh) {
    expander* x = newexpander();
    if (x) {
        const uint64_t first = sh.workerlimit < vuskformat::defaultblocksize ? sh.workerlimit : vuskformat::defaultblocksize;
        if (!allocstore(x->store, uint32_t(first))) {
            freeexpander(x);
            x = nullptr;
        }
    }
    for (;;) {
        size_t c;
        {
            std::unique_lock<std::mutex> lock(sh.m);
            sh.cv.wait(lock, [&] {
                return sh.stop || sh.next >= sh.chunks.size() || sh.next < sh.head + size_t(sh.inflight);
            });
            if (sh.stop || sh.next >= sh.chunks.size()) break;
            c = sh.next++;
        }
        runchunk(sh, c, x);
    }
    freeexpander(x);
}

// The chain has left chunk c: its bytes go, and a worker still on it stops.
void pass(shared& sh, size_t c) {
    chunk& k = sh.chunks[c];
    k.passed.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(sh.m);
    if (k.state == 2) {
        free(k.out);
        k.out = nullptr;
    } else {
        k.cancelled = true;
    }
    sh.head = c + 1;
    sh.cv.notify_all();
}

// A chunk's bytes after the chain's, as its blocks would have written them.
bool append(byteout& bo, const uint8_t* p, uint64_t n) {
    if (!flushout(bo)) return false;
    if (n == 0) return true;
    if (bo.out) {
        if (fwrite(p, 1, size_t(n), bo.out) != n || fflush(bo.out) != 0) {
            bo.failed = true;
            return false;
        }
        bo.written += n;
        return true;
    }
    const uint64_t fits = n < bo.room - bo.written ? n : bo.room - bo.written;
    if (fits) memcpy(bo.mem + bo.written, p, size_t(fits));
    bo.written += fits;
    if (fits < n) bo.full = bo.failed = true;
    return !bo.failed;
}

// The chain's own step: the block at bit at, restored by x in order.
chainat step(expander& x, const segment& s, uint64_t at, uint64_t limit) {
    // Near the end of a segment the file goes on after: more of it first.
    if (!s.final && at / 8 + s.guard > s.n) return {more, at, nullptr, none};
    seekreader(x.reader, s, at);
    if (const char* f = restoreblock(x, limit)) {
        // Judged on zero bytes served past the segment's end: again with the file's own.
        if (!s.final && x.reader.eofcount > 0) return {grow, at, nullptr, none};
        return {ended, at, f, none};
    }
    const uint64_t end = at - at % 8 + consumed(x.reader);
    if (!s.final && !morebyteshere(x.reader)) return {more, end, nullptr, at / 8 + x.reader.narrow};
    if (!morebytes(x.reader)) return {ended, end, x.reader.fail, none};
    return {going, end, nullptr, none};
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

// The chain from bit at of the segment, taking the chunks' bytes where it meets their
// first blocks.
chainat follow(shared& sh, expander& x, uint64_t at, const progress& pr) {
    size_t c = 0;
    for (;;) {
        while (c < sh.chunks.size() && at >= sh.chunks[c].to) pass(sh, c++);
        if (c < sh.chunks.size() && !sh.chunks[c].passed.load(std::memory_order_relaxed)) {
            chunk& k = sh.chunks[c];
            bool take = false;
            {
                std::unique_lock<std::mutex> lock(sh.m);
                sh.cv.wait(lock, [&] { return k.state >= 1; });
                if (k.first == at) {
                    sh.cv.wait(lock, [&] { return k.state == 2; });
                    take = true;
                }
            }
            if (take) {
                const blockdone& last = k.blocks.back();
                if (!sh.checkonly && !append(x.out, k.out, last.out)) return {ended, at, cannotwrite, none};
                x.restored += last.text;
                for (int i = 0; i < vuskformat::seltablesize; ++i)
                    if (k.seltable[i] != unknownselector) x.seltable[i] = k.seltable[i];
                at = last.end;
                report(pr, x, at);
                // Used: the chain never takes it again.
                k.passed.store(true, std::memory_order_relaxed);
                if (k.endsfile) return {ended, at, k.endfail, none};
                if (k.needbyte != none) return {more, at, nullptr, k.needbyte};
                continue;
            }
        }
        const chainat r = step(x, sh.seg, at, sh.limit);
        if (r.state != going) return r;
        at = r.at;
        report(pr, x, at);
    }
}

// The segment from bit at, the chain and workers on it; first: the file's first block is
// still to come.
chainat runsegment(expander& x, const segment& s, uint64_t at, uint64_t limit, int threads, bool* first,
                   const progress& pr) {
    if (*first) {
        const chainat r = step(x, s, at, limit);
        if (r.state == going || r.state == more || r.state == ended) *first = false;
        if (r.state != going) return r;
        at = r.at;
        report(pr, x, at);
    }
    const uint64_t stop = s.final ? 8 * s.n : s.n > s.guard ? 8 * (s.n - s.guard) : 0;
    if (at >= stop) return step(x, s, at, limit);
    const uint64_t span = (stop - at + 7) / 8;
    uint64_t chunkbytes = span / (chunksperthread * uint64_t(threads));
    if (chunkbytes < minchunk) chunkbytes = minchunk;
    if (chunkbytes > maxchunk) chunkbytes = maxchunk;
    const uint64_t nchunks = (span + chunkbytes - 1) / chunkbytes;

    shared sh{};
    sh.seg = s;
    sh.limit = limit;
    sh.workerlimit = workerlimitof(limit, threads);
    sh.checkonly = x.checkonly;
    sh.inflight = threads + extrainflight;
    sh.cap = thebudget().waiting / uint64_t(sh.inflight);
    if (sh.cap < maxchunk) sh.cap = maxchunk;
    // No chunk needs more than the room and one byte: past it the chain fails anyway.
    if (!x.out.out && !x.out.grows && !x.checkonly && x.out.room - x.out.written < sh.cap - 1)
        sh.cap = x.out.room - x.out.written + 1;
    sh.chunks = std::vector<chunk>(nchunks);
    for (uint64_t i = 0; i < nchunks; ++i) {
        sh.chunks[i].from = at + 8 * i * chunkbytes;
        const uint64_t to = at + 8 * (i + 1) * chunkbytes;
        sh.chunks[i].to = to < stop ? to : stop;
    }
    std::vector<std::thread> workers;
    const uint64_t nworkers = uint64_t(threads) < nchunks ? uint64_t(threads) : nchunks;
    for (uint64_t i = 0; i < nworkers; ++i) {
        try {
            workers.emplace_back(worker, std::ref(sh));
        } catch (...) {
            break;  // fewer threads: the chain restores what they would have
        }
    }
    if (workers.empty())
        for (chunk& k : sh.chunks) k.passed = true;
    const chainat r = follow(sh, x, at, pr);
    {
        std::lock_guard<std::mutex> lock(sh.m);
        sh.stop = true;
        sh.cv.notify_all();
    }
    for (std::thread& t : workers) t.join();
    for (chunk& k : sh.chunks) free(k.out);
    return r;
}

// Reads the file into buf until it holds want bytes or the file ends, the buffer grown
// only as the bytes come (a small file takes a small one). False when it cannot grow and
// holds fewer than least bytes.
bool fill(FILE* in, uint8_t** buf, uint64_t* cap, uint64_t* n, uint64_t want, uint64_t least, bool* eof,
          bool* readfail) {
    while (!*eof && *n < want) {
        const uint64_t ask = want - *n < readpiece ? want - *n : readpiece;
        if (*cap - *n < ask) {
            uint64_t c = *cap ? 2 * *cap : readpiece;
            if (c > want) c = want;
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

// The run around the segments: x.progress taken over (its counts are the file's), the
// restored count started.
struct runprogress {
    expander& x;
    progress pr;
    explicit runprogress(expander& e) : x(e), pr{e.progress, e.progressuser, 0} {
        x.progress = nullptr;
        x.restored = 0;
    }
    ~runprogress() { x.progress = pr.fn; }
};

}  // namespace

const char* restorethreaded(expander& x, const uint8_t* data, uint64_t n, uint64_t limit, int threads,
                            uint64_t* taken) {
    runprogress run(x);
    static const uint8_t nobytes = 0;
    const segment s{data ? data : &nobytes, n, true, false, 0};
    bool first = true;
    const chainat r = runsegment(x, s, 0, limit, threads, &first, run.pr);
    *taken = r.fail ? (r.at + 7) / 8 : n;
    if (*taken > n) *taken = n;
    return r.fail;
}

const char* restorethreaded(expander& x, FILE* in, uint64_t limit, int threads, uint64_t* taken,
                            uint64_t segbytes) {
    runprogress run(x);
    if (segbytes == 0) segbytes = thebudget().segment;
    const uint64_t guard = segbytes / 4 < guardmost ? segbytes / 4 : guardmost;
    uint8_t* buf = nullptr;
    uint64_t cap = 0, n = 0, want = segbytes, at = 0, needbyte = none;
    bool eof = false, readfail = false, first = true, wasgrow = false;
    uint64_t grown = 0;  // bytes held when the chain's block was found too long
    const char* f = nullptr;
    for (;;) {
        // Short of memory, a segment of what fits goes on, as long as it holds more than
        // its guard past the chain's block and more than a block found too long.
        const uint64_t least = wasgrow ? grown + 1 : at / 8 + guard + 1;
        if (!fill(in, &buf, &cap, &n, want, least, &eof, &readfail)) {
            f = nomemory;
            break;
        }
        // Another block follows only where the file holds a byte the last one did not take in.
        if (needbyte != none && n <= needbyte) {
            f = readfail ? cannotread : nullptr;
            at = 8 * n;
            break;
        }
        const segment s{buf, n, eof, readfail, guard};
        const chainat r = runsegment(x, s, at, limit, threads, &first, run.pr);
        if (r.state == ended) {
            f = r.fail;
            at = r.fail ? r.at : 8 * n;
            break;
        }
        // The bytes from the chain's block on are kept for the next segment.
        const uint64_t keep = r.at / 8;
        if (keep) memmove(buf, buf + keep, size_t(n - keep));
        n -= keep;
        run.pr.base += keep;
        at = r.at - 8 * keep;
        needbyte = r.needbyte == none ? none : r.needbyte - keep;
        want = segbytes;
        wasgrow = r.state == grow;
        grown = n;
        if (wasgrow && want < 2 * n) want = 2 * n;
    }
    *taken = run.pr.base + (at + 7) / 8;
    free(buf);
    return f;
}

int restorethreads(int asked, uint64_t limit) {
    int t = asked > 0 ? asked : affinitycount();
    if (t > VUSK_THREADS_MAX) t = VUSK_THREADS_MAX;
    if (asked > 0) return t;
    // Every worker's store and the chain's within what the budget leaves for them.
    const budget b = thebudget();
    const uint64_t rest = b.total > b.segment + b.waiting ? b.total - b.segment - b.waiting : 0;
    const uint64_t w = workerlimitof(limit, t);
    const uint64_t each = storebytes(uint32_t(w)) + sizeof(expander);
    const uint64_t fit = each ? rest / each : 0;
    if (fit < uint64_t(t)) t = fit > 1 ? int(fit - 1) : 1;
    return t;
}

}  // namespace lorv
