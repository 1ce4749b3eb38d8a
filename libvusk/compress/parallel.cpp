// The block loop. The caller's thread reads block after block into a
// ring of slots, a fixed number per worker; each block read is a job on the context's
// thread pool, which sorts it and codes it into the slot's own bit string with a
// worker's buffers; the caller's thread joins the coded blocks in their order, each at
// the bit where the one before it ended, and writes them (running a block's job itself
// when no worker has taken it), each followed by its seal when the file is sealed.
// Memory is bounded by the slots and the workers' buffers, whatever the input's length.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "parallel.h"
#include "pool.h"
#include "seal.h"

namespace vusk {

namespace {

// Blocks in flight per worker: one being coded, one read ahead or waiting to be written.
constexpr int slotsperthread = 2;
constexpr int maxslots = maxthreads * slotsperthread;

// A worker's buffers: the sort's suffix array, the symbols, the coder's work area and a
// bit writer to memory. A block's job holds one while it codes.
struct scratch {
    int32_t* sa;
    uint16_t* syms;
    void* work;
    bitwriter* bits;
};

struct pool;

// One block in flight: its text, then its bits: codedlen whole bytes in coded, and
// tailcount more (the low bits of tail); hash is its text's, for its seal.
struct slot {
    uint8_t* text;
    size_t n;
    uint64_t hash;
    uint8_t* coded;
    uint64_t codedcap, codedlen;
    uint64_t tail;
    int tailcount;
    blockstats st;
    bool failed;  // the sort's memory or its bit string's growth was not there
    pool* owner;
    vuskpool::group coding;  // the block's job, until it is coded or failed
};

// What the jobs share. lock guards idle, nidle and stop. A slot's fields belong to the
// reader until its job is submitted, then to the job, then (once the writer's wait for
// the slot's group returns) to the writer.
struct pool {
    uint32_t cap;  // bytes of text per block of the buffers below; 0: none
    scratch workers[maxthreads];
    slot slots[maxslots];
    uint64_t nslots;
    int mode;
    bool check;  // the blocks' texts hashed for their seals
    std::mutex lock;
    std::condition_variable freed;
    int idle[maxthreads];  // the workers' buffers no job holds
    int nidle;
    bool stop;  // a failure: jobs not yet begun code nothing
};

} // namespace

// joined: the output, where the coded blocks are joined at the bit where each one
// before ended. threads: the context's workers, kept from call to call.
struct context {
    pool p;
    bitwriter joined;
    vuskpool::pool threads;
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

// Sorts and codes one block into its slot's bit string (hashing its text first when
// checked: the sort overwrites it). The slot lends its buffer to the worker's bit writer
// and takes it back, grown as the block needed.
void codeblock(scratch* s, slot* b, int mode, bool check) {
    b->hash = check ? vuskformat::sealhash(b->text, b->n) : 0;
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

// A block's job: codes its slot with the buffers of a worker that no other job holds.
// Only as many jobs as the call's threads code at once, whichever threads run them; a
// job waits for buffers only while others code, which then give theirs back.
void codejob(void* user) {
    slot* b = static_cast<slot*>(user);
    pool& p = *b->owner;
    int id;
    {
        std::unique_lock<std::mutex> lk(p.lock);
        p.freed.wait(lk, [&p] { return p.stop || p.nidle > 0; });
        if (p.stop) {
            b->failed = true;
            return;
        }
        id = p.idle[--p.nidle];
    }
    scratch* s = &p.workers[id];
    if (workerbuffers(p, s)) {
        codeblock(s, b, p.mode, p.check);
    } else {
        b->failed = true;
    }
    const std::lock_guard<std::mutex> g(p.lock);
    p.idle[p.nidle++] = id;
    p.freed.notify_one();
}

// The writer's wait for a slot's block: coded when it returns, on this thread if no
// worker had taken it.
void waitblock(context* c, slot* b) { vuskpool::wait(&c->threads, &b->coding); }

// What the seals sum: the restored bytes and the chain of block hashes so far.
struct sealsums {
    uint64_t end, chain;
};

// Writes the seal of the block just written, block number index (its low 32 bits), the
// file's last when last. Its fields are always sealable: the end is at least the length.
void putseal(bitwriter* w, const slot& b, uint64_t index, bool last, sealsums* sums) {
    sums->end += b.n;
    sums->chain = vuskformat::sealchain(sums->chain, b.hash);
    vuskformat::sealfields f;
    f.length = uint32_t(b.n);
    f.hash = b.hash;
    f.kind = last ? vuskformat::seallast : vuskformat::sealsummedat(uint32_t(index)) ? vuskformat::sealsummed
                                                                                      : vuskformat::sealplain;
    if (f.kind != vuskformat::sealplain) {
        f.index = uint32_t(index);
        f.end = sums->end;
        f.chain = sums->chain;
    }
    uint8_t bits[vuskformat::sealmaxbytes];
    const int n = vuskformat::sealbits(f, bits, 0);
    bitputbytes(w, bits, uint64_t(n / 8));
    if (n % 8 != 0) bitput(w, uint32_t(bits[n / 8] >> (8 - n % 8)), n % 8);
}

// The one block loop: this thread reads the blocks and joins the coded ones, threads
// workers (1 or more) sort and code them.
failure compressblocks(context* c, source* in, sink* out, const settings& set, int threads, blockfn report,
                       void* user, uint64_t* nin, uint64_t* nout) {
    pool& p = c->p;
    bitwriter* w = &c->joined;
    p.nslots = uint64_t(threads) * slotsperthread;
    p.mode = set.mode;
    p.check = set.check;
    p.stop = false;
    p.nidle = threads;
    for (int i = 0; i < threads; ++i) p.idle[i] = threads - 1 - i;
    vuskpool::setthreads(&c->threads, threads);
    bitstartsink(w, out);
    *nin = 0;
    failure fail = ok;
    uint64_t read = 0, written = 0, textdone = 0;
    sealsums sums{0, 0};
    bool end = false;
    while (fail == ok) {
        // Read ahead while a slot is free; a job for each block.
        while (!end && read - written < p.nslots) {
            slot* b = &p.slots[read % p.nslots];
            if (!slotbuffers(p, b)) {
                fail = nomemory;
                break;
            }
            const size_t n = sourceread(in, b->text, p.cap);
            if (in->failed) {
                fail = cannotread;
                break;
            }
            if (n == 0 && read > 0) {
                end = true;
                break;
            }
            *nin += n;
            b->n = n;
            b->failed = false;
            b->owner = &p;
            ++read;
            if (read == 1 && n < p.cap) {
                // The whole input is one block: this thread codes it, and no worker starts.
                codeblock(&p.workers[0], b, p.mode, p.check);
                end = true;
                break;
            }
            // Without a thread for another worker, those there are and this one do the work.
            vuskpool::submit(&c->threads, &b->coding, codejob, b);
            if (n < p.cap) end = true;
        }
        if (fail != ok || written == read) break;
        slot* b = &p.slots[written % p.nslots];
        waitblock(c, b);
        if (b->failed) {
            fail = nomemory;
            break;
        }
        bitputbytes(w, b->coded, b->codedlen);
        bitput(w, uint32_t(b->tail), b->tailcount);
        // Blocks are read ahead until the slots are full or the input ends, so the block
        // written is the last one exactly when the input has ended and it is the last read.
        if (set.check) putseal(w, *b, written, end && written + 1 == read, &sums);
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
    // After a failure, the blocks read and not written: those begun end, the rest are
    // dropped.
    {
        const std::lock_guard<std::mutex> g(p.lock);
        p.stop = true;
    }
    for (; written < read; ++written) waitblock(c, &p.slots[written % p.nslots]);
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
