// Decoding tables of the canonical Huffman codes, one per coding table of a block.
#pragma once
#include <cstdint>

#include "bitreader.h"

constexpr int lutbits = 6;  // width of the direct lookup

struct hufftab {
    uint32_t firstcode[25];   // first code of each length, in units of maxlen bits
    uint32_t firstindex[25];  // index into sorted of the first symbol of each length
    uint32_t sorted[260];     // symbols in code order
    uint32_t lutsym[1 << lutbits];  // symbol of a lutbits-bit prefix
    uint32_t lutlen[1 << lutbits];  // its code length, or lutbits + 1 for a longer code
};

// The eight coding tables with their longest length and its mask; they live for the
// whole run and each block overwrites the ones it uses.
extern hufftab hufftabs[8];
extern uint32_t maxlen[8];
extern uint32_t mask[8];

// Builds a decoding table from n code lengths (0: no code) with a direct lookup of
// width bits. Returns 0 for a complete code, else nonzero after a diagnostic on stderr.
int genhuffdec(const uint32_t* lengths, int n, uint32_t* firstcode, uint32_t* firstindex,
               uint32_t* sorted, int width, uint32_t* lutsym, uint32_t* lutlen);

// Beside each table a wider direct lookup of the same code, for the block decoder:
// entry = symbol | (code length << 9), the length widebits + 1 when the prefix begins a
// longer code. An entry depends only on the bits of its code, so looking at more bits
// than the reader was asked to hold never changes a result.
constexpr int widebits = 11;
extern uint16_t widetabs[8][1 << widebits];

// Fills a wide lookup from the n code lengths of a complete code and the table that
// genhuffdec built from them.
void genwide(const uint32_t* lengths, int n, const hufftab& h, uint16_t* wide);

// Decodes one symbol with table t; the reader holds at least max(8, maxlen[t]) bits.
inline uint32_t decodesymbol(bitreader& br, int t) {
    const hufftab& h = hufftabs[t];
    const uint32_t w = peek(br, lutbits);
    uint32_t len = h.lutlen[w];
    uint32_t sym;
    if (len <= uint32_t(lutbits)) {
        sym = h.lutsym[w];
    } else {
        const uint32_t top = maxlen[t];
        const uint32_t y = peek(br, int(top)) & mask[t];
        while (h.firstcode[len] > y) ++len;
        sym = h.sorted[h.firstindex[len] + ((y - h.firstcode[len]) >> (top - len))];
    }
    drop(br, int(len));
    return sym;
}

// The same with table t's wide lookup, on a decoding loop's own reader state.
inline uint32_t decodewide(bitstate& br, int t) {
    const uint32_t e = widetabs[t][peek(br, widebits)];
    uint32_t len = e >> 9;
    uint32_t sym = e & 511;
    if (len > uint32_t(widebits)) {
        const hufftab& h = hufftabs[t];
        const uint32_t top = maxlen[t];
        const uint32_t y = peek(br, int(top));
        while (h.firstcode[len] > y) ++len;
        sym = h.sorted[h.firstindex[len] + ((y - h.firstcode[len]) >> (top - len))];
    }
    drop(br, int(len));
    return sym;
}
