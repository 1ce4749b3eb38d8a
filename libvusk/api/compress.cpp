// The compression side of the library: contexts over the compressor's block loops, the
// buffer call and the bound on compressed sizes. Built with the compressor alone
// (VUSK_COMPRESSOR).
#include "vusk.h"

#include <cstdio>
#include <new>

#include "machine.h"
#include "parallel.h"
#include "resultof.h"

// Compresses one source into one sink under settings kept in a compressor object. The file,
// descriptor, reader and buffer calls differ only in how they wrap their ends; each then goes
// through run, which hands the settings and the context to vusk::compress and turns its failure
// into a result code. The setters check and store a value, which takes effect at the next run,
// bound or reserve. The runs of one compressor share its context, while the buffer call makes a
// compressor of its own and frees it before returning.
struct vusk_compressor {
    vusk::context* ctx;
    uint32_t blocksize;
    int mode;
    int threads;  // 0: vusk_default_threads
    bool check;   // a seal after each block
    vusk_message_fn report;
    void* user;
    vusk_progress_fn progress;
    void* progressuser;
};

// The API's limits are checked against the public constants and then passed to the compressor as
// they are, so a mismatch has to stop the build.
static_assert(VUSK_BLOCKSIZE_DEFAULT == vuskformat::defaultblocksize);
static_assert(VUSK_THREADS_MAX == vusk::maxthreads);

namespace {

// A count of 0 is resolved at each run, so it follows a block size set after the threads.
int threadsfor(const vusk_compressor* c) {
    return c->threads > 0 ? c->threads : vusk_default_threads(c->blocksize);
}

// The -s2 line of a block, handed to the caller's report.
void reportblock(void* user, uint64_t block, size_t n, const vusk::blockstats& st) {
    // The pointer is the compressor that run passed, not the caller's own, which goes out with the
    // line as c->user.
    const vusk_compressor* c = static_cast<const vusk_compressor*>(user);
    // Five numbers of 20 digits and three ints of 11 characters make 133, beside 85 of text: at
    // most 218 characters.
    char line[256];
    snprintf(line, sizeof line,
             "  block %llu: %zu bytes, %d table%s, groups of %d, %d rounds, bits: "
             "%llu prologue, %llu selectors, %llu symbols",
             (unsigned long long)block, n, st.ntables, st.ntables == 1 ? "" : "s", st.groupsize, st.rounds,
             (unsigned long long)st.prologuebits, (unsigned long long)st.selectorbits,
             (unsigned long long)st.symbolbits);
    c->report(c->user, line);
}

int run(vusk_compressor* c, vusk::source* in, vusk::sink* out, uint64_t* nin, uint64_t* nout) {
    uint64_t a = 0, b = 0;
    const vusk::settings set{c->blocksize, c->mode, c->progress, c->progressuser, c->check};
    // reportblock calls c->report without a test, so it is passed only when a report is set.
    const vusk::failure f = vusk::compress(c->ctx, in, out, set, threadsfor(c), c->report ? reportblock : nullptr, c,
                                           &a, &b);
    if (nin != nullptr) *nin = a;
    // After a failure the count is what the sink holds, not the total from compress.
    if (nout != nullptr) *nout = f == vusk::ok ? b : out->len;
    return vuskresult::resultof(f);
}

} // namespace

extern "C" {

// The bounds of libvusk/compress/bound.cpp, saturated to size_t.
size_t vusk_compress_bound(size_t n) {
    // The settings of a new compressor: default block size, mode -1, seals on. Other settings need
    // vusk_compressor_bound.
    const uint64_t b = vusk::streambound(n, VUSK_BLOCKSIZE_DEFAULT, -1, true);
    // With a 32-bit size_t a plain cast would turn 5,000,000,000 into 705,032,704, a bound far too
    // small.
    return b > SIZE_MAX ? SIZE_MAX : size_t(b);
}

size_t vusk_compressor_bound(const vusk_compressor* c, size_t n) {
    if (c == nullptr) return 0;
    const uint64_t b = vusk::streambound(n, c->blocksize, c->mode, c->check);
    return b > SIZE_MAX ? SIZE_MAX : size_t(b);
}

int vusk_default_threads(uint32_t blocksize) {
    return vusk::defaultthreads(blocksize == 0 ? VUSK_BLOCKSIZE_DEFAULT : blocksize, vuskmachine::processors(),
                                vuskmachine::memorybudget());
}

vusk_compressor* vusk_compressor_create(void) {
    // Filled by position, in the order of the fields. With nothrow, a failed allocation gives null
    // and no exception crosses the C interface.
    vusk_compressor* c = new (std::nothrow) vusk_compressor{nullptr, VUSK_BLOCKSIZE_DEFAULT, -1, 0, true, nullptr, nullptr, nullptr, nullptr};
    if (c == nullptr) return nullptr;
    c->ctx = vusk::newcontext();
    // A compressor handed out always has a context, so the other calls don't test for one.
    if (c->ctx == nullptr) {
        delete c;
        return nullptr;
    }
    return c;
}

void vusk_compressor_free(vusk_compressor* c) {
    if (c == nullptr) return;
    vusk::freecontext(c->ctx);
    delete c;
}

int vusk_compressor_set_blocksize(vusk_compressor* c, uint32_t blocksize) {
    // 0 selects the default and 1 is refused, so the smallest size stored is 2.
    if (c == nullptr || blocksize == 1 || blocksize > VUSK_BLOCKSIZE_MAX) return VUSK_E_BAD_ARGUMENT;
    c->blocksize = blocksize == 0 ? VUSK_BLOCKSIZE_DEFAULT : blocksize;
    return VUSK_OK;
}

int vusk_compressor_set_mode(vusk_compressor* c, int mode) {
    // The tens digit must be below ngroupcodes: for 285, 285 / 10 is 28 and 28 % 10 is 8. -1 has
    // no digits to check.
    if (c == nullptr || mode < -1 || mode > 739 || (mode >= 0 && mode / 10 % 10 >= vuskformat::ngroupcodes))
        return VUSK_E_BAD_ARGUMENT;
    c->mode = mode;
    return VUSK_OK;
}

int vusk_compressor_set_threads(vusk_compressor* c, int threads) {
    if (c == nullptr || threads < 0 || threads > VUSK_THREADS_MAX) return VUSK_E_BAD_ARGUMENT;
    c->threads = threads;
    return VUSK_OK;
}

int vusk_compressor_set_check(vusk_compressor* c, int check) {
    if (c == nullptr || check < 0 || check > 1) return VUSK_E_BAD_ARGUMENT;
    c->check = check == 1;
    return VUSK_OK;
}

int vusk_compressor_set_block_report(vusk_compressor* c, vusk_message_fn fn, void* user) {
    if (c == nullptr) return VUSK_E_BAD_ARGUMENT;
    // A null fn turns the report off.
    c->report = fn;
    c->user = user;
    return VUSK_OK;
}

int vusk_compressor_set_progress(vusk_compressor* c, vusk_progress_fn fn, void* user) {
    if (c == nullptr) return VUSK_E_BAD_ARGUMENT;
    c->progress = fn;
    c->progressuser = user;
    return VUSK_OK;
}

int vusk_compressor_reserve(vusk_compressor* c) {
    if (c == nullptr) return VUSK_E_BAD_ARGUMENT;
    // Reserves for the block size set now, so the size is set first.
    return vusk::reserve(c->ctx, c->blocksize) ? VUSK_OK : VUSK_E_NO_MEMORY;
}

int vusk_compress_file(vusk_compressor* c, FILE* in, FILE* out, uint64_t* nin, uint64_t* nout) {
    if (c == nullptr || in == nullptr || out == nullptr) return VUSK_E_BAD_ARGUMENT;
    vusk::source src = vusk::filesource(in);
    vusk::sink dst = vusk::filesink(out);
    return run(c, &src, &dst, nin, nout);
}

int vusk_compress_fd(vusk_compressor* c, int infd, int outfd, uint64_t* nin, uint64_t* nout) {
    if (c == nullptr || infd < 0 || outfd < 0) return VUSK_E_BAD_ARGUMENT;
    vusk::source src = vusk::fdsource(infd);
    vusk::sink dst = vusk::fdsink(outfd);
    return run(c, &src, &dst, nin, nout);
}

int vusk_compress_reader(vusk_compressor* c, vusk_read_fn read, void* user, FILE* out, uint64_t* nin,
                         uint64_t* nout) {
    // user may be null, since only the reader gives it a meaning.
    if (c == nullptr || read == nullptr || out == nullptr) return VUSK_E_BAD_ARGUMENT;
    vusk::source src = vusk::readersource(read, user);
    vusk::sink dst = vusk::filesink(out);
    return run(c, &src, &dst, nin, nout);
}

int vusk_compress(void* dst, size_t* dstlen, const void* src, size_t srclen, uint32_t blocksize, int threads) {
    if (dstlen == nullptr || (dst == nullptr && *dstlen > 0)) return VUSK_E_BAD_ARGUMENT;
    // The room is saved before the length is cleared, so that the failures returned below report 0
    // bytes.
    const size_t room = *dstlen;
    *dstlen = 0;
    if (src == nullptr && srclen > 0) return VUSK_E_BAD_ARGUMENT;
    // Checked here because the results of the setters below are dropped.
    if (blocksize == 1 || blocksize > VUSK_BLOCKSIZE_MAX || threads < 0 || threads > VUSK_THREADS_MAX)
        return VUSK_E_BAD_ARGUMENT;
    vusk_compressor* c = vusk_compressor_create();
    if (c == nullptr) return VUSK_E_NO_MEMORY;
    vusk_compressor_set_blocksize(c, blocksize);
    vusk_compressor_set_threads(c, threads);
    vusk::source in = vusk::memsource(src, srclen);
    vusk::sink out = vusk::memsink(dst, room);
    // The length is stored whatever the result, so only the return code tells whether the output
    // is complete.
    const int r = run(c, &in, &out, nullptr, nullptr);
    *dstlen = out.len;
    vusk_compressor_free(c);
    return r;
}

}  // extern "C"
