// The block search of the header's not-yet-stable part: a scanner of blocks tried at any
// bit (scan/), the filter of positions, and the bit copy that writes a run of blocks as
// a file of its own.
#include <cstdlib>
#include <new>

#include "machine.h"
#include "scan.h"
#include "seal.h"
#define VUSK_STATIC_LINKING_ONLY
#include "vusk.h"

// Puts a C interface over the internal block scanner, with the scanner's state held by value
// behind an opaque handle. A caller creates a scanner with a limit, passes it to each scan along
// with the data, a position and a lookup table, and frees it at the end. Results are copied field
// by field into public structs, and internal outcomes become public constants. The searches, the
// seal reader, the lookup fillers and the bit copy take no scanner and can be called without one.
struct vusk_scanner {
    lorv::scanner s;
};

// vusk_lookup_fresh writes this many entries through a bare pointer, so a differing count would
// leave entries unset or run past a table of the format's size.
static_assert(VUSK_LOOKUP_ENTRIES == vuskformat::seltablesize, "the header's lookup size is the format's");
static_assert(VUSK_BLOCKSIZE_MAX == lorv::maxblockentries, "the scanner's limit is the largest block");
static_assert(VUSK_NEXT_START_MARGIN == lorv::startmargin, "the header's margin is the search's");

extern "C" {

uint64_t vusk_memory_budget(void) { return vuskmachine::memorybudget(); }

vusk_scanner* vusk_scanner_create(uint64_t limit) {
    // Zeroed: a fresh expander is the zero value.
    vusk_scanner* v = static_cast<vusk_scanner*>(calloc(1, sizeof(vusk_scanner)));
    if (!v) return nullptr;
    // On failure the handle is released here, so the caller gets either a started scanner or null.
    if (!lorv::startscanner(v->s, limit)) {
        free(v);
        return nullptr;
    }
    return v;
}

void vusk_scanner_free(vusk_scanner* v) {
    if (!v) return;
    // The scanner's state lies inside the allocation, so it must be ended before the memory goes.
    lorv::endscanner(v->s);
    free(v);
}

void vusk_scan_block(vusk_scanner* v, const uint8_t* data, uint64_t nbytes, uint64_t at, const uint32_t* lookup,
                     vusk_block_scan* out) {
    // Value-initialized, so a field that the scan leaves alone reaches the caller as zero.
    lorv::blockscan b{};
    lorv::scanblock(v->s, data, nbytes, at, lookup, b);
    // An outcome other than the three named ones is reported as unreadable.
    out->outcome = b.outcome == lorv::readable  ? VUSK_SCAN_READABLE
                   : b.outcome == lorv::toolarge ? VUSK_SCAN_TOO_LARGE
                   : b.outcome == lorv::nostore  ? VUSK_SCAN_NO_STORE
                                                 : VUSK_SCAN_UNREADABLE;
    out->end = b.end;
    out->taken = b.taken;
    out->entries = b.entries;
    out->prologue = b.prologue;
    out->reached_end = b.reachedend;
    out->hashed = b.hashed;
    out->length = b.length;
    out->hash = b.hash;
}

uint64_t vusk_next_seal(const uint8_t* data, uint64_t nbytes, uint64_t from) {
    return vuskformat::sealnext(data, nbytes, from);
}

void vusk_scanner_hash_text(vusk_scanner* v, int on) { v->s.hashtext = on != 0; }

// A good seal fills every field, a newer one only bits, and otherwise *out stays all zero, so the
// returned status must be checked first.
int vusk_read_seal(const uint8_t* data, uint64_t nbytes, uint64_t at, vusk_seal* out) {
    vuskformat::sealfields f;
    int nbits = 0;
    const vuskformat::sealstatus st = vuskformat::sealparse(data, nbytes, at, &f, &nbits);
    *out = vusk_seal{};
    if (st == vuskformat::sealgood)
        *out = vusk_seal{f.version, f.kind, f.length, f.hash, f.index, f.end, f.chain, uint64_t(nbits)};
    else if (st == vuskformat::sealnewer)
        out->bits = uint64_t(nbits);
    return st == vuskformat::sealgood    ? VUSK_SEAL_GOOD
           : st == vuskformat::sealnewer ? VUSK_SEAL_NEWER
           : st == vuskformat::sealbroken ? VUSK_SEAL_BROKEN
                                         : VUSK_SEAL_NONE;
}

// Points into the scanner itself, not to a copy: it is invalid once the scanner is freed.
const uint32_t* vusk_scanner_lookup(const vusk_scanner* v) { return v->s.x.seltable; }

void vusk_lookup_fresh(uint32_t* lookup) {
    for (int i = 0; i < VUSK_LOOKUP_ENTRIES; ++i) lookup[i] = 0;
}

void vusk_lookup_unknown(uint32_t* lookup) { lorv::forgetselectors(lookup); }

uint64_t vusk_next_start(const uint8_t* data, uint64_t nbytes, uint64_t from) {
    return lorv::nextstart(data, nbytes, from);
}

void vusk_copy_bits(const uint8_t* src, uint64_t nbytes, uint64_t from, uint64_t to, uint8_t* dst) {
    lorv::copybits(src, nbytes, from, to, dst);
}

}  // extern "C"
