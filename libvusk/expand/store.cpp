/*
 * Sizes, allocates and frees the single heap block behind a store. allocstore drops the old block
 * and takes the size storepagebytes gives; words owns the allocation, while bytes only points into
 * it.
 */
#include "store.h"

#include <sys/mman.h>

#include <cstdlib>

namespace lorv {

uint64_t storebytes(uint32_t blocksize) {
    const uint64_t perentry = splitlayout(blocksize) ? sizeof(uint32_t) + 1 : sizeof(uint32_t);
    return perentry * blocksize + storeslack;
}

// For 900000 entries, 3600080 bytes become two store pages, 4194304 bytes.
uint64_t storepagebytes(uint32_t blocksize) {
    const uint64_t bytes = storebytes(blocksize);
    return bytes < storepage ? bytes : (bytes + storepage - 1) / storepage * storepage;
}

void advisehuge(void* p, uint64_t n) {
#ifdef MADV_HUGEPAGE
    // madvise needs a page-aligned start, so both ends are rounded inward and no neighbouring
    // memory is advised.
    const uintptr_t page = 4096, from = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(p) + n) & ~(page - 1);
    if (p && n >= storepage && to > from) madvise(reinterpret_cast<void*>(from), size_t(to - from), MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

bool storefits(const blockstore& s, uint32_t blocksize) {
    // Capacity alone is not enough: a split store is refused for a packed block, whose words also
    // carry the values.
    return s.words && blocksize <= s.capacity && s.split == splitlayout(blocksize);
}

bool allocstore(blockstore& s, uint32_t blocksize) {
    // Freed first, so both stores never take memory together; a failure below leaves s empty.
    freestore(s);
    const uint64_t bytes = storepagebytes(blocksize);
    if (bytes > SIZE_MAX) return false;
    const bool huge = bytes >= storepage;
    void* mem = huge ? aligned_alloc(size_t(storepage), size_t(bytes)) : malloc(size_t(bytes));
    if (!mem) return false;
#ifdef MADV_HUGEPAGE
    // Huge pages: the walk's scattered loads then take far fewer page-table walks.
    // Where the system has none to give, the pages stay normal ones; no failure.
    if (huge) madvise(mem, size_t(bytes), MADV_HUGEPAGE);
#endif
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
