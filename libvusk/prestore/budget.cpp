// The memory budget of a restore on several threads and its shares (the input read
// ahead, the restored bytes waiting for the chain, the stores), the workers' block limit
// within it, and the threads that fit in it.
#include "parts.h"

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
