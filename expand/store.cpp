/*
 * Sizes, allocates and frees one malloc area holding the words and, in the split layout, one byte
 * per entry behind them.
 */
#include "store.h"

#include <cstdlib>

namespace lorv {

uint64_t storebytes(uint32_t blocksize) {
    const uint64_t perentry = splitlayout(blocksize) ? sizeof(uint32_t) + 1 : sizeof(uint32_t);
    return perentry * blocksize + storeslack;
}

bool storefits(const blockstore& s, uint32_t blocksize) {
    // Capacity alone is not enough: bytes is null in an unsplit store.
    return s.words && blocksize <= s.capacity && s.split == splitlayout(blocksize);
}

bool allocstore(blockstore& s, uint32_t blocksize) {
    // Freed first, so a failure below leaves s empty, not with its old store.
    freestore(s);
    const uint64_t bytes = storebytes(blocksize);
    if (bytes > SIZE_MAX) return false;
    void* mem = malloc(size_t(bytes));
    if (!mem) return false;
    s.words = static_cast<uint32_t*>(mem);
    s.split = splitlayout(blocksize);
    s.bytes = s.split ? reinterpret_cast<uint8_t*>(s.words + blocksize) : nullptr;
    s.capacity = blocksize;
    return true;
}

void freestore(blockstore& s) {
    free(s.words);
    s = blockstore{};
}

}  // namespace lorv
