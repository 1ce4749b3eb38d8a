// The restorer's internal entry points: an expander on the heap and the block loop
// over a file or over bytes in memory. For the library and for tests, benchmarks and
// fuzz targets; not installed. Nothing here is process-wide: every call acts on the
// expander it is given.
#pragma once
#include <cstdint>
#include <cstdio>

#include "expander.h"

namespace lorv {

// A fresh expander (as a new process would have it, no store yet), or null.
expander* newexpander();
// Frees x's store and x itself (null is fine).
void freeexpander(expander* x);

// The most entries a store is given with the block size "any": those whose store takes
// at most memory bytes (the budget the library gives: half the physical memory), and
// below 2^31.
uint64_t anyblocklimit(uint64_t memory);

}  // namespace lorv
