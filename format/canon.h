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

namespace fmt {

// Applies the rule. For every length l from L down to 1 sets firstcode[l] (the counter
// when length l starts, in L-bit units) and firstindex[l] (index into sorted of its first
// symbol); sorted receives the coded symbols in code order, and *ncoded their number.
// firstcode and firstindex need 25 entries, sorted n. Returns the final counter
// (2^L for a complete code; it can pass 2^L for an over-full one).
// Lengths must be 0..24.
uint32_t canonicalcode(const uint32_t* lengths, int n, uint32_t* firstcode, uint32_t* firstindex,
                       uint32_t* sorted, int* ncoded);

// The code of each symbol (right-aligned in its length), from the same rule; symbols
// without a code get 0. Returns the final counter as canonicalcode does.
uint32_t canonicalcodes(const uint32_t* lengths, int n, uint32_t* codes);

} // namespace fmt
