// The stages of one block, in the order the block loop runs them.
#pragma once
#include <cstdint>
#include <cstdio>

#include "bitreader.h"

// What the prologue of a block leaves for decoding its symbol stream.
struct blockinfo {
    int ntables;            // coding tables, 1..8
    int groupsize;          // symbols per selector group
    int nused;              // present values
    int nsyms;              // Huffman alphabet size S = nused + 2
    int maxbits;            // refill threshold for symbols: 8 or the largest maxlen
    uint16_t usedlist[260]; // present values in increasing order; the move-to-front list
};

// Selector lookup by the next 8 bits: (code length << 4) | selector symbol.
// Lives for the whole run; each block overwrites what its selector code covers.
extern uint32_t seltable[256];

extern const char* const wrongfirst;
extern const char* const wrongusage;
extern const char* const tableswrong;
extern const char* const blocktoosmall;
extern const char* const noteot;
extern const char* const transformwrong;
extern const char* const cannotwrite;

// Output through a window of our own; a failed write is remembered. The inverse
// transform writes whole windows of text straight into buf.
struct byteout {
    FILE* out;
    bool failed;
    uint32_t n;
    uint8_t buf[1 << 18];
};
bool flushout(byteout& bo);
inline void putbyte(byteout& bo, uint8_t b) {
    if (bo.n == sizeof bo.buf) flushout(bo);
    bo.buf[bo.n++] = b;
}

// Header byte, usage table, selector code and code lengths; builds the coding tables.
const char* readprologue(bitreader& br, blockinfo& bi);

// The symbol stream up to its end-of-block symbol, into the store; *entries gets j and
// *eotrow the entry last given the end-of-text value.
const char* decodeblock(bitreader& br, blockinfo& bi, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow);

// The inverse block-sorting transform of the store's first j entries, to the output;
// eotrow is the entry holding the end-of-text value (used only when it occurs once).
// Turns the store's ranks into next rows in place. A store whose rows do not form one
// cycle fails with nothing of it written.
const char* writeblock(uint32_t entries, uint32_t eotrow, byteout& bo);
