// The crew of a restorer context: its pool and its workers' expanders, made on first use
// and kept across calls, files and segments; and the calls given no crew, on one of
// their own.
#include "parts.h"

#include <cstdlib>
#include <new>

#include "expand.h"

namespace lorv::threaded {

// The crew's pool, created on first use, with threads threads at least; false without
// memory for it.
bool readycrew(crew* cr, int threads) {
    if (!cr->pool) cr->pool = new (std::nothrow) vuskpool::pool;
    if (!cr->pool) return false;
    vuskpool::setthreads(cr->pool, threads);
    return true;
}

}  // namespace lorv::threaded

namespace lorv {

using namespace threaded;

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

}  // namespace lorv
