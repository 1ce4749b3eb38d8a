// The expander's state for a whole run, the settings of one call on it, and the block
// loop of one file.
//
// Every stage below the block loop takes the state it works on from here: the bit
// reader, the prologue's block info and coding tables, the selector lookup, the
// counters, the store, the walk's marks and the output window. The caller owns it (on
// the heap: it is large); the coding tables, the selector lookup and the store carry
// over from file to file in it, as the format has them. What a call asks for (the block
// limit, a test, threads, progress, diagnostics) is not state: it comes with each call.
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
    // Where a block started, and a file's bytes from there on, to read a block larger
    // than the store again once the store is grown.
    bitreader mark;
    keptbytes kept;
    // Bytes of text of the file's blocks done so far.
    uint64_t restored;
    // A large block's text as the walk on several threads writes it, kept from block to
    // block.
    walktext text;
};
static_assert(vuskformat::ncounters >= vuskformat::nvalues, "a counter for every value, the end of text included");
// A fresh process's state is the zero value, and a reset is an assignment of it.
static_assert(std::is_trivially_copyable_v<expander> && std::is_standard_layout_v<expander>);

// The settings of one restore or test call, passed to each call that needs them.
struct restoresettings {
    uint64_t limit;  // entries of a block at most: the block size unless grow
    // Blocks larger than the store are counted and the store grown to them, within
    // limit: the reader is marked at each block's start, and a file's bytes from there on
    // are kept (in x.kept), to read the block again.
    bool grow;
    bool checkonly;  // blocks decoded and checked, nothing written (x.out unused)
    // Threads that the call may take: the restore on several (restorethreaded), or the
    // walk of a large block (0 or 1: the caller's alone, with pool's idle workers).
    int threads;
    vuskpool::pool* pool;        // the workers that walk a large block with the caller (null: none)
    progressfn progress;         // after each block (null: none)
    void* progressuser;
    diagnostics diag;            // genhuffdec's (nowhere by default)
    // The memory budget of a restore on several threads (half the physical memory by the
    // library's default): the stores, the input read ahead and the restored bytes held.
    uint64_t memory;
    // The share of the processors free of other work now, in 1/1024ths, given the
    // call's own running threads; -1 when not known (null: the machine is not asked).
    int (*freeshare)(int ours);
    uint64_t lookevery;  // ns at least between two asks (0: at every chunk the chain passes)
    // The chain waits this long at most for a worker that makes no step (ns; 0: four
    // times the first block's time, and a few ms at least).
    uint64_t stall;
    // Called before the store grows for a block larger than it (null: nothing): the
    // restore on threads lets its workers' memory go first.
    void (*growing)(void* user);
    void* growinguser;
};

// The settings of a restore by blocks of at most blocksize entries, the store as it is.
constexpr restoresettings blocksettings(uint32_t blocksize) { return {blocksize, false, false, 1, nullptr, nullptr, nullptr, {}, 0, nullptr, 0, 0, nullptr, nullptr}; }

// Expands every block of the open file input into output with blocks of at most
// blocksize entries; the store must serve blocksize (storefits). ok, or the first
// failure.
failure expandfile(expander& x, FILE* input, FILE* output, uint32_t blocksize);
// The same as set says.
failure expandfile(expander& x, FILE* input, FILE* output, const restoresettings& set);

// Every block from x.reader on to x.out, both started by the caller, as set says.
failure expandblocks(expander& x, const restoresettings& set);

// One block of expandblocks: the block where x.reader stands, decoded (the store grown
// to it within set.limit, with set.grow), checked and written; its end is where x.reader
// stands after it. ok, or the failure.
failure expandblock(expander& x, const restoresettings& set);

// A block decoded into the store, its walk still to come.
struct decodedblock {
    uint32_t entries, eotrow;
};

// expandblock in two halves: the block decoded into x.store (its end is where x.reader
// stands after it), then, with nothing else done on x between them, walked, checked and
// written. expandblock is the two in turn.
failure decodehalf(expander& x, const restoresettings& set, decodedblock* d);
failure walkhalf(expander& x, const restoresettings& set, const decodedblock& d);

// Frees x's store and puts every field back as a fresh process has it.
void resetexpander(expander& x);

}  // namespace lorv
