// Decoding tables of the canonical Huffman codes, one per coding table of a block, and
// the one symbol lookup that the block decoder uses.
#pragma once
#include <cstdint>

#include "bitreader.h"
#include "canon.h"
#include "format.h"

namespace lorv {

// A diagnostic's receiver: one line of text without its newline.
using messagefn = void (*)(void* user, const char* text);
// Where diagnostics go: nowhere when fn is null.
struct diagnostics {
    messagefn fn;
    void* user;
};

// The canonical code of one table, as genhuffdec fills it.
struct hufftab {
    uint32_t firstcode[vuskformat::maxcodelen + 1];   // first code of each length, in units of maxlen bits
    uint32_t firstindex[vuskformat::maxcodelen + 1];  // index into sorted of the first symbol of each length
    uint32_t sorted[vuskformat::maxsymarray];         // symbols in code order
};

// Beside each record a wider direct lookup of the same code, for the block decoder:
// entry = symbol | (code length << widesymbits), the length widebits + 1 when the prefix
// begins a longer code. An entry depends only on the bits of its code, so looking at
// more bits than the reader was asked to hold never changes a result.
constexpr int widebits = 11;
constexpr int widesymbits = 9;
static_assert(vuskformat::maxsymarray <= 1 << widesymbits, "a symbol fits below the length");
static_assert(((widebits + 1) << widesymbits) + (1 << widesymbits) <= 1 << 16, "an entry fits 16 bits");

// The coding tables of the run: they live for the whole run and each block overwrites
// the ones it uses. maxlen goes with each record, set by whoever builds it.
struct codingtables {
    hufftab tab[vuskformat::maxtables];
    uint32_t maxlen[vuskformat::maxtables];  // length of the table's last symbol, its longest
    uint16_t wide[vuskformat::maxtables][1 << widebits];
};

// Most symbols genhuffdec takes; the prologue never passes more than a block's alphabet.
constexpr int maxhuffsymbols = 1000;
static_assert(vuskformat::maxsymbols <= maxhuffsymbols && vuskformat::maxsymbols <= vuskformat::maxsymarray);

// Builds the canonical code of n code lengths (0: no code). Returns 0 for a complete
// code, else nonzero after a diagnostic to diag (when not null): "genhuffdec error in
// code sum %x" (n itself for n above maxhuffsymbols, with " genhuffdec called with
// n>1000").
int genhuffdec(const uint32_t* lengths, int n, uint32_t* firstcode, uint32_t* firstindex, uint32_t* sorted,
               messagefn diag, void* user);

// Fills a wide lookup from the n code lengths of a complete code and the record that
// genhuffdec built from them.
void genwide(const uint32_t* lengths, int n, const hufftab& h, uint16_t* wide);

// The search for a code longer than the direct lookups: y holds the next top = maxlen
// bits; len, the first length that can fit, becomes the code's length.
inline uint32_t longsymbol(const hufftab& h, uint32_t top, uint32_t y, uint32_t& len) {
    while (h.firstcode[len] > y) ++len;
    return h.sorted[vuskformat::codeindex(h.firstcode, h.firstindex, top, len, y)];
}

// Decodes one symbol with table t of c through its wide lookup (wide = c.wide[t], which
// a loop holds while its table stays), on a decoding loop's own reader state; the reader
// holds at least max(8, maxlen[t]) bits. The block decoder's only symbol decode.
inline uint32_t decodewide(bitstate& s, const codingtables& c, int t, const uint16_t* wide) {
    const uint32_t e = wide[peek(s, widebits)];
    uint32_t len = e >> widesymbits;
    uint32_t sym = e & ((1u << widesymbits) - 1);
    if (len > uint32_t(widebits)) {
        const uint32_t top = c.maxlen[t];
        sym = longsymbol(c.tab[t], top, peek(s, int(top)), len);
    }
    drop(s, int(len));
    return sym;
}
inline uint32_t decodewide(bitstate& s, const codingtables& c, int t) { return decodewide(s, c, t, c.wide[t]); }

}  // namespace lorv
