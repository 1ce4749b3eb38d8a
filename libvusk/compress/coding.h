// Inside the block coder: one way of coding a block, the block's context in the work
// area, and the block writer that the search (encode.cpp) and the writing
// (blockwrite.cpp) share.
#pragma once
#include <cstdint>

#include "compress.h"

namespace vusk {

// Rough selector costs, in eighths of a bit, that the selection search weighs against
// the groups' own bits (and that the compression bound allows for).
constexpr uint32_t switchcost = 40, keepcost = 4;

// One way of coding a block: table count, group size, the tables' lengths and the table
// each group takes.
struct coding {
    int ntables, gcode, rounds;
    uint8_t len[vuskformat::maxtables][vuskformat::maxsymarray];
    uint8_t* sel;     // a table per group, in the work area
    uint64_t prologue, selbits, symbits;
    uint64_t total() const { return prologue + selbits + symbits; }
};

// Everything one block's coding works with. It lives at the start of the work area and
// its arrays after it (laywork in encode.cpp); each block sets it up afresh.
struct blockctx {
    const uint16_t* syms;
    uint32_t m;       // symbols, end of block included
    int S;            // alphabet size
    uint32_t usagebits;
    uint32_t freqall[vuskformat::maxsymarray];
    coding tried[2];  // the single table or the fixed coding; the searched one
    uint64_t pk[2][vuskformat::maxsymarray];              // lengths of each symbol under four tables a word
    uint32_t freq[vuskformat::maxtables][vuskformat::maxsymarray]; // symbol counts of each table's groups
    uint32_t codes[vuskformat::maxtables][vuskformat::maxsymarray]; // the tables' codes while writing
    uint16_t* gcost;  // cost of each group under each table
    uint16_t* gcost2; // costs of longer groups, summed from gcost
    uint8_t* selsyms; // selector symbols
    uint8_t* back;    // path choices of the selection search
    uint64_t* rank;   // groups ordered by bits per symbol
};

// Where group g of the vuskformat::groupcount(m, G) groups starts and ends.
struct groupspan {
    uint32_t lo, hi;
};
inline groupspan groupat(uint32_t m, uint32_t G, uint32_t g) {
    const uint32_t lo = g * G;
    return {lo, lo + G < m ? lo + G : m};
}

// The writer (blockwrite.cpp), and the exact sizes of what it writes.
uint32_t usagebits(const bool* used);
// The selector symbols of c's selection over ng groups, into b->selsyms, and the selector
// code from their counts (freq, len and code hold ntables + 1 entries); returns their number.
uint32_t makeselectors(blockctx* b, const coding* c, uint32_t ng, uint32_t* freq, uint8_t* len,
                       uint32_t* code);
void putblock(blockctx* b, const coding* c, const bool* used, bitwriter* w);

} // namespace vusk
