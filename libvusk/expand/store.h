// The block store: the working area of the whole run, one entry per position of a block
// in its block-sorted form, and the packing of an entry in each of its two layouts.
//
// Packed layout (up to packedlimit entries): one word per entry, the value's low 8 bits
// on top and its link in the low 24 bits. Split layout: a word of link per entry plus a
// byte of value per entry, the bytes right after the words. The link is the entry's rank
// (earlier entries of its value) while the block is decoded, and the row it leads to once
// the walk has added its value's starting row.
#pragma once
#include <cstdint>

namespace lorv {

constexpr uint64_t packedlimit = 1u << 24;  // packed layout up to this many entries
constexpr uint64_t storeslack = 80;         // extra bytes of every store allocation

constexpr int linkbits = 24;
constexpr uint32_t linkmask = (1u << linkbits) - 1;
// Every rank and row of a packed block lies below its entries, so below 2^24: a link
// never reaches the value bits, nor does a rank plus a starting row.
static_assert(packedlimit <= uint64_t(linkmask) + 1);

struct blockstore {
    uint32_t* words;    // null until allocated
    uint8_t* bytes;     // split layout only, else null
    uint64_t capacity;  // entries the allocation holds
    bool split;
};

// The layout that blocks of blocksize entries take.
inline bool splitlayout(uint32_t blocksize) { return blocksize > packedlimit; }

// Bytes a store for blocksize entries takes, in the layout that size selects.
uint64_t storebytes(uint32_t blocksize);

// A store of at least this size is allocated in whole pages of it, aligned to one, and
// asked for as huge pages. A smaller one is allocated as it is: the caches hold most of
// it, and a huge page would cost a small file the clearing of 2 MiB.
constexpr uint64_t storepage = uint64_t(1) << 21;

// Asks for huge pages for the whole pages inside the n bytes at p, when n is at least
// one such page: a buffer filled at once then faults in few pages, not one each 4 KB.
// Where the system has none to give, the pages stay normal ones; no failure.
void advisehuge(void* p, uint64_t n);

// What the allocation takes: storebytes, rounded up to whole store pages when it is at
// least one.
uint64_t storepagebytes(uint32_t blocksize);

// True when the store exists and serves blocks of blocksize entries in the layout that
// blocksize selects.
bool storefits(const blockstore& s, uint32_t blocksize);

// (Re)allocates the store for blocksize entries; false (and no store) when the memory
// cannot be had.
bool allocstore(blockstore& s, uint32_t blocksize);

void freestore(blockstore& s);

// A packed word: value v (its low 8 bits) over link.
constexpr uint32_t packword(uint32_t v, uint32_t link) { return (v << linkbits) | link; }
constexpr uint8_t packedbyte(uint32_t w) { return uint8_t(w >> linkbits); }
constexpr uint32_t packedlink(uint32_t w) { return w & linkmask; }

// Entry e gets value v and link.
template <bool split>
inline void putentry(uint32_t* words, uint8_t* bytes, uint32_t e, uint32_t v, uint32_t link) {
    if (split) {
        words[e] = link;
        bytes[e] = uint8_t(v);
    } else {
        words[e] = packword(v, link);
    }
}

// The link of an entry's word, and its byte: w is words[row].
template <bool split>
inline uint32_t entrylink(uint32_t w) {
    return split ? w : packedlink(w);
}
template <bool split>
inline uint8_t entrybyte(const uint8_t* bytes, uint32_t row, uint32_t w) {
    return split ? bytes[row] : packedbyte(w);
}

// The word w with its link set to 0 and its value kept.
template <bool split>
inline uint32_t unlinked(uint32_t w) {
    return split ? 0 : w & ~linkmask;
}

// The entry's value with the link added to: link + starting[value].
template <bool split>
inline void addtolink(uint32_t* words, const uint8_t* bytes, uint32_t e, const uint32_t* starting) {
    words[e] += starting[entrybyte<split>(bytes, e, words[e])];
}

}  // namespace lorv
