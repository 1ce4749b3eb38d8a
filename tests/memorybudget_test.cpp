// The memory budget of a restorer (vusk_restorer_set_memory) holds for the restore on
// threads as for the one on one thread: files of a few bytes or a few megabytes that
// restore to blocks of runs near the largest whose store fits the budget, restored to
// /dev/null in a child process each, whose peak resident set (wait4) is that restore's
// own. The result (code, bytes restored) is the same for every thread count.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blockwriter.h"
#define VUSK_STATIC_LINKING_ONLY
#include "vusk.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t mib = uint64_t(1) << 20;
constexpr uint64_t budget = 128 * mib;
// What a restore holds beside its budget: the chain's expander (1.4 MB: the walk's marks
// and kept area, the output window, the reader), the pool's threads (their stacks and
// the allocator's arenas), the segment's chunk table, and the library's code and data;
// measured at 3 to 8 MB above the budget for the files below on 1 to 15 threads.
constexpr uint64_t fixedslack = 16 * mib;

// Entries of a block whose split store (5 bytes an entry) takes nearly the whole budget.
constexpr uint64_t nearlimit = (budget - 4 * mib) / 5;

struct outcome {
    int rc = 1;  // no result: the child did not report
    uint64_t restored = 0;
    uint64_t peak = 0;  // bytes
};

uint64_t residentnow() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return 1024 * std::stoull(line.substr(6));
    return 0;
}

// The file restored to /dev/null on threads threads within the budget, in a child.
outcome restoreinchild(const bytes& file, int threads) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        outcome o;
        vusk_restorer* r = vusk_restorer_create();
        FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
        FILE* out = fopen("/dev/null", "wb");
        if (r && in && out && vusk_restorer_set_memory(r, budget) == VUSK_OK &&
            vusk_restorer_set_threads(r, threads) == VUSK_OK &&
            // Every thread asked for, however busy the machine running the tests is.
            vusk_restorer_set_busy_check(r, 0) == VUSK_OK) {
            o.rc = vusk_restore_file(r, in, out);
            vusk_restorer_counts(r, nullptr, &o.restored);
        }
        (void)!write(fds[1], &o, sizeof o);
        _exit(0);
    }
    close(fds[1]);
    outcome o;
    if (read(fds[0], &o, sizeof o) != sizeof o) o = {};
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    o.peak = 1024 * uint64_t(ru.ru_maxrss);
    return o;
}

bytes runsfile(int nblocks, uint64_t entries) {
    bitwriter bw;
    for (int i = 0; i < nblocks; ++i) putrunblock(bw, entries);
    return bw.finish();
}

// A megabyte of blocks that do not compress, thousands of blocks of runs, then blocks
// of runs near the limit: the workers hold bytes and stores when the chain's store grows.
bytes mixedfile() {
    std::mt19937 rng(17);
    bitwriter bw;
    putnoiseblocks(bw, rng, 10, 100000);
    for (int i = 0; i < 3000; ++i) putrunblock(bw, 900000);
    for (int i = 0; i < 3; ++i) putrunblock(bw, nearlimit);
    return bw.finish();
}

// The same blocks of runs, then a cut block: a failure after bytes restored.
bytes cutfile() {
    bitwriter bw;
    for (int i = 0; i < 3; ++i) putrunblock(bw, nearlimit);
    const malformedfile& cut = malformed("cut");
    bytes b = bw.finish();
    b.insert(b.end(), cut.bytes.begin(), cut.bytes.end());
    return b;
}

TEST(memorybudget, hostilefileskeepwithinthebudgetoneverythreadcount) {
#ifdef VUSK_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory resident";
#endif
    struct named {
        const char* name;
        bytes file;
    };
    const std::vector<named> files = {
        {"four blocks of runs in a few bytes", runsfile(4, nearlimit)},
        {"a block of runs over the limit", runsfile(1, 2 * nearlimit)},
        {"noise, small runs, then large ones", mixedfile()},
        {"large runs, then a cut block", cutfile()},
    };
    const uint64_t base = residentnow();
    for (const named& f : files) {
        SCOPED_TRACE(f.name);
        const outcome one = restoreinchild(f.file, 1);
        ASSERT_NE(one.rc, 1);
        for (int t : {1, 2, 4, 15}) {
            const outcome o = t == 1 ? one : restoreinchild(f.file, t);
            EXPECT_EQ(o.rc, one.rc) << t << " threads";
            EXPECT_EQ(o.restored, one.restored) << t << " threads";
            EXPECT_LE(o.peak, base + budget + fixedslack)
                << t << " threads: peak " << o.peak / mib << " MiB, budget " << budget / mib << " MiB";
        }
    }
}

// The budget also bounds the block size "any": a block whose store does not fit fails,
// on one thread and on several alike, and one that fits restores.
TEST(memorybudget, thebudgetboundstheanyblocksize) {
    const outcome small = restoreinchild(runsfile(1, 2 * nearlimit), 1);
    EXPECT_EQ(small.rc, VUSK_E_BLOCKSIZE);
    EXPECT_EQ(restoreinchild(runsfile(1, 2 * nearlimit), 4).rc, VUSK_E_BLOCKSIZE);
    const outcome fits = restoreinchild(runsfile(1, nearlimit), 4);
    EXPECT_EQ(fits.rc, VUSK_OK);
    EXPECT_EQ(fits.restored, nearlimit - 1);
}

}  // namespace
