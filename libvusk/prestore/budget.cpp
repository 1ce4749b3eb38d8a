// The memory budget of a restore on several threads and its shares (the input read
// ahead, the restored bytes waiting for the chain, the stores), the workers' block limit
// within it, and the threads that fit in it.
#include "parts.h"

#include <cstdlib>

#include "expand.h"
#include "vusk.h"

namespace lorv::threaded {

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

// The bytes of a store as allocated (none without one).
uint64_t storeheld(const blockstore& st) { return st.words ? storepagebytes(uint32_t(st.capacity)) : 0; }

// The segment's parts take base bytes of the ledger, whatever it has left, in place of
// those they took before.
void rebase(crew* cr, uint64_t base) {
    cr->ledger.used.fetch_add(base - cr->base, std::memory_order_relaxed);
    cr->base = base;
}

void openledger(crew* cr, expander& x, const restoresettings& set, const segment& s) {
    freetext(x.text);
    for (expander* w : cr->workers)
        if (w) freetext(w->text);
    // Nothing else is taken between segments: every part counts afresh.
    cr->ledger.used.store(0, std::memory_order_relaxed);
    cr->base = 0;
    cr->ledger.total = set.memory;
    x.text.store = storeheld(x.store);
    rebase(cr, x.text.store + s.n);
    cr->segbase = cr->base;
    x.text.ledger = &cr->ledger;
}

void fitworkers(shared& sh) {
    crew* cr = sh.cr;
    memoryledger& l = cr->ledger;
    const uint64_t used = l.used.load(std::memory_order_relaxed);
    const uint64_t left = used < l.total ? l.total - used : 0;
    // A worker: its expander, its store, and the block it restores past the cap. Half of
    // what is left at most for them, fewer and smaller ones where that is short (blocks
    // of the default size at least: a smaller limit would fail the file's own blocks).
    const uint64_t least = sh.work.limit < vuskformat::defaultblocksize ? sh.work.limit : vuskformat::defaultblocksize;
    uint64_t limit = sh.work.limit;
    auto cost = [](uint64_t entries) { return sizeof(expander) + storepagebytes(uint32_t(entries)) + entries; };
    size_t n = sh.most;
    while (n > 0 && uint64_t(n) * cost(limit) > left / 2) {
        if (limit > least) limit = limit / 2 > least ? limit / 2 : least;
        else --n;
    }
    sh.most = n;
    sh.work.limit = limit;
    // The bytes held ahead for the chain in what the workers leave.
    const uint64_t stores = uint64_t(n) * cost(limit);
    uint64_t held = thebudget(l.total).waiting;
    if (held > left - stores) held = left - stores;
    if (sh.window && sh.cap > held / sh.window) sh.cap = held / sh.window;
    // The crew's other expanders, and stores larger than this segment's, go.
    for (size_t i = 0; i < maxworkers; ++i) {
        expander*& w = cr->workers[i];
        if (!w) continue;
        if (i >= n) {
            freeexpander(w);
            w = nullptr;
        } else if (w->store.capacity > limit) {
            freestore(w->store);
        }
    }
    rebase(cr, cr->base + stores + (n ? held : 0));
}

void dropworkers(void* user) {
    shared& sh = *static_cast<shared*>(user);
    stopworkers(sh);
    // The chain restores every chunk's blocks itself from here on.
    for (chunk& k : sh.chunks) k.passed.store(true, std::memory_order_relaxed);
    for (expander* w : sh.cr->workers)
        if (w) {
            freestore(w->store);
            freetext(w->text);
        }
    // What the workers took goes back: the chain's store and the segment remain.
    rebase(sh.cr, sh.cr->segbase);
}

void closeledger(crew* cr, expander& x) {
    freetext(x.text);
    x.text.ledger = nullptr;
    for (expander* w : cr->workers)
        if (w) freetext(w->text);
    cr->ledger.used.store(0, std::memory_order_relaxed);
    cr->base = 0;
}

}  // namespace lorv::threaded

namespace lorv {

using namespace threaded;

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
