// The block loop. The caller's thread reads block after block into a
// ring of slots, a fixed number per worker; each worker takes the next block read, sorts
// it and codes it into the slot's own bit string; the caller's thread joins the coded
// blocks in their order, each at the bit where the one before it ended, and writes
// them. Memory is bounded by the slots and the workers' buffers, whatever the input's
// length.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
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

} // namespace

// joined: the output, where the coded blocks are joined at the bit where each one
// before ended.
struct context {
    pool p;
    bitwriter joined;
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
    bool used[vuskformat::nvalues];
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

// Starts worker id; false when the system has no thread for it. The worker begins
// with the process's signals blocked (all but those a fault raises in the thread
// itself), so that a signal meant for the program reaches the caller's thread, which
// may hold it back while it makes a file.
bool startworker(pool& p, int id) {
    sigset_t all, old;
    sigfillset(&all);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
        p.workers[id].thread = std::thread(work, &p, &p.workers[id]);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// The one block loop: this thread reads the blocks and joins the coded ones, threads
// workers (1 or more) sort and code them.
failure compressblocks(context* c, source* in, sink* out, const settings& set, int threads, blockfn report,
                       void* user, uint64_t* nin, uint64_t* nout) {
    pool& p = c->p;
    bitwriter* w = &c->joined;
    p.nslots = uint64_t(threads) * slotsperthread;
    p.mode = set.mode;
    p.read = 0;
    p.claimed = 0;
    p.stop = false;
    bitstartsink(w, out);
    *nin = 0;
    failure fail = ok;
    int started = 0;
    uint64_t written = 0, textdone = 0;
    bool end = false;
    while (fail == ok) {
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
        if (fail != ok || written == p.read) break;
        slot* b = &p.slots[written % p.nslots];
        {
            std::unique_lock<std::mutex> lk(p.lock);
            p.finished.wait(lk, [b] { return b->done; });
        }
        if (b->failed) {
            fail = nomemory;
            break;
        }
        bitputbytes(w, b->coded, b->codedlen);
        bitput(w, uint32_t(b->tail), b->tailcount);
        if (w->failed) {
            fail = out->fail;  // the joined bits go to out alone
            break;
        }
        if (report != nullptr) report(user, written, b->n, b->st);
        ++written;
        textdone += b->n;
        // The bytes that the bits so far fill: after the last block, the whole output.
        if (set.progress != nullptr)
            set.progress(set.progressuser, textdone, w->total + uint64_t(w->used) + uint64_t(w->count + 7) / 8);
    }
    {
        const std::lock_guard<std::mutex> g(p.lock);
        p.stop = true;
    }
    p.ready.notify_all();
    for (int i = 0; i < started; ++i) p.workers[i].thread.join();
    if (fail == ok && !bitfinish(w)) fail = out->fail;
    *nout = w->total;
    return fail;
}

} // namespace

int defaultthreads(uint32_t blocksize, int processors, uint64_t memory) {
    int n = processors < 1 ? 1 : processors > maxthreads ? maxthreads : processors;
    // A worker's buffers and its slots: the text and a coded block about as long.
    const uint64_t cap = blocksize - 1;
    const uint64_t perthread = 4 * (cap + 1) + 2 * (cap + 2) + worksize(uint32_t(cap + 2)) + sizeof(bitwriter) +
                               slotsperthread * 2 * (cap + 1);
    const uint64_t fit = memory / perthread;
    if (fit < uint64_t(n)) n = fit < 1 ? 1 : int(fit);
    return n;
}

context* newcontext() {
    context* c = new (std::nothrow) context{};
    return c;
}

void freecontext(context* c) {
    if (c == nullptr) return;
    freebuffers(c->p);
    delete c;
}

bool reserve(context* c, uint32_t blocksize) {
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
    if (!reserve(c, set.blocksize)) return nomemory;
    return compressblocks(c, in, out, set, threads, report, user, nin, nout);
}

} // namespace vusk
