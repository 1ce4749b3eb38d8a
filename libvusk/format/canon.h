// The canonical-code rule: how a table's code lengths turn into codes.
//
// Let L be the length of the last symbol (n - 1). Lengths are visited from L down to 1;
// within one length, symbols in decreasing symbol number. Each symbol of length l takes
// the next 2^(L - l) values of an L-bit counter that starts at 0; its code is the
// counter's value at that moment shifted right by L - l. The longest codes are thus the
// smallest numbers and the last symbol gets the all-zero code. The code is complete
// when the counter ends at exactly 2^L. Symbols of length 0 or longer than L get no code.
#pragma once
#include <cstdint>

#include "format.h"

namespace vuskformat {

// The counter cannot wrap for any alphabet a block can have: at most maxsymbols codes,
// none shorter than one bit.
static_assert((uint64_t(maxsymbols) << (maxcodelen - 1)) < (uint64_t(1) << 32));

// The complete-code test: the rule's final counter for codes whose longest length is top
// ends at exactly 2^top (below it the code has gaps, above it is over-full).
constexpr bool completecode(uint64_t counter, uint32_t top) { return counter == uint64_t(1) << top; }

// The same final counter from count[l], how many symbols have length l, for l = 1..top.
inline uint64_t countedcounter(const uint32_t* count, uint32_t top) {
    uint64_t counter = 0;
    for (uint32_t len = 1; len <= top; ++len) counter += uint64_t(count[len]) << (top - len);
    return counter;
}

// Most symbols canonicalcodes takes.
constexpr int maxcanonsymbols = 1024;

// Where the rule puts the coded symbol at index k of sorted, of length len <= top: its
// position in top-bit units, and its code right-aligned in len bits.
inline uint32_t codeposition(const uint32_t* firstcode, const uint32_t* firstindex, uint32_t top,
                             uint32_t len, uint32_t k) {
    return firstcode[len] + ((k - firstindex[len]) << (top - len));
}
inline uint32_t codevalue(const uint32_t* firstcode, const uint32_t* firstindex, uint32_t top,
                          uint32_t len, uint32_t k) {
    return codeposition(firstcode, firstindex, top, len, k) >> (top - len);
}

// The inverse: index into sorted of the symbol of length len whose code covers position
// y (firstcode[len] <= y, in top-bit units).
inline uint32_t codeindex(const uint32_t* firstcode, const uint32_t* firstindex, uint32_t top,
                          uint32_t len, uint32_t y) {
    return firstindex[len] + ((y - firstcode[len]) >> (top - len));
}

// Applies the rule. For every length l from L down to 1 sets firstcode[l] (the counter
// when length l starts, in L-bit units) and firstindex[l] (index into sorted of its first
// symbol); sorted receives the coded symbols in code order, and *ncoded their number.
// firstcode and firstindex need maxcodelen + 1 entries, sorted n. Returns the final counter
// (2^L for a complete code; it can pass 2^L for an over-full one).
// Lengths must be 0..24.
uint32_t canonicalcode(const uint32_t* lengths, int n, uint32_t* firstcode, uint32_t* firstindex,
                       uint32_t* sorted, int* ncoded);

// The code of each symbol (right-aligned in its length), from the same rule; symbols
// without a code get 0. Returns the final counter as canonicalcode does; 0 (and no codes)
// for n above maxcanonsymbols.
uint32_t canonicalcodes(const uint32_t* lengths, int n, uint32_t* codes);

} // namespace vuskformat
