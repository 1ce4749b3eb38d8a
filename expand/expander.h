// The expander's state for a whole run, and the block loop of one file on it.
//
// Every stage below the block loop takes the state it works on from here: the bit
// reader, the prologue's block info and coding tables, the selector lookup, the
// counters, the store, the walk's marks and the output window. The caller owns it (on
// the heap: it is large); the coding tables, the selector lookup and the store carry
// over from file to file in it, as the format has them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "bitreader.h"
#include "format.h"
#include "huffman.h"
#include "outwindow.h"
#include "prologue.h"
#include "store.h"
#include "walk.h"

namespace lorv {

// Called after each block: the compressed bytes taken in and the bytes restored so far.
using progressfn = void (*)(void* user, uint64_t in, uint64_t out);

struct expander {
    codingtables tables;
    uint32_t seltable[vuskformat::seltablesize];
    uint32_t charcount[vuskformat::ncounters];  // per-value counters of the block being decoded
    blockstore store;
    bitreader reader;
    blockinfo block;
    walkmarks marks;
    byteout out;
    // Where genhuffdec's diagnostics go (nowhere when null).
    messagefn diag;
    void* diaguser;
    // Blocks larger than the store are counted and the store grown to them, up to this
    // many entries (0: never). The reader is marked at each block's start, and a file's
    // bytes from there on are kept, to read the block again.
    uint64_t growlimit;
    bitreader mark;
    keptbytes kept;
    // Blocks decoded and checked, nothing written (x.out unused).
    bool checkonly;
    // Bytes of text of the file's blocks done so far.
    uint64_t restored;
    progressfn progress;  // null: none
    void* progressuser;
    // The portable move-to-front list even where the processor runs the byte list (to
    // compare the two).
    bool wordlists;
    // Threads that the walk of a large block may take (0 or 1: the walk runs on the
    // caller's alone), and the block's text they write, kept from block to block.
    int walkthreads;
    walktext text;
    // Threads waiting for work that may join the walk of a large block (null: none).
    const walkhelpers* helpers;
};
static_assert(vuskformat::ncounters >= vuskformat::nvalues, "a counter for every value, the end of text included");
// A fresh process's state is the zero value, and a reset is an assignment of it.
static_assert(std::is_trivially_copyable_v<expander> && std::is_standard_layout_v<expander>);

// Expands every block of the open file input into output with blocks of at most
// blocksize entries; the store must serve blocksize (storefits). nullptr on success,
// else a fixed failure text.
const char* expandfile(expander& x, FILE* input, FILE* output, uint32_t blocksize);

// The same from x.reader to x.out, both started by the caller. With x.growlimit set,
// blocksize is ignored: a block may hold up to growlimit entries, and a file's bytes are
// kept from each block's start (in x.kept) until the next.
const char* expandblocks(expander& x, uint32_t blocksize);

// One block of expandblocks: the block where x.reader stands, decoded (the store grown
// to it within x.growlimit, when set), checked and written; its end is where x.reader
// stands after it. The failure text, or null.
const char* expandblock(expander& x, uint32_t blocksize);

// Frees x's store and puts every field back as a fresh process has it.
void resetexpander(expander& x);

}  // namespace lorv
