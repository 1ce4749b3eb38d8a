// Fuzz target: the restore on several threads against the one-thread restore. An input's
// first byte picks the thread count (bits 0-1: 2, 3, 7, 16), the block size switch
// (bits 2-3: any, 1000, 200000, 900000) and, with its second byte, the room of the output
// buffer; the rest is the compressed file. vusk_restore and vusk_restore_threads restore
// it, each into a buffer of exactly that room: a different result code, length or byte
// stops the run. Where the library has restorers on threads (FUZZTHREADS_FILES), an
// input given the most room that fits it is also restored by vusk_restore_file, from the
// bytes in memory into a stream in memory, on a restorer with that thread count and on
// one without: the same code, bytes, counts and diagnostics. With the library's internal
// headers (FUZZTHREADS_SEGMENTS) the restore on threads of a file is also run as
// vusk_restore_file runs it but read in segments of 1 to 32 KB (the second byte's low
// bits), so that inputs of a few kilobytes cross segments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vusk.h"
#ifdef FUZZTHREADS_SEGMENTS
#include "expand.h"
#include "prestore.h"
#include "machine.h"
#include "resultof.h"
#endif

namespace {

const int threadcounts[] = {2, 3, 7, 16};
const uint32_t blocksizes[] = {VUSK_BLOCKSIZE_ANY, 1000, 200000, 900000};
constexpr size_t headerbytes = 2;
// Room: the second byte shifted left by the first byte's high four bits (0 to 14), or
// with 15 there the most room, which holds what any input restores to within a run's time.
constexpr unsigned fullroom = 15;
constexpr size_t roommost = size_t(4) << 20;
// With any block size a few bytes may make a block of a billion entries. An input whose
// one-thread restore meets a block of more entries than this is left out (tried first
// at this switch), so that an input costs milliseconds.
constexpr uint32_t anycheck = uint32_t(1) << 20;

struct settings {
    int threads;
    uint32_t blocksize;
    size_t room;
    uint8_t segpick;  // with the most room: the segments of the file restore
};

settings settingsof(const uint8_t* header) {
    const unsigned shift = header[0] >> 4;
    const size_t room = shift == fullroom ? roommost : size_t(header[1]) << shift;
    return {threadcounts[header[0] & 3], blocksizes[(header[0] >> 2) & 3], room, header[1]};
}

struct outcome {
    int rc;
    size_t len;
    uint8_t* bytes;  // a buffer of exactly the room (none for a room of 0)
};

// threads 0: vusk_restore.
outcome restore(const uint8_t* src, size_t n, uint32_t blocksize, size_t room, int threads) {
    outcome o{0, room, room ? static_cast<uint8_t*>(malloc(room)) : nullptr};
    if (room && !o.bytes) abort();
    o.rc = threads == 0 ? vusk_restore(o.bytes, &o.len, src, n, blocksize)
                        : vusk_restore_threads(o.bytes, &o.len, src, n, blocksize, threads);
    // A result code of the restore (no argument is bad, no allocation fails here), and
    // never more bytes than the room.
    if (o.rc > 0 || o.rc < VUSK_E_DST_TOO_SMALL || o.rc == VUSK_E_NO_MEMORY || o.len > room) __builtin_trap();
    return o;
}

#ifdef FUZZTHREADS_FILES
struct fileoutcome {
    outcome o;
    uint64_t in, out;  // the restorer's counts
    std::string diagnostics;  // one line each
};

void adddiagnostic(void* user, const char* text) { *static_cast<std::string*>(user) += std::string(text) + "\n"; }

// vusk_restore_file on a fresh restorer, of threads threads (0: none set).
fileoutcome restorefile(const uint8_t* src, size_t n, uint32_t blocksize, int threads) {
    vusk_restorer* r = vusk_restorer_create();
    fileoutcome f{};
    if (!r || vusk_restorer_set_blocksize(r, blocksize) != VUSK_OK ||
        vusk_restorer_set_diagnostics(r, adddiagnostic, &f.diagnostics) != VUSK_OK)
        abort();
    if (threads && vusk_restorer_set_threads(r, threads) != VUSK_OK) __builtin_trap();
    // An empty buffer cannot be opened in memory; an empty file can.
    FILE* in = n ? fmemopen(const_cast<uint8_t*>(src), n, "rb") : fopen("/dev/null", "rb");
    char* mem = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&mem, &len);
    if (!in || !out) abort();
    f.o.rc = vusk_restore_file(r, in, out);
    fclose(in);
    if (fclose(out) != 0) abort();
    f.o.len = len;
    f.o.bytes = reinterpret_cast<uint8_t*>(mem);
    if (vusk_restorer_counts(r, &f.in, &f.out) != VUSK_OK) abort();
    vusk_restorer_free(r);
    if (f.o.rc > 0 || f.o.rc < VUSK_E_WRITE) __builtin_trap();
    return f;
}

#ifdef FUZZTHREADS_SEGMENTS
// What vusk_restore_file does on a restorer of threads threads (the store reserved as
// vusk_restorer_reserve reserves it), with the file read in segments of segbytes bytes;
// the workers those of one crew kept across inputs, as a restorer keeps its own across
// files, so that nothing a worker left from one file reaches the next.
fileoutcome restoresegments(const uint8_t* src, size_t n, uint32_t blocksize, int threads, uint64_t segbytes) {
    lorv::expander* x = lorv::newexpander();
    if (!x) abort();
    const bool any = blocksize == VUSK_BLOCKSIZE_ANY;
    const uint64_t memory = vuskmachine::memorybudget();
    const uint64_t limit = any ? lorv::anyblocklimit(memory) : blocksize;
    const uint32_t packed = uint32_t(limit < lorv::packedlimit ? limit : lorv::packedlimit);
    if (!lorv::allocstore(x->store, any ? packed : blocksize)) abort();
    fileoutcome f{};
    const lorv::restoresettings set{limit, true, false, threads, nullptr, nullptr, nullptr, {adddiagnostic, &f.diagnostics}, memory, nullptr, 0, 0, nullptr, nullptr};
    FILE* in = n ? fmemopen(const_cast<uint8_t*>(src), n, "rb") : fopen("/dev/null", "rb");
    char* mem = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&mem, &len);
    if (!in || !out) abort();
    lorv::startout(x->out, out);
    static lorv::crew* const crew = lorv::newcrew();
    if (!crew) abort();
    const lorv::failure failure = lorv::restorethreaded(*x, in, set, &f.in, segbytes, crew);
    f.o.rc = vuskresult::resultof(failure);
    f.out = x->out.written;
    fclose(in);
    if (fclose(out) != 0) abort();
    f.o.len = len;
    f.o.bytes = reinterpret_cast<uint8_t*>(mem);
    lorv::freeexpander(x);
    return f;
}
#endif

// The counts too, the bytes taken in of a failing block included.
void expectsame(const fileoutcome& one, const fileoutcome& many) {
    if (many.o.rc != one.o.rc || many.o.len != one.o.len || memcmp(many.o.bytes, one.o.bytes, one.o.len) != 0 ||
        many.out != one.out || many.in != one.in || many.diagnostics != one.diagnostics)
        __builtin_trap();
}

void samefiles(const uint8_t* src, size_t n, uint32_t blocksize, int threads, uint8_t segpick) {
    const fileoutcome one = restorefile(src, n, blocksize, 0);
    const fileoutcome many = restorefile(src, n, blocksize, threads);
    expectsame(one, many);
    free(many.o.bytes);
#ifdef FUZZTHREADS_SEGMENTS
    const fileoutcome pieces = restoresegments(src, n, blocksize, threads, uint64_t(1024) << (segpick % 6));
    expectsame(one, pieces);
    free(pieces.o.bytes);
#else
    (void)segpick;
#endif
    free(one.o.bytes);
}
#endif

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x9e3779b97f4a7c15u + (h >> 29); }

uint64_t hashof(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
    return h;
}

// The one-thread outcome's digest (with hash: its bytes' too), after the check.
uint64_t run(const uint8_t* data, size_t size, bool hash) {
    if (size < headerbytes) return 0;
    const settings s = settingsof(data);
    data += headerbytes, size -= headerbytes;
    if (s.blocksize == VUSK_BLOCKSIZE_ANY) {
        const outcome check = restore(data, size, anycheck, s.room, 0);
        free(check.bytes);
        if (check.rc == VUSK_E_BLOCKSIZE) return 1;
    }
    const outcome one = restore(data, size, s.blocksize, s.room, 0);
    const outcome many = restore(data, size, s.blocksize, s.room, s.threads);
    if (many.rc != one.rc || many.len != one.len || (one.len && memcmp(many.bytes, one.bytes, one.len) != 0))
        __builtin_trap();
    const uint64_t digest = mix(mix(uint64_t(-one.rc), one.len), hash ? hashof(one.bytes, one.len) : 0);
    free(one.bytes);
    free(many.bytes);
#ifdef FUZZTHREADS_FILES
    // Only what fits the most room: a stream in memory takes all a file restores to.
    if (s.room == roommost && one.rc != VUSK_E_DST_TOO_SMALL) samefiles(data, size, s.blocksize, s.threads, s.segpick);
#endif
    return digest;
}

}  // namespace

// The outcome of an input: the result code, the bytes restored and their hash.
extern "C" uint64_t fuzzdigest(const uint8_t* data, size_t size) { return run(data, size, true); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size, false);
    return 0;
}
