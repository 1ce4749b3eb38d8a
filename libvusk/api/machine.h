// What the library reads of the machine, in this one place, each with one fallback: the
// physical memory and the processors the process may run on. The library's defaults are
// decided from them at the API and passed down; no stage below reads the machine.
// Internal: not installed.
#pragma once
#include <fcntl.h>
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

// The share of the processors that other work leaves free now, in 1/1024ths of the
// processors the process may run on (-1 where the system does not say): the threads
// runnable on the whole machine (the fourth field of /proc/loadavg, "running/total"),
// less ours, over the processors online. A restore on threads takes no more workers than
// that share gives, since a worker beside another's busy thread gets a small part of a
// processor and a chain that waits for it waits for the whole of the other's turn.
// Asked again this often while a restore goes on (ns): each ask is a read of the file.
constexpr uint64_t freeshareevery = 20'000'000;

inline int freeshare(int ours) {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    // "0.07 1.70 2.92 2/239 3357": the running count follows the third blank.
    const char* p = text;
    for (int blanks = 0; *p && blanks < 3; ++p) blanks += *p == ' ';
    long running = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) running = running * 10 + (*p - '0');
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (!digits || *p != '/' || online < 1) return -1;
    const long others = running > ours ? running - ours : 0;
    return others >= online ? 0 : int(1024 * (online - others) / online);
}

}  // namespace vuskmachine
