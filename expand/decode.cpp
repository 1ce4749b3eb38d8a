// The symbol stream of a block: selectors, Huffman symbols, run digits and
// move-to-front, into the block store.
#include "decode.h"

#include <cstring>

#include "expander.h"
#include "texts.h"

namespace lorv {

// Stores n entries of value v with consecutive ranks, in the layout of the store.
template <bool split>
static inline void storerun(uint32_t* words, uint8_t* bytes, uint32_t* charcount, uint32_t v, uint32_t n,
                            uint32_t& j, uint32_t& eotrow) {
    if (v == fmt::eotvalue) eotrow = j;
    const uint32_t rank = charcount[v];
    if (split) {
        // The bytes of a run are one fill.
        for (uint32_t e = 0; e < n; ++e) words[j + e] = rank + e;
        memset(bytes + j, int(v & 0xFF), n);
    } else {
        for (uint32_t e = 0; e < n; ++e) putentry<false>(words, nullptr, j + e, v, rank + e);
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

// The whole move-to-front list of a block of at most eight values, in two words held
// in registers: nothing of it goes through memory from one symbol to the next.
struct shortlist {
    uint64_t h0, h1;  // entries 0..3 and 4..7, the lower entry in the lower bits
};

// Moves entry p (p <= 7; 0 changes nothing) to the front, as movetofront does in
// memory, and returns the new front value.
static inline uint32_t movetofront(shortlist& l, uint32_t p) {
    const uint64_t upper = 0 - uint64_t(p >> 2);  // all ones when p is in the second word
    const uint64_t wk = (l.h0 & ~upper) | (l.h1 & upper);
    const uint64_t x = (wk >> (16 * (p & 3))) & 0xFFFF;
    const uint64_t* m = masks.m[p];
    const uint64_t o0 = (((l.h0 << 16) | x) & m[0]) | (l.h0 & ~m[0]);
    const uint64_t o1 = (((l.h1 << 16) | (l.h0 >> 48)) & m[1]) | (l.h1 & ~m[1]);
    l.h0 = o0;
    l.h1 = o1;
    return uint32_t(x);
}

// A weight 2^k of a run digit, saturated where no run or group could use more.
static inline uint64_t digitweight(uint32_t k) { return uint64_t(1) << (k < 40 ? k : 40); }

// Blocks of at most eight values (DNA, say) take small = true: their run digits and
// move-to-front positions go one way, without guessing which comes next; a digit moves
// position 0 (nothing) and stores its entries at once.
template <bool split, bool small>
static const char* decodesymbols(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    bitreader& br = x.reader;
    blockinfo& bi = x.block;
    const codingtables& tabs = x.tables;
    uint32_t* const charcount = x.charcount;
    uint8_t selmtf[fmt::maxtables];
    for (int i = 0; i < fmt::maxtables; ++i) selmtf[i] = uint8_t(i);
    int table = 0;
    uint64_t groupsleft = bi.ntables > 1 ? 1 : 0;
    uint32_t selk = 0;  // selector run-digit index
    uint32_t runk = 0;  // run-digit index
    uint64_t run = 0;   // entries of the run being read, stored when it ends
    uint32_t j = 0;
    uint32_t eot = 0;
    const uint32_t eob = uint32_t(bi.nsyms - 1);
    const int maxbits = bi.maxbits;
    uint32_t* const words = x.store.words;
    uint8_t* const bytes = x.store.bytes;
    bitstate bs = br.s;
    shortlist sl{};
    if (small) {
        memcpy(&sl.h0, bi.usedlist, 8);
        memcpy(&sl.h1, bi.usedlist + 4, 8);
    }

    // Every refill below asks for maxbits, and the last one, before the end-of-block
    // symbol, is the furthest; it is noted for the look-ahead at the end.
    for (;;) {
        // With one table the count passes zero once and no selector is ever read.
        if (--groupsleft == 0) {
            if (!fillto(bs, br, maxbits)) return br.fail;
            const uint32_t e = x.seltable[peek(bs, fmt::maxselectorlen)];
            drop(bs, selentrylen(e));
            const uint32_t s = selentrysym(e);
            if (s <= 1) {
                groupsleft = uint64_t(bi.groupsize) * (s + 1) * digitweight(selk);
                ++selk;
            } else {
                // Only tables that this block built may be chosen.
                if (s - 1 >= uint32_t(bi.ntables)) return tableswrong;
                const uint8_t t = selmtf[s - 1];
                memmove(selmtf + 1, selmtf, s - 1);
                selmtf[0] = t;
                table = t;
                groupsleft = uint64_t(bi.groupsize);
                selk = 0;
            }
        }
        if (!fillto(bs, br, maxbits)) return br.fail;
        const uint32_t w = decodewide(bs, tabs, table);
        if constexpr (small) {
            // Symbols 0 and 1 are run digits even where they would end the block.
            if (w >= eob && w > 1) break;
            // Masks rather than conditions, so that no branch is taken on the kind.
            const uint64_t digit = 0 - uint64_t(w <= 1);  // all ones for a digit
            const uint64_t n = (((w + 1) * digitweight(runk)) & digit) | (1 & ~digit);
            runk = (runk + 1) & uint32_t(digit);
            // A run that does not fit fails at the digit that makes it too long.
            if (n > blocksize - j) return blocktoosmall;
            const uint32_t v = movetofront(sl, (w - 1) & ~uint32_t(digit));
            if (v == fmt::eotvalue) eot = j;
            const uint32_t rank = charcount[v];
            charcount[v] = rank + uint32_t(n);
            if (n <= 4 && blocksize - j >= 4) {
                // Four entries written whatever n is; those past n are written over later.
                for (uint32_t e = 0; e < 4; ++e) putentry<split>(words, bytes, j + e, v, rank + e);
                j += uint32_t(n);
            } else {
                charcount[v] = rank;
                storerun<split>(words, bytes, charcount, v, uint32_t(n), j, eot);
            }
            continue;
        }
        if (w <= 1) {
            // A run that does not fit fails at the digit that makes it too long.
            run += (w + 1) * digitweight(runk);
            ++runk;
            if (run > blocksize - j) return blocktoosmall;
            continue;
        }
        if (run) {
            storerun<split>(words, bytes, charcount, bi.usedlist[0], uint32_t(run), j, eot);
            run = 0;
        }
        if (w >= eob) break;
        movetofront(bi.usedlist, w - 1);
        const uint32_t v = bi.usedlist[0];
        runk = 0;
        if (j == blocksize) return blocktoosmall;
        if (v == fmt::eotvalue) eot = j;
        putentry<split>(words, bytes, j, v, charcount[v]++);
        ++j;
    }
    br.s = bs;
    // The end-of-block code is its table's longest.
    notenarrow(br, consumed(br) - tabs.maxlen[table], maxbits);
    *entries = j;
    *eotrow = eot;
    return nullptr;
}

const char* decodeblock(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    if (x.block.nused <= 8)
        return x.store.split ? decodesymbols<true, true>(x, blocksize, entries, eotrow)
                             : decodesymbols<false, true>(x, blocksize, entries, eotrow);
    return x.store.split ? decodesymbols<true, false>(x, blocksize, entries, eotrow)
                         : decodesymbols<false, false>(x, blocksize, entries, eotrow);
}

}  // namespace lorv
