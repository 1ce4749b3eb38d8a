// The inverse block-sorting transform: from the store's last column back to text.
#pragma once
#include <atomic>
#include <cstdint>

#include "failures.h"

namespace lorv {

struct expander;
}  // namespace lorv
namespace vuskpool {
struct pool;
}
namespace lorv {

constexpr uint32_t segsize = 1024;   // entries per mark
// Marks of one block, the end-of-text stop included: a mark for every segsize entries
// up to blocks of about 2^24, so that the lanes of the largest blocks still share
// thousands of short segments and none is left with a long one at the end.
constexpr uint32_t maxmarks = 16384;

// A marked row and the word it held; a marked word's next row is 0, which no real
// entry leads to, so a walk stops on it.
struct markrow {
    uint32_t row, word;
};

// The walk's marks and segments, rebuilt for every block walked in segments.
struct walkmarks {
    markrow marks[maxmarks];  // sorted by row
    uint32_t nmarks;
    uint32_t eotmark;  // index of the end-of-text row among the marks
    // Segment k < nmarks starts at marks[k].row, segment nmarks at row 0.
    uint32_t seglen[maxmarks + 1];    // bytes
    uint32_t segend[maxmarks + 1];    // mark it ends on
    uint32_t chain[maxmarks + 1];     // segments in text order
    uint32_t chainpos[maxmarks + 1];  // text position of each, in that order
    uint32_t nchain;
    // The first pass keeps the bytes of as many segments as the kept area holds: each
    // segment's from segoff on in kept, in pieces that nextpiece links; notkept for a
    // segment that the second pass walks again.
    uint32_t segoff[maxmarks + 1];
    uint32_t nextpiece[128];
    uint8_t kept[640 << 10];
};
constexpr uint32_t notkept = UINT32_MAX;

// The memory of one restore on several threads, shared by its threads: the bytes its
// parts have taken of its budget. A part takes bytes before it allocates them and does
// without where they do not fit, and gives them back when it frees them.
struct memoryledger {
    std::atomic<uint64_t> used;
    uint64_t total;
};

// Takes bytes of the ledger: false, and nothing taken, where they do not fit beside what
// is taken (a null ledger takes any).
bool takememory(memoryledger* l, uint64_t bytes);
void givememory(memoryledger* l, uint64_t bytes);

// A block's whole text, for the walk on several threads: each writes its segments into
// their places at once.
struct walktext {
    uint8_t* data;  // calloc'd (in huge pages where it can), or null
    uint64_t room;
    // The ledger that its room is taken from (null: none, the room had where it can be),
    // and the bytes of the expander's store that it holds: a store grown past them
    // takes the rest (it is there) before the text is asked for.
    memoryledger* ledger;
    uint64_t store;
};

// Frees the text and gives its room back to its ledger.
void freetext(walktext& t);

// Blocks of at least this many entries are walked on the threads a call gives the walk
// where that is more than one: below it the walk takes a few milliseconds, and the
// threads would cost a good part of that.
constexpr uint32_t sharedwalkleast = 1u << 20;

// The inverse transform of the store's first entries, to x.out; eotrow is the entry
// holding the end-of-text value (used only when it occurs once). Turns the store's
// ranks into next rows in place. A store whose rows do not form one cycle fails with
// nothing of it written. A large block is walked on threads threads (0 or 1: the
// caller's alone), the others jobs on pool (null: a pool of the call's own); with one
// thread, pool's idle workers may still join it as jobs.
failure writeblock(expander& x, uint32_t entries, uint32_t eotrow, int threads = 1, vuskpool::pool* pool = nullptr);

// The same checks (one end of text, rows that form one cycle) with nothing written; the
// store's ranks become next rows as there.
failure checkblock(expander& x, uint32_t entries, uint32_t eotrow, int threads = 1, vuskpool::pool* pool = nullptr);

// writeblock (checkblock without write) on threads threads, the caller's one of them, as
// jobs on pool (null: a pool of the call's own), for a block of any size walked in
// segments; the same bytes, or the same failure. Where a job does not start, the others
// do its part; where the text cannot be had (or does not fit in x.text's ledger), the
// segments are measured on the threads and written on the caller's alone.
failure walkblockshared(expander& x, uint32_t entries, uint32_t eotrow, int threads, bool write,
                        vuskpool::pool* pool = nullptr);

}  // namespace lorv
