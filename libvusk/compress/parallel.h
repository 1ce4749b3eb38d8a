// The compressor's block loop, on one worker thread or several, and the context that holds all
// their state: buffers, the worker pool and the writers. A context is made and freed by
// its caller; two contexts share nothing.
#pragma once
#include <cstdint>
#include <cstdio>

#include "compress.h"

namespace vusk {

constexpr int maxthreads = 1024;

// How a compression ended: ok, nomemory, cannotread, or the sink's failure
// (cannotwrite, outputfull).
using vuskformat::failure;
using enum vuskformat::failure;

// The default thread count: one for each of processors, fewer where their blocks in
// flight would not fit in memory bytes; at least 1.
int defaultthreads(uint32_t blocksize, int processors, uint64_t memory);

struct context;
context* newcontext();  // null without the memory
void freecontext(context* c);

// Called as each block is written, in order.
typedef void (*blockfn)(void* user, uint64_t block, size_t n, const blockstats& st);

// Buffers for the block size: the first worker's and the first block's (the rest are
// taken as the blocks come); false when they cannot be had.
bool reserve(context* c, uint32_t blocksize);

// Compresses in to out with threads workers (1 to maxthreads), after reserve; an input
// of one block is coded on the caller's thread. The context keeps its worker threads for
// its next call; none of them runs for it when it returns, and without any the caller's
// thread codes every block. A buffer
// sink whose room runs out fails as outputfull.
failure compress(context* c, source* in, sink* out, const settings& set, int threads, blockfn report,
                 void* user, uint64_t* nin, uint64_t* nout);

} // namespace vusk
