// Restore of a compressed file on several threads, with the one-thread result: the same
// bytes, the same failure and the same partial output for every input.
#pragma once
#include <cstdint>
#include <cstdio>

#include "expander.h"

namespace vuskpool {
struct pool;
}

namespace lorv {

// Inputs of at most this many bytes are restored on one thread: one chunk.
constexpr uint64_t threadedleast = 4 << 10;

// Workers of a restore at once, at most (VUSK_THREADS_MAX).
constexpr int maxworkers = 1024;

// The threads and the workers' memory of a restorer context, kept across its calls,
// files and segments: the pool, created on first use and grown to each call's thread
// count, and an expander for each worker, created on first use and its store grown when
// a block needs more. The context's owner alone uses it, one call at a time.
struct crew {
    vuskpool::pool* pool;
    expander* workers[maxworkers];
    // The memory budget of the call under way and the bytes its parts have taken; base:
    // those that the segment's parts took at its start (the chain's store, the input, the
    // workers' stores and the bytes they may hold).
    memoryledger ledger;
    uint64_t base;
    uint64_t segbase;  // what the chain's store and the segment take of it
};

// A crew with no pool and no expander yet (null without memory), and its end: the pool's
// threads joined, the expanders freed, and also also (its owner's), beside them (null is
// fine for either).
crew* newcrew();
void freecrew(crew* cr, expander* also = nullptr);

// Restores the file in (from its current position) into x.out on set.threads threads,
// with blocks of at most set.limit entries (the store grown to a larger block within it,
// as a restore of any block size grows it, whatever set.grow), checking only with
// set.checkonly; set.pool is not used. x's coding state carries in and out as a
// restore on x alone would leave it; x.out is started by the caller (unless checking
// only), x.store holds at least the default block size (or the limit, when less).
// *taken gets the bytes of the file taken in. The file is read in segments of segbytes
// bytes (0: the budget's share for the input). The workers are cr's. ok, or the failure.
failure restorethreaded(expander& x, FILE* in, const restoresettings& set, uint64_t* taken, uint64_t segbytes,
                        crew* cr);

// The same over the n bytes at data.
failure restorethreaded(expander& x, const uint8_t* data, uint64_t n, const restoresettings& set, uint64_t* taken,
                        crew* cr);

// The same two on a crew of the call's own.
failure restorethreaded(expander& x, FILE* in, const restoresettings& set, uint64_t* taken, uint64_t segbytes = 0);
failure restorethreaded(expander& x, const uint8_t* data, uint64_t n, const restoresettings& set, uint64_t* taken);

// The threads that a restore of blocks of up to limit entries is given for a count asked
// (0: one for each of processors, fewer where their stores would not fit in the memory
// budget, less the input read ahead and the restored bytes held).
int restorethreadcount(int asked, uint64_t limit, uint64_t memory, int processors);

}  // namespace lorv
