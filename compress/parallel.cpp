// The block loops. On several threads, the caller's thread reads block after block into a
// ring of slots, a fixed number per worker; each worker takes the next block read, sorts
// it and codes it into the slot's own bit string; the caller's thread joins the coded
// blocks in their order, each at the bit where the one before it ended, and writes
// them. Memory is bounded by the slots and the workers' buffers, whatever the input's
// length.
#include <sched.h>
#include <unistd.h>

#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "parallel.h"

namespace vusk {

namespace {

// Blocks in flight per worker: one being coded, one read ahead or waiting to be written.
constexpr int slotsperthread = 2;
constexpr int maxslots = maxthreads * slotsperthread;

// A worker's buffers: the sort's suffix array, the symbols, the coder's work area and a
// bit writer to memory.
struct scratch {
    int32_t* sa;
    uint16_t* syms;
    void* work;
    bitwriter* bits;
    std::thread thread;
};

// One block in flight: its text, then its bits: codedlen whole bytes in coded, and
// tailcount more (the low bits of tail).
struct slot {
    uint8_t* text;
    size_t n;
    uint8_t* coded;
    uint64_t codedcap, codedlen;
    uint64_t tail;
    int tailcount;
    blockstats st;
    bool done;    // coded, or failed
    bool failed;  // the sort's memory or its bit string's growth was not there
};

// What the threads share. lock guards read, claimed, stop and each slot's done. A slot's
// other fields belong to the reader until its block is counted in read, then to the
// worker that claims it until done, then to the writer.
struct pool {
    uint32_t cap;  // bytes of text per block of the buffers below; 0: none
    scratch workers[maxthreads];
    slot slots[maxslots];
    uint64_t nslots;
    int mode;
    std::mutex lock;
    std::condition_variable ready, finished;
    uint64_t read, claimed;
    bool stop;
};

// The output: whole bytes go to the sink, fewer than 8 bits wait in acc.
struct joiner {
    sink* dst;
    uint64_t acc;  // the low count bits are pending
    int count;
    size_t used;
    uint64_t total;  // bytes handed to the sink
    bool failed;
    uint8_t out[65536];
};

// The one-thread loop's buffers.
struct buffers {
    uint32_t cap;  // bytes of text per block; 0: none
    uint8_t* text;
    int32_t* sa;
    uint16_t* syms;
    void* work;
};

} // namespace

struct context {
    pool p;
    joiner j;
    buffers one;
    bitwriter writer;
};

namespace {

void freebuffers(pool& p) {
    for (scratch& s : p.workers) {
        std::free(s.sa);
        std::free(s.syms);
        std::free(s.work);
        std::free(s.bits);
        s.sa = nullptr;
        s.syms = nullptr;
        s.work = nullptr;
        s.bits = nullptr;
    }
    for (slot& b : p.slots) {
        std::free(b.text);
        std::free(b.coded);
        b.text = nullptr;
        b.coded = nullptr;
        b.codedcap = 0;
    }
}

bool workerbuffers(pool& p, scratch* s) {
    if (s->sa != nullptr) return true;
    const size_t cap = p.cap;
    s->sa = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (cap + 1)));
    s->syms = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * (cap + 2)));
    s->work = std::malloc(size_t(worksize(uint32_t(cap + 2))));
    s->bits = static_cast<bitwriter*>(std::malloc(sizeof(bitwriter)));
    if (s->sa && s->syms && s->work && s->bits) {
        s->bits->mem = nullptr;
        s->bits->memcap = 0;
        return true;
    }
    std::free(s->sa);
    std::free(s->syms);
    std::free(s->work);
    std::free(s->bits);
    s->sa = nullptr;
    s->syms = nullptr;
    s->work = nullptr;
    s->bits = nullptr;
    return false;
}

bool slotbuffers(pool& p, slot* b) {
    if (b->text == nullptr) b->text = static_cast<uint8_t*>(std::malloc(size_t(p.cap) + 1));
    return b->text != nullptr;
}

// Sorts and codes one block into its slot's bit string. The slot lends its buffer to the
// worker's bit writer and takes it back, grown as the block needed.
void codeblock(scratch* s, slot* b, int mode) {
    bool used[fmt::nvalues];
    int nsym = 0;
    const uint32_t nsyms = blocksort(b->text, uint32_t(b->n), s->sa, s->syms, used, &nsym);
    if (nsyms == 0) {
        b->failed = true;
        return;
    }
    bitwriter* w = s->bits;
    w->mem = b->coded;
    w->memcap = b->codedcap;
    bitstart(w, nullptr);
    encodeblock(s->syms, nsyms, nsym, used, mode, s->work, w, &b->st);
    bitflushbytes(w);
    b->coded = w->mem;
    b->codedcap = w->memcap;
    w->mem = nullptr;
    w->memcap = 0;
    b->codedlen = w->total;
    b->tailcount = w->count;  // below 32: bitput hands on whole words
    b->tail = w->buf & ((uint64_t(1) << w->count) - 1);
    b->failed = w->failed;
}

void work(pool* pp, scratch* s) {
    pool& p = *pp;
    std::unique_lock<std::mutex> lk(p.lock);
    for (;;) {
        p.ready.wait(lk, [&p] { return p.stop || p.claimed < p.read; });
        if (p.stop) return;
        slot* b = &p.slots[p.claimed++ % p.nslots];
        lk.unlock();
        codeblock(s, b, p.mode);
        lk.lock();
        b->done = true;
        p.finished.notify_one();
    }
}

void joinflush(joiner& j) {
    if (j.used == 0) return;
    if (!sinkwrite(j.dst, j.out, j.used)) j.failed = true;
    j.total += j.used;
    j.used = 0;
}

// Up to 32 bits, most significant first.
void joinbits(joiner& j, uint64_t value, int nbits) {
    j.acc = (j.acc << nbits) | value;
    j.count += nbits;
    while (j.count >= 8) {
        j.count -= 8;
        if (j.used == sizeof j.out) joinflush(j);
        j.out[j.used++] = uint8_t(j.acc >> j.count);
    }
    j.acc &= (uint64_t(1) << j.count) - 1;
}

inline uint64_t load64(const uint8_t* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline void store64(uint8_t* q, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(q, &v, 8);
}

// Appends n bytes at the current bit offset: copied as they are on a byte boundary,
// else eight at a time, each word shifted into place behind the pending bits.
void joinbytes(joiner& j, const uint8_t* src, uint64_t n) {
    const int k = j.count;
    uint64_t i = 0;
    if (k == 0) {
        while (i < n) {
            if (j.used == sizeof j.out) joinflush(j);
            const uint64_t room = sizeof j.out - j.used, take = n - i < room ? n - i : room;
            std::memcpy(j.out + j.used, src + i, size_t(take));
            j.used += size_t(take);
            i += take;
        }
        return;
    }
    uint64_t acc = j.acc;
    const uint64_t low = (uint64_t(1) << k) - 1;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = load64(src + i);
        if (j.used + 8 > sizeof j.out) joinflush(j);
        store64(j.out + j.used, acc << (64 - k) | w >> k);
        j.used += 8;
        acc = w & low;
    }
    j.acc = acc;
    for (; i < n; ++i) joinbits(j, src[i], 8);
}

// Pads the last byte with zeros; false when a write failed.
bool joinfinish(joiner& j) {
    if (j.count > 0) joinbits(j, 0, 8 - j.count);
    joinflush(j);
    if (!sinkflush(j.dst)) j.failed = true;
    return !j.failed;
}

// Starts worker id; false when the system has no thread for it.
bool startworker(pool& p, int id) {
    try {
        p.workers[id].thread = std::thread(work, &p, &p.workers[id]);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void freeone(buffers& b) {
    std::free(b.text);
    std::free(b.sa);
    std::free(b.syms);
    std::free(b.work);
    b = buffers{};
}

bool onebuffers(buffers& b, uint32_t blocksize) {
    const uint32_t cap = blocksize - 1;
    if (b.text != nullptr && b.cap == cap) return true;
    freeone(b);
    b.cap = cap;
    b.text = static_cast<uint8_t*>(std::malloc(size_t(cap) + 1));
    b.sa = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t(cap) + 1)));
    b.syms = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * (size_t(cap) + 2)));
    b.work = std::malloc(worksize(cap + 2));
    if (b.text && b.sa && b.syms && b.work) return true;
    freeone(b);
    return false;
}

// The loop on the caller's thread alone: each block sorted, coded and written in turn.
failure compressone(context* c, source* in, sink* out, const settings& set, blockfn report, void* user,
                    uint64_t* nin, uint64_t* nout) {
    buffers& buf = c->one;
    bitwriter* w = &c->writer;
    bitstartsink(w, out);
    *nin = 0;
    for (uint32_t block = 0;; ++block) {
        const size_t n = sourceread(in, buf.text, buf.cap);
        if (in->failed) return cannotread;
        if (n == 0 && block > 0) break;
        *nin += n;
        bool used[fmt::nvalues];
        int nsym = 0;
        const uint32_t nsyms = blocksort(buf.text, uint32_t(n), buf.sa, buf.syms, used, &nsym);
        if (nsyms == 0) return nomemory;
        blockstats st;
        encodeblock(buf.syms, nsyms, nsym, used, set.mode, buf.work, w, &st);
        if (w->failed) return cannotwrite;
        if (report != nullptr) report(user, block, n, st);
        if (n < buf.cap) break;
    }
    if (!bitfinish(w)) return cannotwrite;
    *nout = w->total;
    return none;
}

failure compressparallel(context* c, source* in, sink* out, const settings& set, int threads, blockfn report,
                         void* user, uint64_t* nin, uint64_t* nout) {
    pool& p = c->p;
    joiner& j = c->j;
    p.nslots = uint64_t(threads) * slotsperthread;
    p.mode = set.mode;
    p.read = 0;
    p.claimed = 0;
    p.stop = false;
    j.dst = out;
    j.acc = 0;
    j.count = 0;
    j.used = 0;
    j.total = 0;
    j.failed = false;
    *nin = 0;
    failure fail = none;
    int started = 0;
    uint64_t written = 0;
    bool end = false;
    while (fail == none) {
        // Read ahead while a slot is free; a worker for each block, up to the count.
        while (!end && p.read - written < p.nslots) {
            slot* b = &p.slots[p.read % p.nslots];
            if (!slotbuffers(p, b)) {
                fail = nomemory;
                break;
            }
            const size_t n = sourceread(in, b->text, p.cap);
            if (in->failed) {
                fail = cannotread;
                break;
            }
            if (n == 0 && p.read > 0) {
                end = true;
                break;
            }
            *nin += n;
            b->n = n;
            b->done = false;
            b->failed = false;
            if (p.read == 0 && n < p.cap) {
                // The whole input is one block: this thread codes it, and no worker starts.
                codeblock(&p.workers[0], b, p.mode);
                b->done = true;
                p.read = p.claimed = 1;
                end = true;
                break;
            }
            {
                const std::lock_guard<std::mutex> g(p.lock);
                ++p.read;
            }
            p.ready.notify_one();
            if (started < threads && uint64_t(started) < p.read) {
                if (!workerbuffers(p, &p.workers[started])) {
                    fail = nomemory;
                    break;
                }
                // Without a thread for another worker, those already running do the work.
                if (startworker(p, started)) {
                    ++started;
                } else if (started > 0) {
                    threads = started;
                } else {
                    fail = nomemory;
                    break;
                }
            }
            if (n < p.cap) end = true;
        }
        if (fail != none || written == p.read) break;
        slot* b = &p.slots[written % p.nslots];
        {
            std::unique_lock<std::mutex> lk(p.lock);
            p.finished.wait(lk, [b] { return b->done; });
        }
        if (b->failed) {
            fail = nomemory;
            break;
        }
        joinbytes(j, b->coded, b->codedlen);
        joinbits(j, b->tail, b->tailcount);
        if (j.failed) {
            fail = cannotwrite;
            break;
        }
        if (report != nullptr) report(user, written, b->n, b->st);
        ++written;
    }
    {
        const std::lock_guard<std::mutex> g(p.lock);
        p.stop = true;
    }
    p.ready.notify_all();
    for (int i = 0; i < started; ++i) p.workers[i].thread.join();
    if (fail == none && !joinfinish(j)) fail = cannotwrite;
    *nout = j.total;
    return fail;
}

} // namespace

int defaultthreads(uint32_t blocksize) {
    int n = 0;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = CPU_COUNT(&cpus);
    if (n < 1) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? int(online < maxthreads ? online : maxthreads) : 1;
    }
    if (n > maxthreads) n = maxthreads;
    const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pagesize > 0) {
        // A worker's buffers and its slots: the text and a coded block about as long.
        const uint64_t cap = blocksize - 1;
        const uint64_t perthread = 4 * (cap + 1) + 2 * (cap + 2) + worksize(uint32_t(cap + 2)) + sizeof(bitwriter) +
                                   slotsperthread * 2 * (cap + 1);
        const uint64_t fit = uint64_t(pages) / 2 * uint64_t(pagesize) / perthread;
        if (fit < uint64_t(n)) n = fit < 1 ? 1 : int(fit);
    }
    return n;
}

context* newcontext() {
    context* c = new (std::nothrow) context{};
    return c;
}

void freecontext(context* c) {
    if (c == nullptr) return;
    freebuffers(c->p);
    freeone(c->one);
    delete c;
}

bool reserve(context* c, uint32_t blocksize, int threads) {
    if (threads == 1) return onebuffers(c->one, blocksize);
    pool& p = c->p;
    if (p.cap != blocksize - 1) {
        freebuffers(p);
        p.cap = blocksize - 1;
    }
    return workerbuffers(p, &p.workers[0]) && slotbuffers(p, &p.slots[0]);
}

failure compress(context* c, source* in, sink* out, const settings& set, int threads, blockfn report,
                 void* user, uint64_t* nin, uint64_t* nout) {
    *nout = 0;
    if (!reserve(c, set.blocksize, threads)) return nomemory;
    return threads == 1 ? compressone(c, in, out, set, report, user, nin, nout)
                        : compressparallel(c, in, out, set, threads, report, user, nin, nout);
}

} // namespace vusk
