// The symbol stream of a block: selectors, Huffman symbols, run digits and
// move-to-front, into the block store.
#pragma once
#include <cstdint>

#include "failures.h"

namespace lorv {

struct expander;

// Decodes the symbol stream after x.block's prologue up to its end-of-block symbol into
// x.store, counting values in x.charcount; *entries gets the entries stored and *eotrow
// the entry last given the end-of-text value. wordlists: the portable move-to-front list
// even where the processor runs the byte list (to compare the two).
failure decodeblock(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow, bool wordlists = false);

// Whether this processor moves the move-to-front lists of more than eight values as
// bytes in 64-byte chunks (else as 16-bit values, one memmove per move).
bool hasvectorlist();

// The same stream read without the store: *entries gets the entries the block holds,
// at most limit, and x.charcount the values counted. For a block that needs a larger
// store than x has.
failure countblock(expander& x, uint32_t limit, uint32_t* entries);

}  // namespace lorv
