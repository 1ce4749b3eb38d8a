// The restore side of the API: restorers (an expander of their own each), and the
// buffer calls over a restorer of the call's own.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "expand.h"
#include "machine.h"
#include "prestore.h"
#include "resultof.h"
#include "vusk.h"

struct vusk_restorer {
    lorv::expander* x;
    lorv::crew* crew;  // the threads and workers of a restore on several, from the first
    uint32_t blocksize;
    uint64_t memory;  // the memory budget (0: the default, half the physical memory)
    int threads;  // 0: the default count
    bool busycheck;  // fewer threads while other programs keep the processors busy
    lorv::progressfn progress;
    void* progressuser;
    lorv::diagnostics diag;
    uint64_t in, out;  // the last file's bytes taken in and restored
};

namespace {

// The block size of the API as the expander takes it: 0 (the default) is any block;
// none is the expander's 0, which fails every block with an entry.
uint32_t switchof(uint32_t blocksize) {
    if (blocksize == 0) return VUSK_BLOCKSIZE_ANY;
    return blocksize == VUSK_BLOCKSIZE_NONE ? 0 : blocksize;
}

bool anysize(const vusk_restorer* r) { return r->blocksize == VUSK_BLOCKSIZE_ANY; }

// The restorer's memory budget: the one set, or the library's default.
uint64_t memoryof(const vusk_restorer* r) { return r->memory ? r->memory : vuskmachine::memorybudget(); }

// The most entries a block may have: the switch, or any whose store fits the memory
// budget.
uint64_t limitof(const vusk_restorer* r) { return anysize(r) ? lorv::anyblocklimit(memoryof(r)) : r->blocksize; }

// The threads of a restore of blocks of up to limit entries for a count asked (0: the
// default: one per processor, within the memory budget).
int threadsfor(int asked, uint64_t limit, uint64_t memory) {
    return lorv::restorethreadcount(asked, limit, memory, vuskmachine::processors());
}

// The settings of a call on the restorer: its block size, on threads threads, checking
// only or not.
lorv::restoresettings settingsof(const vusk_restorer* r, int threads, bool checkonly) {
    lorv::restoresettings set{};
    set.limit = limitof(r);
    set.grow = anysize(r);
    set.checkonly = checkonly;
    set.threads = threads;
    set.progress = r->progress;
    set.progressuser = r->progressuser;
    set.diag = r->diag;
    set.memory = memoryof(r);
    set.freeshare = r->busycheck ? vuskmachine::freeshare : nullptr;
    set.lookevery = vuskmachine::freeshareevery;
    return set;
}

// Restores into the restorer's output the file in on set.threads threads, or, with one
// thread, what its reader holds (started on in, when in is not null). With any block
// size the reader keeps the bytes of the block it is in, to read a block larger than the
// store again once the store is grown: memory for the store and one block's bytes.
int run(vusk_restorer* r, FILE* in, const lorv::restoresettings& set) {
    r->in = r->out = 0;
    const int reserved = vusk_restorer_reserve(r);
    if (reserved) return reserved;
    lorv::expander& x = *r->x;
    lorv::failure f;
    if (set.threads > 1) {
        if (!r->crew) r->crew = lorv::newcrew();
        f = r->crew ? lorv::restorethreaded(x, in, set, &r->in, 0, r->crew) : lorv::nomemory;
    } else {
        if (in) lorv::startreader(x.reader, in);
        f = lorv::expandblocks(x, set);
        r->in = lorv::takenin(x.reader);
    }
    r->out = set.checkonly ? x.restored : x.out.written;
    return vuskresult::resultof(f);
}

// Restores (or with checkonly, tests) the file in into the restorer's output, started by
// the caller, on the restorer's threads (a block size of 0 fails every block: nothing
// for threads to do).
int fromfile(vusk_restorer* r, FILE* in, bool checkonly) {
    const int threads = r->threads != 1 && r->blocksize != 0 ? threadsfor(r->threads, limitof(r), memoryof(r)) : 1;
    return run(r, in, settingsof(r, threads, checkonly));
}

int restorebuffer(void** grown, void* dst, size_t* dstlen, const void* src, size_t srclen, uint32_t blocksize) {
    if (!dstlen || (!src && srclen) || (!grown && !dst && *dstlen)) return VUSK_E_BAD_ARGUMENT;
    vusk_restorer* r = vusk_restorer_create();
    if (!r) return VUSK_E_NO_MEMORY;
    vusk_restorer_set_blocksize(r, blocksize);
    lorv::byteout& out = r->x->out;
    if (grown) lorv::startmemout(out, nullptr, 0, true);
    else lorv::startmemout(out, static_cast<uint8_t*>(dst), *dstlen, false);
    // A reader over no bytes at all reads as an empty file.
    static const uint8_t none = 0;
    lorv::startmemreader(r->x->reader, src ? static_cast<const uint8_t*>(src) : &none, srclen);
    const int rc = run(r, nullptr, settingsof(r, 1, false));
    *dstlen = size_t(out.written);
    if (grown) *grown = out.mem ? out.mem : malloc(1);
    vusk_restorer_free(r);
    return rc;
}

}  // namespace

extern "C" {

vusk_restorer* vusk_restorer_create(void) {
    vusk_restorer* r = static_cast<vusk_restorer*>(malloc(sizeof(vusk_restorer)));
    if (!r) return nullptr;
    r->x = lorv::newexpander();
    if (!r->x) {
        free(r);
        return nullptr;
    }
    r->crew = nullptr;
    r->blocksize = VUSK_BLOCKSIZE_ANY;
    r->memory = 0;
    r->threads = 1;
    r->busycheck = true;
    r->progress = nullptr;
    r->progressuser = nullptr;
    r->diag = {};
    r->in = r->out = 0;
    return r;
}

void vusk_restorer_free(vusk_restorer* r) {
    if (!r) return;
    // The restorer's expander freed beside its workers'.
    lorv::freecrew(r->crew, r->x);
    free(r);
}

int vusk_restorer_set_blocksize(vusk_restorer* r, uint32_t blocksize) {
    if (!r) return VUSK_E_BAD_ARGUMENT;
    r->blocksize = switchof(blocksize);
    return VUSK_OK;
}

int vusk_restorer_set_memory(vusk_restorer* r, uint64_t bytes) {
    if (!r) return VUSK_E_BAD_ARGUMENT;
    r->memory = bytes;
    return VUSK_OK;
}

int vusk_restorer_set_threads(vusk_restorer* r, int threads) {
    if (!r || threads < 0 || threads > VUSK_THREADS_MAX) return VUSK_E_BAD_ARGUMENT;
    r->threads = threads;
    return VUSK_OK;
}

int vusk_restorer_set_busy_check(vusk_restorer* r, int check) {
    if (!r) return VUSK_E_BAD_ARGUMENT;
    r->busycheck = check != 0;
    return VUSK_OK;
}

int vusk_restorer_set_diagnostics(vusk_restorer* r, vusk_message_fn fn, void* user) {
    if (!r) return VUSK_E_BAD_ARGUMENT;
    r->diag = {fn, user};
    return VUSK_OK;
}

int vusk_restorer_reserve(vusk_restorer* r) {
    if (!r) return VUSK_E_BAD_ARGUMENT;
    lorv::blockstore& s = r->x->store;
    if (anysize(r)) {
        // Any store serves. The first is the packed layout's largest (within the limit):
        // its pages are taken only as entries are written, so it costs what the blocks
        // use, and no block up to its size is decoded twice. Where that much address
        // space cannot be had, the default size (or the limit, when less).
        if (s.words) return VUSK_OK;
        const uint64_t limit = limitof(r);
        const uint32_t packed = uint32_t(limit < lorv::packedlimit ? limit : lorv::packedlimit);
        if (lorv::allocstore(s, packed)) return VUSK_OK;
        const uint32_t first = uint32_t(limit < VUSK_BLOCKSIZE_DEFAULT ? limit : VUSK_BLOCKSIZE_DEFAULT);
        return lorv::allocstore(s, first) ? VUSK_OK : VUSK_E_NO_MEMORY;
    }
    if (lorv::storefits(s, r->blocksize) || lorv::allocstore(s, r->blocksize)) return VUSK_OK;
    return VUSK_E_NO_MEMORY;
}

int vusk_restorer_set_progress(vusk_restorer* r, vusk_progress_fn fn, void* user) {
    if (!r) return VUSK_E_BAD_ARGUMENT;
    r->progress = fn;
    r->progressuser = user;
    return VUSK_OK;
}

int vusk_restorer_counts(const vusk_restorer* r, uint64_t* in, uint64_t* out) {
    if (!r) return VUSK_E_BAD_ARGUMENT;
    if (in) *in = r->in;
    if (out) *out = r->out;
    return VUSK_OK;
}

int vusk_restore_file(vusk_restorer* r, FILE* in, FILE* out) {
    if (!r || !in || !out) return VUSK_E_BAD_ARGUMENT;
    lorv::startout(r->x->out, out);
    return fromfile(r, in, false);
}

int vusk_test_file(vusk_restorer* r, FILE* in, uint64_t* nout) {
    if (!r || !in) return VUSK_E_BAD_ARGUMENT;
    // No output at all: the blocks are checked by the walk without a byte written.
    lorv::startmemout(r->x->out, nullptr, 0, false);
    const int rc = fromfile(r, in, true);
    if (nout) *nout = r->out;
    return rc;
}

int vusk_restore_fd(vusk_restorer* r, int infd, int outfd) {
    if (!r || infd < 0 || outfd < 0) return VUSK_E_BAD_ARGUMENT;
    const int ind = dup(infd), outd = dup(outfd);
    FILE* in = ind >= 0 ? fdopen(ind, "rb") : nullptr;
    FILE* out = outd >= 0 ? fdopen(outd, "wb") : nullptr;
    int rc = in && out ? vusk_restore_file(r, in, out) : VUSK_E_BAD_ARGUMENT;
    if (in) fclose(in);
    else if (ind >= 0) close(ind);
    if (out) {
        if (fclose(out) != 0 && rc == VUSK_OK) rc = VUSK_E_WRITE;
    } else if (outd >= 0) {
        close(outd);
    }
    return rc;
}

int vusk_restore(void* dst, size_t* dstlen, const void* src, size_t srclen, uint32_t blocksize) {
    return restorebuffer(nullptr, dst, dstlen, src, srclen, blocksize);
}

int vusk_restore_alloc(void** dst, size_t* dstlen, const void* src, size_t srclen, uint32_t blocksize) {
    if (!dst) return VUSK_E_BAD_ARGUMENT;
    *dst = nullptr;
    return restorebuffer(dst, nullptr, dstlen, src, srclen, blocksize);
}

int vusk_restore_threads(void* dst, size_t* dstlen, const void* src, size_t srclen, uint32_t given, int threads) {
    if (!dstlen || (!src && srclen) || (!dst && *dstlen) || threads < 0 || threads > VUSK_THREADS_MAX)
        return VUSK_E_BAD_ARGUMENT;
    const uint32_t blocksize = switchof(given);
    const bool any = blocksize == VUSK_BLOCKSIZE_ANY;
    const uint64_t memory = vuskmachine::memorybudget();
    const uint64_t limit = any ? lorv::anyblocklimit(memory) : blocksize;
    threads = threadsfor(threads, limit, memory);
    // One thread, a file of one chunk, and the block size that fails every block: the
    // in-order restore alone.
    if (threads == 1 || srclen <= lorv::threadedleast || blocksize == 0)
        return vusk_restore(dst, dstlen, src, srclen, given);
    lorv::expander* x = lorv::newexpander();
    if (!x) return VUSK_E_NO_MEMORY;
    // The in-order restore's store, reserved as vusk_restore reserves it.
    const uint32_t first = any ? uint32_t(limit < VUSK_BLOCKSIZE_DEFAULT ? limit : VUSK_BLOCKSIZE_DEFAULT) : blocksize;
    if (!lorv::allocstore(x->store, first)) {
        lorv::freeexpander(x);
        *dstlen = 0;
        return VUSK_E_NO_MEMORY;
    }
    lorv::startmemout(x->out, static_cast<uint8_t*>(dst), *dstlen, false);
    uint64_t taken = 0;
    lorv::restoresettings set{};
    set.limit = limit;
    set.grow = true;
    set.threads = threads;
    set.memory = memory;
    const lorv::failure f = lorv::restorethreaded(*x, static_cast<const uint8_t*>(src), srclen, set, &taken);
    const int rc = vuskresult::resultof(f);
    *dstlen = size_t(x->out.written);
    lorv::freeexpander(x);
    return rc;
}

void vusk_free(void* p) { free(p); }

}  // extern "C"
