// The prologue of a block: header byte, usage table, selector code and code lengths;
// it builds the block's coding tables and the selector lookup.
#pragma once
#include <cstdint>

#include "failures.h"
#include "format.h"
#include "huffman.h"

namespace lorv {

struct expander;

// Move-to-front positions below this are near: the decoder moves them for less.
constexpr int nearpositions = 64;

// What the prologue of a block leaves for decoding its symbol stream.
struct blockinfo {
    int ntables;    // coding tables, 1..maxtables
    int groupsize;  // symbols per selector group
    int nused;      // present values
    int nsyms;      // Huffman alphabet size S = nused + 2
    int maxbits;    // refill threshold for symbols: 8 or the largest maxlen
    // Of every vuskformat::codespace symbols, about how many are move-to-front positions of at
    // least nearpositions, by the code lengths (averaged over the tables).
    uint32_t farshare;
    uint16_t usedlist[vuskformat::maxsymarray];  // present values in increasing order; the move-to-front list
};

// Selector lookup by the next maxselectorlen bits: (code length << 4) | selector symbol.
// Lives for the whole run; each block overwrites what its selector code covers.
constexpr int selsymbits = 4;
static_assert(vuskformat::maxtables < 1 << selsymbits, "selector symbols 0..maxtables fit below the length");
constexpr uint32_t selentry(uint32_t len, uint32_t sym) { return (len << selsymbits) | sym; }
constexpr int selentrylen(uint32_t e) { return int(e >> selsymbits); }
constexpr uint32_t selentrysym(uint32_t e) { return e & ((1u << selsymbits) - 1); }

// Reads the prologue from x.reader into x.block, x.seltable and x.tables; genhuffdec's
// diagnostics go to diag.
failure readprologue(expander& x, const diagnostics& diag = {});

}  // namespace lorv
