// Restore of a compressed file in memory on several threads.
//
// The file is cut into chunks of bits. A worker takes the chunks in order: it finds in
// its chunk the first bit where a block passes the position filter and decodes with
// every selector lookup entry unknown, then restores the blocks that follow, with the
// lookup carried, into a buffer of its own, until a block ends at or past the chunk's
// end or one fails.
//
// The main thread follows the true chain from bit 0, and restores the first chunk's
// blocks itself (the first block before any worker starts, so that a file whose first
// block is bad costs no more than with one thread). Where it stands exactly on a
// chunk's first block, it takes the chunk's bytes and moves to its last block's end,
// with the entries that the chunk's blocks wrote over its own lookup. A block that read
// an entry none of its chunk's blocks wrote failed there (the entry was unknown), so a
// chunk's blocks decode as the in-order restore decodes them. Everywhere else the main
// thread restores the next block itself, so every failure, and the output before it,
// is that of the in-order restore.
//
// Memory: at most threads + extrainflight chunks are started ahead of the one the
// chain is in, and a chunk stops restoring ahead once its bytes reach its share of the
// budget (the chain then restores the rest of it itself).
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
#include "resultof.h"
#include "scan.h"
#include "texts.h"
#include "vusk.h"

namespace {

using namespace lorv;

constexpr uint64_t minchunk = 4 << 10;   // bytes
constexpr uint64_t maxchunk = 4 << 20;
constexpr uint64_t chunksperthread = 2;
constexpr int extrainflight = 4;
// Bytes past a chunk's end that the position filter is given, so that a block starting
// near the end is judged on its own bits.
constexpr uint64_t filtermargin = 64 << 10;
// The restored bytes that all chunks ahead may hold at once, at most.
constexpr uint64_t budgetmost = uint64_t(1) << 30;
constexpr uint64_t none = UINT64_MAX;

// The reader on bit at of the n bytes at data, as the reader of the whole file stands
// there between blocks (a source in memory reads the same bits from either).
void seekreader(bitreader& br, const uint8_t* data, uint64_t n, uint64_t at) {
    startmemreader(br, data + at / 8, n - at / 8);
    if (at % 8) {
        refill(br, 8);
        drop(br, int(at % 8));
    }
}

// Decodes and restores into x.out the block where x.reader stands: blocks of up to
// limit entries, the store grown to a block larger than it as the in-order restore of
// any block size grows it. The failure text, or null.
const char* restoreblock(expander& x, uint64_t limit) {
    x.growlimit = limit;
    return expandblock(x, uint32_t(limit));
}

struct blockdone {
    uint64_t end;  // bit after the block
    uint64_t out;  // bytes of the chunk restored up to its end
};

struct chunk {
    uint64_t from, to;  // bits
    // Under the lock: 0 not yet known, 1 first known, 2 done.
    int state = 0;
    uint64_t first = none;  // bit of its first block, none when no block was restored
    bool cancelled = false;  // the chain passed it before it was done
    std::atomic<bool> passed{false};
    // Set by the worker before state 2.
    std::vector<blockdone> blocks;
    bool endsfile = false;         // no byte of the file after its last block
    const char* endfail = nullptr;  // the reader's failure text there
    uint8_t* out = nullptr;
    uint32_t seltable[vuskformat::seltablesize];
};

struct shared {
    const uint8_t* data;
    uint64_t n;
    uint64_t limit;        // entries of the in-order restore's blocks at most
    uint64_t workerlimit;  // entries of a worker's blocks at most
    uint64_t cap;          // restored bytes of one chunk ahead at most
    int inflight;
    std::vector<chunk> chunks;
    std::mutex m;
    std::condition_variable cv;
    size_t next = 0;  // the next chunk a worker takes
    size_t head = 0;  // the chunk the chain is in
    std::atomic<bool> stop{false};
};

bool dropped(const shared& sh, const chunk& k) { return sh.stop.load(std::memory_order_relaxed) || k.passed.load(std::memory_order_relaxed); }

void publish(shared& sh, chunk& k, int state) {
    std::lock_guard<std::mutex> lock(sh.m);
    k.state = state;
    sh.cv.notify_all();
}

// The chunk's bytes back to those of its recorded blocks, after a failed block.
void takeback(byteout& bo, uint64_t written) {
    bo.written = written;
    bo.n = 0;
    bo.failed = bo.full = false;
}

// The first block of chunk k: its bit, or none. x.out holds its bytes.
uint64_t findfirst(shared& sh, chunk& k, expander& x) {
    const uint64_t nbits = 8 * sh.n;
    const uint64_t window = k.to / 8 + filtermargin < sh.n ? k.to / 8 + filtermargin : sh.n;
    for (uint64_t p = k.from; p < k.to && p < nbits; ++p) {
        if (dropped(sh, k)) return none;
        p = nextstart(sh.data, window, p);
        if (p >= k.to) return none;
        forgetselectors(x.seltable);
        seekreader(x.reader, sh.data, sh.n, p);
        if (!restoreblock(x, sh.workerlimit)) return p;
        takeback(x.out, 0);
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
    const uint64_t p = findfirst(sh, k, x);
    if (p == none) {
        free(x.out.mem);
        publish(sh, k, 2);
        return;
    }
    const uint64_t base = p - p % 8;
    uint64_t end = base + consumed(x.reader);
    k.blocks.push_back({end, x.out.written});
    {
        std::lock_guard<std::mutex> lock(sh.m);
        k.first = p;
        k.state = 1;
        sh.cv.notify_all();
    }
    for (;;) {
        if (!morebytes(x.reader)) {
            k.endsfile = true;
            k.endfail = x.reader.fail;
            break;
        }
        if (end >= k.to || x.out.written >= sh.cap || dropped(sh, k)) break;
        if (restoreblock(x, sh.workerlimit)) {
            takeback(x.out, k.blocks.back().out);
            break;
        }
        end = base + consumed(x.reader);
        k.blocks.push_back({end, x.out.written});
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
            sh.cv.wait(lock, [&] { return sh.stop || sh.next >= sh.chunks.size() || sh.next < sh.head + size_t(sh.inflight); });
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

// Chunk c's bytes after the chain's, as its blocks would have written them.
bool append(byteout& bo, const uint8_t* p, uint64_t n) {
    if (!flushout(bo)) return false;
    if (n == 0) return true;
    const uint64_t fits = n < bo.room - bo.written ? n : bo.room - bo.written;
    if (fits) memcpy(bo.mem + bo.written, p, size_t(fits));
    bo.written += fits;
    if (fits < n) bo.full = bo.failed = true;
    return !bo.failed;
}

// The chain from bit at on x, whose reader stands there after the blocks before it,
// taking the chunks' bytes where it meets their first blocks. The in-order restore's
// failure text, or null.
const char* follow(shared& sh, expander& x, uint64_t at) {
    uint64_t base = 0;
    bool seek = false;
    size_t c = 0;
    for (;;) {
        while (c + 1 < sh.chunks.size() && at >= sh.chunks[c].to) pass(sh, c++);
        chunk& k = sh.chunks[c];
        bool take = false;
        if (!k.passed.load(std::memory_order_relaxed)) {
            std::unique_lock<std::mutex> lock(sh.m);
            sh.cv.wait(lock, [&] { return k.state >= 1; });
            if (k.first == at) {
                sh.cv.wait(lock, [&] { return k.state == 2; });
                take = true;
            }
        }
        if (take) {
            if (!append(x.out, k.out, k.blocks.back().out)) return cannotwrite;
            for (int i = 0; i < vuskformat::seltablesize; ++i)
                if (k.seltable[i] != unknownselector) x.seltable[i] = k.seltable[i];
            at = k.blocks.back().end;
            if (k.endsfile) return k.endfail;
            seek = true;
            // Used: the chain never takes it again.
            k.passed.store(true, std::memory_order_relaxed);
            continue;
        }
        if (seek) {
            seekreader(x.reader, sh.data, sh.n, at);
            base = at - at % 8;
            seek = false;
        }
        if (const char* f = restoreblock(x, sh.limit)) return f;
        at = base + consumed(x.reader);
        if (!morebytes(x.reader)) return x.reader.fail;
    }
}

int affinitycount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > VUSK_THREADS_MAX ? VUSK_THREADS_MAX : n;
}

uint64_t physicalbytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pagesize > 0 ? uint64_t(pages) * uint64_t(pagesize) : 0;
}

// The blocks after the first, where x's reader stands, on threads workers and x.
const char* restoremore(expander& x, const uint8_t* src, size_t srclen, uint64_t limit, int threads,
                        uint64_t nchunks, uint64_t chunkbytes) {
    shared sh{};
    sh.data = src;
    sh.n = srclen;
    sh.limit = limit;
    // A worker's store stays within its share of half the memory; a larger block is
    // left to the chain.
    const uint64_t share = anyblocklimit() / uint64_t(threads);
    sh.workerlimit = limit < share ? limit : share > vuskformat::defaultblocksize ? share : vuskformat::defaultblocksize;
    if (sh.workerlimit > limit) sh.workerlimit = limit;
    sh.inflight = threads + extrainflight;
    uint64_t budget = physicalbytes() / 4;
    if (budget > budgetmost) budget = budgetmost;
    sh.cap = budget / uint64_t(sh.inflight);
    if (sh.cap < maxchunk) sh.cap = maxchunk;
    // No chunk needs more than the room and one byte: past it the chain fails anyway.
    if (x.out.room < sh.cap - 1) sh.cap = x.out.room + 1;
    sh.chunks = std::vector<chunk>(nchunks);
    for (uint64_t i = 0; i < nchunks; ++i) {
        sh.chunks[i].from = 8 * i * chunkbytes;
        sh.chunks[i].to = 8 * ((i + 1) * chunkbytes < srclen ? (i + 1) * chunkbytes : srclen);
    }
    // The chain restores the first chunk itself.
    sh.chunks[0].passed = true;
    sh.next = 1;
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
    const char* f = follow(sh, x, consumed(x.reader));
    {
        std::lock_guard<std::mutex> lock(sh.m);
        sh.stop = true;
        sh.cv.notify_all();
    }
    for (std::thread& t : workers) t.join();
    for (chunk& k : sh.chunks) free(k.out);
    return f;
}


int restorethreads(void* dst, size_t* dstlen, const uint8_t* src, size_t srclen, uint32_t blocksize, int threads) {
    uint64_t chunkbytes = srclen / (chunksperthread * uint64_t(threads));
    if (chunkbytes < minchunk) chunkbytes = minchunk;
    if (chunkbytes > maxchunk) chunkbytes = maxchunk;
    const uint64_t nchunks = (srclen + chunkbytes - 1) / chunkbytes;
    expander* x = newexpander();
    if (!x) return VUSK_E_NO_MEMORY;
    // The in-order restore's store, reserved as vusk_restore reserves it.
    const bool any = blocksize == VUSK_BLOCKSIZE_ANY;
    const uint64_t limit = any ? anyblocklimit() : blocksize;
    const uint32_t first = any ? uint32_t(limit < VUSK_BLOCKSIZE_DEFAULT ? limit : VUSK_BLOCKSIZE_DEFAULT) : blocksize;
    if (!allocstore(x->store, first)) {
        freeexpander(x);
        *dstlen = 0;
        return VUSK_E_NO_MEMORY;
    }
    startmemout(x->out, static_cast<uint8_t*>(dst), *dstlen, false);
    // The first block, before any thread starts.
    seekreader(x->reader, src, srclen, 0);
    const char* f = restoreblock(*x, limit);
    if (!f && morebytes(x->reader)) f = restoremore(*x, src, srclen, limit, threads, nchunks, chunkbytes);
    else if (!f) f = x->reader.fail;
    const int rc = resultof(f, x->out);
    *dstlen = size_t(x->out.written);
    freeexpander(x);
    return rc;
}

}  // namespace

extern "C" {

int vusk_restore_threads(void* dst, size_t* dstlen, const void* src, size_t srclen, uint32_t blocksize, int threads) {
    if (!dstlen || (!src && srclen) || (!dst && *dstlen) || threads < 0 || threads > VUSK_THREADS_MAX)
        return VUSK_E_BAD_ARGUMENT;
    if (threads == 0) threads = affinitycount();
    // One thread, a file of one chunk, and the block size that fails every block: the
    // in-order restore alone.
    if (threads == 1 || srclen <= minchunk || blocksize == 0)
        return vusk_restore(dst, dstlen, src, srclen, blocksize);
    return restorethreads(dst, dstlen, static_cast<const uint8_t*>(src), srclen, blocksize, threads);
}

}  // extern "C"
