// The symbol stream of a block: selectors, Huffman symbols, run digits and
// move-to-front, into the block store.
#include <cstring>

#include "block.h"
#include "expand.h"
#include "format.h"
#include "huffman.h"

const char* const blocktoosmall = "blocksize too small";

// Stores n entries of value v with consecutive ranks, in the layout of the store.
template <bool split>
static inline void storerun(uint32_t v, uint32_t n, uint32_t& j, uint32_t& eotrow) {
    if (v == fmt::eotvalue) eotrow = j;
    const uint32_t rank = charcount[v];
    uint32_t* words = store.words + j;
    if (split) {
        for (uint32_t e = 0; e < n; ++e) words[e] = rank + e;
        memset(store.bytes + j, int(v & 0xFF), n);
    } else {
        const uint32_t first = (v << 24) | rank;
        for (uint32_t e = 0; e < n; ++e) words[e] = first + e;
    }
    charcount[v] = rank + n;
    j += n;
}

// Lanes of the first four words of the list that take their left neighbour when
// list[p] moves to the front: masks[p][k] covers the entries 0..p of word k.
struct frontmasks {
    uint64_t m[16][4];
    constexpr frontmasks() : m() {
        for (int p = 0; p < 16; ++p)
            for (int e = 0; e <= p; ++e) m[p][e / 4] |= uint64_t(0xFFFF) << (16 * (e % 4));
    }
};
constexpr frontmasks masks;

// Moves list[p] (p >= 1) to the front: entries 0..p-1 move up one place. Within the
// first sixteen entries as four words shifted and blended, without branching on p.
static inline void movetofront(uint16_t* list, uint32_t p) {
    const uint16_t x = list[p];
    if (p < 16) {
        uint64_t w[4];
        memcpy(w, list, sizeof w);
        const uint64_t* m = masks.m[p];
        uint64_t out[4];
        out[0] = (((w[0] << 16) | x) & m[0]) | (w[0] & ~m[0]);
        for (int k = 1; k < 4; ++k) out[k] = (((w[k] << 16) | (w[k - 1] >> 48)) & m[k]) | (w[k] & ~m[k]);
        memcpy(list, out, sizeof out);
        return;
    }
    memmove(list + 1, list, p * sizeof list[0]);
    list[0] = x;
}

// A weight 2^k of a run digit, saturated where no run or group could use more.
static inline uint64_t digitweight(uint32_t k) { return k < 40 ? uint64_t(1) << k : uint64_t(1) << 40; }

template <bool split>
static const char* decodesymbols(bitreader& br, blockinfo& bi, uint32_t blocksize, uint32_t* entries,
                                 uint32_t* eotrow) {
    uint8_t selmtf[8];
    for (int i = 0; i < 8; ++i) selmtf[i] = uint8_t(i);
    int table = 0;
    uint64_t groupsleft = bi.ntables > 1 ? 1 : 0;
    uint32_t selk = 0;  // selector run-digit index
    uint32_t runk = 0;  // run-digit index
    uint64_t run = 0;   // entries of the run being read, stored when it ends
    uint32_t j = 0;
    uint32_t eot = 0;
    const uint32_t eob = uint32_t(bi.nsyms - 1);
    const int maxbits = bi.maxbits;
    uint32_t* const words = store.words;
    uint8_t* const bytes = store.bytes;
    bitstate bs = br.s;

    // Every refill below asks for maxbits, and the last one, before the end-of-block
    // symbol, is the furthest; it is noted for the look-ahead at the end.
    for (;;) {
        // With one table the count passes zero once and no selector is ever read.
        if (--groupsleft == 0) {
            if (!fillto(bs, br, maxbits)) return br.fail;
            const uint32_t e = seltable[peek(bs, 8)];
            drop(bs, int(e >> 4));
            const uint32_t s = e & 15;
            if (s <= 1) {
                groupsleft = uint64_t(bi.groupsize) * (s + 1) * digitweight(selk);
                ++selk;
            } else {
                // Only tables that this block built may be chosen.
                if (s - 1 >= uint32_t(bi.ntables)) return tableswrong;
                const uint8_t x = selmtf[s - 1];
                memmove(selmtf + 1, selmtf, s - 1);
                selmtf[0] = x;
                table = x;
                groupsleft = uint64_t(bi.groupsize);
                selk = 0;
            }
        }
        if (!fillto(bs, br, maxbits)) return br.fail;
        const uint32_t w = decodewide(bs, table);
        if (w <= 1) {
            // A run that does not fit fails at the digit that makes it too long.
            run += (w + 1) * digitweight(runk);
            ++runk;
            if (run > blocksize - j) return blocktoosmall;
            continue;
        }
        if (run) {
            storerun<split>(bi.usedlist[0], uint32_t(run), j, eot);
            run = 0;
        }
        if (w >= eob) break;
        movetofront(bi.usedlist, w - 1);
        const uint32_t x = bi.usedlist[0];
        runk = 0;
        if (j == blocksize) return blocktoosmall;
        if (x == fmt::eotvalue) eot = j;
        const uint32_t rank = charcount[x]++;
        if (split) {
            words[j] = rank;
            bytes[j] = uint8_t(x);
        } else {
            words[j] = (x << 24) | rank;
        }
        ++j;
    }
    br.s = bs;
    // The end-of-block code is its table's longest.
    notenarrow(br, consumed(br) - maxlen[table], maxbits);
    *entries = j;
    *eotrow = eot;
    return nullptr;
}

const char* decodeblock(bitreader& br, blockinfo& bi, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    return store.split ? decodesymbols<true>(br, bi, blocksize, entries, eotrow)
                       : decodesymbols<false>(br, bi, blocksize, entries, eotrow);
}
