// The symbol stream of a block: selectors, Huffman symbols, run digits and
// move-to-front, into the block store.
#pragma once
#include <cstdint>

namespace lorv {

struct expander;

// Decodes the symbol stream after x.block's prologue up to its end-of-block symbol into
// x.store, counting values in x.charcount; *entries gets the entries stored and *eotrow
// the entry last given the end-of-text value.
const char* decodeblock(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow);

// Whether this processor moves the move-to-front lists of more than eight values as
// bytes in 64-byte chunks (else as 16-bit values, one memmove per move).
bool hasvectorlist();

// The same stream read without the store: *entries gets the entries the block holds,
// at most limit, and x.charcount the values counted. For a block that needs a larger
// store than x has.
const char* countblock(expander& x, uint32_t limit, uint32_t* entries);

}  // namespace lorv
