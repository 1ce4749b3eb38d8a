// The block loop on several threads: the caller's thread reads blocks and writes the
// coded ones in order; worker threads sort and code them, each into a bit string of its
// own. The output is byte for byte that of the loop on one thread.
#pragma once
#include <cstdint>
#include <cstdio>

#include "compress.h"

namespace vusk {

constexpr int maxthreads = 1024;

// The default thread count: the processors the process may run on, fewer where their
// blocks in flight would not fit in half of the physical memory; at least 1.
int defaultthreads(uint32_t blocksize);

// Buffers of the first worker and the first block for the block size; false when they
// cannot be had (the rest are taken as the blocks come).
bool parallelbuffers(uint32_t blocksize);

// Compresses in to out with threads workers (2 to maxthreads), after parallelbuffers;
// an input of one block is coded on the caller's thread. The -s2 lines go to msg.
// Returns nullptr or a failure text (nomemory, cannotread, cannotwrite); no worker
// runs when it returns.
const char* compressparallel(FILE* in, FILE* out, const settings& set, int threads, FILE* msg,
                             uint64_t* nin, uint64_t* nout);

} // namespace vusk
