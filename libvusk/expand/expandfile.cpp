// The block loop of one compressed file, and the expander's life on the heap.
#include <cstdlib>
#include <cstring>

#include "decode.h"
#include "expand.h"
#include "expander.h"
#include "failures.h"

namespace lorv {
namespace {

// The reader as it stands at a block's start, for reading the block again: the window's
// bytes and the fields; the bytes after the window are in memory or kept (x.kept).
void markreader(bitreader& to, const bitreader& from) {
    to.s = from.s;
    to.eofcount = from.eofcount;
    to.narrow = from.narrow;
    to.in = from.in;
    to.mem = from.mem;
    to.memleft = from.memleft;
    to.memwindow = from.memwindow;
    to.memfail = from.memfail;
    to.fail = from.fail;
    to.ateof = from.ateof;
    memcpy(to.buf, from.buf, from.s.len);
}

// Reads the block at the mark again, after its prologue.
void rereadprologue(expander& x, const diagnostics& diag) {
    markreader(x.reader, x.mark);
    if (x.reader.kept) x.reader.kept->pos = 0;
    for (uint32_t& c : x.charcount) c = 0;
    readprologue(x, diag);  // the same bits as before: it passes again, and writes what it wrote
}

// A block larger than the store. First read again into a store of the packed layout's
// most entries (within limit), whose pages are taken only as entries are written: no
// pass more than one decode. A block larger still is counted to its end within limit
// entries, then stored in a store of exactly its entries. Fails as the block would with
// a store of limit entries.
failure growblock(expander& x, const restoresettings& set, uint32_t* entries, uint32_t* eotrow) {
    const uint64_t limit = set.limit;
    const uint32_t packed = uint32_t(limit < packedlimit ? limit : packedlimit);
    if (x.store.capacity < packed && allocstore(x.store, packed)) {
        rereadprologue(x, set.diag);
        failure f = decodeblock(x, packed, entries, eotrow);
        if (f != blocktoosmall || packed == limit) return f;
    }
    rereadprologue(x, set.diag);
    if (failure f = countblock(x, uint32_t(limit), entries)) return f;
    if (!allocstore(x.store, *entries)) return nomemory;
    rereadprologue(x, set.diag);
    return decodeblock(x, *entries, entries, eotrow);
}

}  // namespace

failure decodehalf(expander& x, const restoresettings& set, decodedblock* d) {
    bitreader& br = x.reader;
    const bool grow = set.grow;
    if (grow) {
        if (br.kept) keepfromhere(*br.kept);
        markreader(x.mark, br);
    }
    for (uint32_t& c : x.charcount) c = 0;
    if (failure f = readprologue(x, set.diag)) return f;
    uint32_t entries = 0, eotrow = 0;
    const uint32_t blocksize = uint32_t(grow && x.store.capacity < set.limit ? x.store.capacity : set.limit);
    failure f = decodeblock(x, blocksize, &entries, &eotrow);
    if (f == blocktoosmall && grow && x.store.capacity < set.limit) {
        if (set.growing) set.growing(set.growinguser);
        f = growblock(x, set, &entries, &eotrow);
    }
    if (f) return f;
    // A block whose bits reach past the end of the file was cut short.
    if (consumedpastend(br)) return eoftooearly;
    *d = {entries, eotrow};
    return ok;
}

failure walkhalf(expander& x, const restoresettings& set, const decodedblock& d) {
    if (set.checkonly) {
        if (failure f = checkblock(x, d.entries, d.eotrow, set.threads, set.pool)) return f;
    } else {
        if (failure f = writeblock(x, d.entries, d.eotrow, set.threads, set.pool)) return f;
        if (!flushout(x.out)) return x.out.fail;
    }
    x.restored += d.entries - 1;
    if (set.progress) set.progress(set.progressuser, takenin(x.reader), x.restored);
    return ok;
}

failure expandblock(expander& x, const restoresettings& set) {
    decodedblock d;
    if (failure f = decodehalf(x, set, &d)) return f;
    return walkhalf(x, set, d);
}

failure expandblocks(expander& x, const restoresettings& set) {
    bitreader& br = x.reader;
    if (set.grow && br.in) startkeeping(br, x.kept);
    x.restored = 0;
    for (;;) {
        if (failure f = expandblock(x, set)) return f;
        // Another block follows when the file holds a byte not yet taken in.
        if (!morebytes(br)) return br.fail;
    }
}

failure expandfile(expander& x, FILE* input, FILE* output, const restoresettings& set) {
    startreader(x.reader, input);
    startout(x.out, output);
    return expandblocks(x, set);
}

failure expandfile(expander& x, FILE* input, FILE* output, uint32_t blocksize) {
    return expandfile(x, input, output, blocksettings(blocksize));
}

void resetexpander(expander& x) {
    freestore(x.store);
    free(x.kept.data);
    free(x.text.data);
    memset(&x, 0, sizeof x);  // the zero value, without a temporary of its size
}

expander* newexpander() {
    // The zero value is a fresh expander.
    return static_cast<expander*>(calloc(1, sizeof(expander)));
}

void freeexpander(expander* x) {
    if (!x) return;
    freestore(x->store);
    free(x->kept.data);
    free(x->text.data);
    free(x);
}

uint64_t anyblocklimit(uint64_t memory) {
    const uint64_t half = memory;
    // Entries whose store (words, bytes past the packed limit, slack, a page of rounding) fits.
    const uint64_t over = storeslack + storepage;
    if (half <= over) return 1;
    uint64_t n = (half - over) / sizeof(uint32_t);
    if (n > packedlimit) n = (half - over) / (sizeof(uint32_t) + 1);
    if (n < packedlimit && (half - over) / sizeof(uint32_t) > packedlimit) n = packedlimit;
    const uint64_t top = (uint64_t(1) << 31) - 1;
    return n < top ? n : top;
}

}  // namespace lorv
