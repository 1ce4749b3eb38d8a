// The block search (nextstartbefore) beside the plain search that judges every position
// in turn with startfits, over whole compressed files in pieces as the restore on
// threads takes them: MB/s of each, best of a few runs, and a check that both give the
// same positions.
//
//   scanbench [-r runs] file.vusk ...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scan.h"

// The plain search: every position judged in turn by the per-position filter. The
// yardstick that the word-wide search must match, position for position.
namespace plainsearch {

uint64_t nextstartbefore(const uint8_t* data, uint64_t nbytes, uint64_t from, uint64_t to) {
    const uint64_t end = to < 8 * nbytes ? to : 8 * nbytes;
    for (uint64_t p = from; p < end; ++p)
        if (lorv::startfits(data, nbytes, p)) return p;
    return end;
}

}  // namespace plainsearch

namespace {

using searchfn = uint64_t (*)(const uint8_t*, uint64_t, uint64_t, uint64_t);

// Bits searched per call, as the restore on threads asks for them.
constexpr uint64_t piecebits = 8 * (16 << 10);

// Every position the search finds from the first bit to the last, a piece at a time.
std::vector<uint64_t> searchall(searchfn f, const std::vector<uint8_t>& b) {
    std::vector<uint64_t> found;
    const uint64_t nbits = 8 * b.size();
    for (uint64_t p = 0; p < nbits;) {
        const uint64_t to = nbits - p > piecebits ? p + piecebits : nbits;
        const uint64_t q = f(b.data(), b.size(), p, to);
        if (q >= to) {
            p = to;
        } else {
            found.push_back(q);
            p = q + 1;
        }
    }
    return found;
}

// The best time of runs searches of the whole file, in seconds; found the positions.
double besttime(searchfn f, const std::vector<uint8_t>& b, int runs, std::vector<uint64_t>& found) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        found = searchall(f, b);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

bool readfile(const char* path, std::vector<uint8_t>& b) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    b.clear();
    uint8_t buf[1 << 16];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, first = 1;
    if (argc > 2 && strcmp(argv[1], "-r") == 0) runs = atoi(argv[2]), first = 3;
    if (first >= argc || runs < 1) {
        fprintf(stderr, "usage: scanbench [-r runs] file.vusk ...\n");
        return 2;
    }
    printf("%-28s %10s %9s %9s %9s %7s\n", "file", "bytes", "found", "plain MB/s", "search MB/s", "ratio");
    int status = 0;
    for (int i = first; i < argc; ++i) {
        std::vector<uint8_t> b;
        if (!readfile(argv[i], b)) {
            fprintf(stderr, "scanbench: cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<uint64_t> oldfound, newfound;
        // In turn, so that a change of load falls on both alike.
        double told = 1e30, tnew = 1e30;
        for (int r = 0; r < runs; ++r) {
            const double a = besttime(plainsearch::nextstartbefore, b, 1, oldfound);
            const double c = besttime(lorv::nextstartbefore, b, 1, newfound);
            told = a < told ? a : told;
            tnew = c < tnew ? c : tnew;
        }
        const char* name = strrchr(argv[i], '/') ? strrchr(argv[i], '/') + 1 : argv[i];
        const double mb = double(b.size()) / 1e6;
        printf("%-28s %10zu %9zu %9.1f %9.1f %7.2f%s\n", name, b.size(), newfound.size(), mb / told, mb / tnew,
               told / tnew, oldfound == newfound ? "" : "  DIFFERENT POSITIONS");
        if (oldfound != newfound) status = 1;
    }
    return status;
}
