// vusk_restore_threads on a compressed file read into memory: the wall time of each
// thread count given, the median of a few runs, and whether the bytes match one thread's.
//   prestorebench FILE BLOCKSIZE RUNS THREADS...   (BLOCKSIZE 0: any block)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "vusk.h"

// Reads in 64 KiB pieces until fread returns 0; a file that cannot be opened gives an empty
// vector, just as an empty file does.
static std::vector<unsigned char> readall(const char* name) {
    std::vector<unsigned char> v;
    FILE* f = fopen(name, "rb");
    if (!f) return v;
    unsigned char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + got);
    fclose(f);
    return v;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: prestorebench FILE BLOCKSIZE RUNS THREADS...\n");
        return 2;
    }
    const std::vector<unsigned char> src = readall(argv[1]);
    uint32_t blocksize = uint32_t(strtoul(argv[2], nullptr, 10));
    if (blocksize == 0) blocksize = VUSK_BLOCKSIZE_ANY;
    const int runs = atoi(argv[3]);
    void* ref = nullptr;
    size_t reflen = 0;
    // The reference for every later run: its result code is kept, not acted on, so a failing input
    // is still timed.
    int rc = vusk_restore_alloc(&ref, &reflen, src.data(), src.size(), blocksize);
    printf("%s: %zu bytes, restores to %zu (%s)\n", argv[1], src.size(), reflen, vusk_result_text(rc));
    // The extra byte keeps the buffer non-empty when nothing is restored.
    std::vector<unsigned char> dst(reflen + 1);
    for (int a = 4; a < argc; ++a) {
        const int t = atoi(argv[a]);
        std::vector<double> times;
        bool same = true;
        for (int r = 0; r < runs; ++r) {
            // Carries the capacity in and the restored length out, so it is set afresh for each
            // run.
            size_t len = dst.size();
            const auto t0 = std::chrono::steady_clock::now();
            const int got = vusk_restore_threads(dst.data(), &len, src.data(), src.size(), blocksize, t);
            const auto t1 = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double>(t1 - t0).count());
            // One mismatch marks the whole row; the length is compared before the bytes, and
            // outside the timed span.
            same = same && got == rc && len == reflen && memcmp(dst.data(), ref, reflen) == 0;
        }
        std::sort(times.begin(), times.end());
        // With an even count this takes the upper middle: of 4 runs, the third fastest.
        const double med = times[times.size() / 2];
        // The rate counts restored bytes: 50,000,000 in 0.25 s prints 200.0.
        printf("threads %2d: %.3f s  %7.1f MB/s out  %s\n", t, med, double(reflen) / med / 1e6,
               same ? "same" : "DIFFERENT");
    }
    vusk_free(ref);
    return 0;
}
