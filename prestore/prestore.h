// Restore of a compressed file on several threads, with the one-thread result: the same
// bytes, the same failure and the same partial output for every input.
#pragma once
#include <cstdint>
#include <cstdio>

#include "expander.h"

namespace lorv {

// Inputs of at most this many bytes are restored on one thread: one chunk.
constexpr uint64_t threadedleast = 4 << 10;

// Restores the file in (from its current position) into x.out on set.threads threads,
// with blocks of at most set.limit entries (the store grown to a larger block within it,
// as a restore of any block size grows it, whatever set.grow), checking only with
// set.checkonly; set.helpers is not used. x's coding state carries in and out as a
// restore on x alone would leave it; x.out is started by the caller (unless checking
// only), x.store holds at least the default block size (or the limit, when less).
// *taken gets the bytes of the file taken in. The file is read in segments of segbytes
// bytes (0: the budget's share for the input). ok, or the failure.
failure restorethreaded(expander& x, FILE* in, const restoresettings& set, uint64_t* taken, uint64_t segbytes = 0);

// The same over the n bytes at data.
failure restorethreaded(expander& x, const uint8_t* data, uint64_t n, const restoresettings& set, uint64_t* taken);

// The threads that a restore of blocks of up to limit entries is given for a count asked
// (0: one for each of processors, fewer where their stores would not fit in the memory
// budget, less the input read ahead and the restored bytes held).
int restorethreads(int asked, uint64_t limit, uint64_t memory, int processors);

}  // namespace lorv
