// Fuzz target: the whole block expander on arbitrary bytes, through expandfile on an
// expander of the run's own, as the library's restorer calls it. An input is one or more files separated by "FILE", restored one
// after another as one run of the program would (coding tables and selector lookup
// carry over between them). The first byte of each file picks the block size in force
// for it (and may fill the output's disk); the rest is the compressed file. Each input
// starts from a fresh process's
// state and is run twice: the two runs must agree, or state leaked between inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expand.h"

namespace {

#ifdef LORV_GLOBAL_EXPANDER
// An earlier revision's expander, one per process (fuzz/crosscheck.sh builds that with
// this harness): the same calls, on the process's one expander.
struct runexpander {};
runexpander* startrun() {
    resetexpander();
    static runexpander one;
    return &one;
}
void endrun(runexpander*) {}
bool reserve(runexpander&, uint32_t blocksize) { return storefits(blocksize) || allocstore(blocksize); }
const char* expandone(runexpander&, FILE* in, FILE* out, uint32_t blocksize) { return expandfile(in, out, blocksize); }
#else
using runexpander = lorv::expander;
runexpander* startrun() { return lorv::newexpander(); }
void endrun(runexpander* x) { lorv::freeexpander(x); }
bool reserve(runexpander& x, uint32_t blocksize) {
    return lorv::storefits(x.store, blocksize) || lorv::allocstore(x.store, blocksize);
}
const char* expandone(runexpander& x, FILE* in, FILE* out, uint32_t blocksize) {
    return lorv::failedtext(lorv::expandfile(x, in, out, blocksize));
}
#endif

const char* const texts[] = {
    "wrong first character", "wrong usage table", "decode tables wrong", "blocksize too small",
    "not exactly one end of text in block", "block transform wrong", "end of file too early ",
    "cannot read input", "cannot write output",
};

const uint32_t sizes[] = {1000, 100000, 200000};
// Size byte 255: a block size past 2^24, the split store layout. Its blocks can hold
// 17 million entries each, so such a file is cut to a few bytes to keep runs quick.
// Even so the 85 MB store costs more to allocate under the sanitizers than the rest of
// a run: the variant built with VUSK_FUZZ_PACKED (fuzzpacked) reads 255 as 200000,
// for long runs on the packed layout.
#ifdef VUSK_FUZZ_PACKED
constexpr bool splitlayout = false;
#else
constexpr bool splitlayout = true;
#endif
constexpr uint8_t splitpick = 255;
constexpr uint32_t splitsize = 17000000;
constexpr size_t splitcap = 32;

const char separator[] = "FILE";
constexpr size_t seplen = sizeof separator - 1;

// Size bytes 192 to 254 (block size by the byte modulo 3 as for the others): the output's
// disk fills up after (byte - 192) * 4096 bytes.
constexpr uint8_t fullpick = 192;

// The output: bytes are only counted and hashed. Like a disk, it takes what fits of
// its room, so what reaches it before a failure does not depend on how writes are cut.
struct sink {
    uint64_t hash, count, room;
    bool refused;
};

ssize_t sinkwrite(void* cookie, const char* buf, size_t n) {
    sink& s = *static_cast<sink*>(cookie);
    const size_t want = n;
    if (n > s.room - s.count) n = size_t(s.room - s.count);
    if (n == 0 && want > 0) {
        s.refused = true;
        return 0;
    }
    for (size_t i = 0; i < n; ++i) s.hash = (s.hash ^ uint8_t(buf[i])) * 0x100000001b3u;
    s.count += n;
    return ssize_t(n);
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x9e3779b97f4a7c15u + (h >> 29); }

// Restores one file; folds its outcome into the digest.
uint64_t restoreone(runexpander& x, const uint8_t* data, size_t size, uint64_t digest) {
    if (size == 0) return digest;
    const uint8_t pick = data[0];
    const bool split = splitlayout && pick == splitpick;
    const uint32_t blocksize = split ? splitsize : sizes[pick % 3];
    ++data, --size;
    if (split && size > splitcap) size = splitcap;
    if (!reserve(x, blocksize)) return mix(digest, 1);

    // An empty buffer cannot be opened in memory; an empty file can.
    FILE* in = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fopen("/dev/null", "rb");
    const uint64_t room = !split && pick >= fullpick ? uint64_t(pick - fullpick) << 12 : UINT64_MAX;
    sink s{0xcbf29ce484222325u, 0, room, false};
    FILE* out = fopencookie(&s, "wb", cookie_io_functions_t{nullptr, sinkwrite, nullptr, nullptr});
    if (!in || !out) abort();
    const char* failure = expandone(x, in, out, blocksize);
    fclose(in);
    // As the program closes the output: unwritten bytes there fail the file too.
    if (fclose(out) != 0 && !failure) failure = "cannot write output";
    if (s.refused && !failure) abort();  // a lost write reported as a restore

    int code = 0;
    if (failure) {
        code = -1;
        for (int i = 0; i < int(sizeof texts / sizeof texts[0]); ++i)
            if (strcmp(failure, texts[i]) == 0) code = i + 1;
        if (code < 0) abort();  // not one of the fixed failure texts
    }
    return mix(mix(mix(digest, uint64_t(code)), s.count), s.hash);
}

uint64_t runall(const uint8_t* data, size_t size) {
    runexpander* x = startrun();
    if (!x) abort();
    uint64_t digest = 0;
    size_t start = 0;
    for (size_t i = 0; i + seplen <= size;) {
        if (memcmp(data + i, separator, seplen) == 0) {
            digest = restoreone(*x, data + start, i - start, digest);
            i += seplen;
            start = i;
        } else {
            ++i;
        }
    }
    digest = restoreone(*x, data + start, size - start, digest);
    endrun(x);
    return digest;
}

}  // namespace

// The outcome of an input: failure texts, restored byte counts and bytes, file by file.
extern "C" uint64_t fuzzdigest(const uint8_t* data, size_t size) {
    const uint64_t first = runall(data, size);
    if (runall(data, size) != first) abort();  // the outcome depends on an earlier input
    return first;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzdigest(data, size);
    return 0;
}
