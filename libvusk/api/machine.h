// What the library reads of the machine, in this one place, each with one fallback: the
// physical memory and the processors the process may run on. The library's defaults are
// decided from them at the API and passed down; no stage below reads the machine.
// Internal: not installed.
#pragma once
#include <sched.h>
#include <unistd.h>

#include <cstdint>

#include "vusk.h"

namespace vuskmachine {

// The memory taken as the machine's where the system does not say: a small machine's.
constexpr uint64_t assumedmemory = uint64_t(1) << 30;

inline uint64_t physicalbytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pagesize > 0 ? uint64_t(pages) * uint64_t(pagesize) : assumedmemory;
}

// The memory that the library's defaults take at most: half the physical memory.
inline uint64_t memorybudget() { return physicalbytes() / 2; }

// The processors of the affinity mask (the online ones where it cannot be read), 1 to
// VUSK_THREADS_MAX: the default thread count before the memory has its say.
inline int processors() {
    cpu_set_t set;
    long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n < 1) n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > VUSK_THREADS_MAX ? VUSK_THREADS_MAX : int(n);
}

}  // namespace vuskmachine
