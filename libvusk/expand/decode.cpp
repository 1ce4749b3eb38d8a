// The symbol stream of a block: selectors, Huffman symbols, run digits and
// move-to-front, into the block store.
#include "decode.h"

#include <algorithm>
#include <cstring>

// The byte list of large alphabets needs 64-byte permutes, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#define LORV_VECTORLIST 1
#include <immintrin.h>
#else
#define LORV_VECTORLIST 0
#endif

#include "expander.h"
#include "failures.h"

namespace lorv {
namespace {

// Stores k entries of value v from j on with ranks from rank on: built apart and copied
// at once, so that the copy is a few wide writes.
template <bool split, uint32_t k>
inline void putentries(uint32_t* words, uint8_t* bytes, uint32_t j, uint32_t v, uint32_t rank) {
    uint32_t w[k];
    for (uint32_t e = 0; e < k; ++e) w[e] = split ? rank + e : packword(v, rank + e);
    memcpy(words + j, w, sizeof w);
    if (split) memset(bytes + j, int(v & 0xFF), k);
}

// Stores n entries of value v with consecutive ranks, in the layout of the store; room
// is the entries the block has from j on (at least n). A short run is written as eight
// entries where they fit: those past it are written over by the entries that follow.
template <bool split>
inline void storerun(uint32_t* words, uint8_t* bytes, uint32_t* charcount, uint32_t v, uint32_t n, uint32_t room,
                     uint32_t& j, uint32_t& eotrow) {
    constexpr uint32_t shortrun = 8;
    if (v == vuskformat::eotvalue) eotrow = j;
    const uint32_t rank = charcount[v];
    if (n <= shortrun && room >= shortrun) {
        putentries<split, shortrun>(words, bytes, j, v, rank);
    } else if (split) {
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
constexpr int maskedfront = 16;
struct frontmasks {
    uint64_t m[maskedfront][4];
    constexpr frontmasks() : m() {
        for (int p = 0; p < maskedfront; ++p)
            for (int e = 0; e <= p; ++e) m[p][e / 4] |= uint64_t(0xFFFF) << (16 * (e % 4));
    }
};
constexpr frontmasks masks;

// Moves list[p] (p >= 1) to the front: entries 0..p-1 move up one place. Within the
// first sixteen entries as four words shifted and blended, without branching on p.
inline void movetofront(uint16_t* list, uint32_t p) {
    const uint16_t x = list[p];
    if (p < maskedfront) {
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
constexpr int shortlistsize = 8;
static_assert(shortlistsize <= maskedfront);
struct shortlist {
    uint64_t h0, h1;  // entries 0..3 and 4..7, the lower entry in the lower bits
};

// Moves entry p (p <= 7; 0 changes nothing) to the front, as movetofront does in
// memory, and returns the new front value.
inline uint32_t movetofront(shortlist& l, uint32_t p) {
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

// The move-to-front list of a block of more than eight values, in one of two forms
// with the same three operations: startlist, frontvalue and movetofront (p >= 1, the
// value moved returned).

// Portable: the block's own list of 16-bit values, moved in place.
struct wordlist {
    uint16_t* e;
};
inline void startlist(wordlist& l, blockinfo& bi) { l.e = bi.usedlist; }
inline uint32_t frontvalue(const wordlist& l) { return l.e[0]; }
inline uint32_t movetofront(wordlist& l, uint32_t p) {
    movetofront(l.e, p);
    return l.e[0];
}

#if LORV_VECTORLIST
// Where the processor has 64-byte byte permutes: the low byte of each value in chunks
// of 64, and the place of the end-of-text value, the only one whose low byte is not its
// value, kept beside them. Every chunk is moved at each step whatever the position, or
// with frontfirst the first chunk alone for a position within it (worth it only where
// most positions are: a mispredicted branch costs more than the chunks it saves).
constexpr int chunkbytes = 64;
static_assert(chunkbytes == nearpositions);
template <int nchunks, bool frontfirst>
struct bytelist {
    alignas(chunkbytes) uint8_t b[nchunks * chunkbytes];
    uint32_t eotplace;  // position of the end-of-text value; past every position without it
};
static_assert(vuskformat::nvalues <= 5 * chunkbytes);

template <int nchunks, bool frontfirst>
inline void startlist(bytelist<nchunks, frontfirst>& l, const blockinfo& bi) {
    memset(l.b, 0, sizeof l.b);
    l.eotplace = ~0u;
    for (int i = 0; i < bi.nused; ++i) {
        l.b[i] = uint8_t(bi.usedlist[i]);
        if (bi.usedlist[i] == vuskformat::eotvalue) l.eotplace = uint32_t(i);
    }
}
template <int nchunks, bool frontfirst>
inline uint32_t frontvalue(const bytelist<nchunks, frontfirst>& l) {
    return l.eotplace == 0 ? vuskformat::eotvalue : l.b[0];
}

// Chunk c < k of list b takes, in its lanes up to position p, the byte before each: its
// own lane below, or the last lane of chunk c - 1 (for chunk 0, the byte x moved). One
// masked two-source permute per chunk, on chunks read before any is written.
template <int k>
[[gnu::target("avx512f,avx512bw,avx512vbmi,bmi2")]] inline void movechunks(uint8_t* b, uint32_t p, uint32_t x) {
    // Lane i takes lane i - 1 of the chunk; lane 0 the last lane of the one before.
    alignas(chunkbytes) static constexpr uint8_t before[chunkbytes] = {
        127, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
        21,  22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
        43,  44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62};
    const __m512i idx = _mm512_load_si512(before);
    __m512i prev = _mm512_set1_epi8(char(x));
    for (int c = 0; c < k; ++c) {
        const __m512i cur = _mm512_load_si512(b + chunkbytes * c);
        const int n = std::clamp(int(p) + 1 - chunkbytes * c, 0, chunkbytes);  // lanes that move
        const __mmask64 moved = _bzhi_u64(~uint64_t(0), uint32_t(n));
        _mm512_store_si512(b + chunkbytes * c, _mm512_mask_permutex2var_epi8(cur, moved, idx, prev));
        prev = cur;
    }
}

template <int nchunks, bool frontfirst>
[[gnu::target("avx512f,avx512bw,avx512vbmi,bmi2")]] inline uint32_t movetofront(bytelist<nchunks, frontfirst>& l, uint32_t p) {
    const uint32_t x = l.b[p];
    const bool eot = p == l.eotplace;
    l.eotplace = eot ? 0 : l.eotplace + (p > l.eotplace);
    if (frontfirst && p < chunkbytes) movechunks<1>(l.b, p, x);
    else movechunks<nchunks>(l.b, p, x);
    return eot ? vuskformat::eotvalue : x;
}

#endif

// A run digit's index stays at most 32 where it is used: digit k adds at least 2^k, and
// a run of 2^32 entries or more fails. Selector digits are not bounded so, and their
// weight saturates where no group count could use more.
constexpr uint32_t maxselweight = 40;

// Which table the symbols of a block are decoded with, and how many are left of its
// group.
struct selectors {
    uint64_t groupsleft;
    uint64_t mtf;  // table numbers in move-to-front order, one a byte from the low one
    uint32_t k;    // selector run-digit index
    int table;
};
static_assert(vuskformat::maxtables <= 8, "the move-to-front list of tables fits one word");

// With one table the count passes zero once and no selector is ever read.
selectors startselectors(const blockinfo& bi) { return {bi.ntables > 1 ? 1u : 0u, 0x0706050403020100u, 0, 0}; }

// Reads the selector that opens a group: a digit keeps the table for (digit) * 2^k
// groups, a position moves a table to the front of the list and makes it current.
inline failure readselector(selectors& sel, bitstate& bs, bitreader& br, const uint32_t* seltable,
                                const blockinfo& bi) {
    if (!fillto(bs, br, bi.maxbits)) return br.fail;
    const uint32_t e = seltable[peek(bs, vuskformat::maxselectorlen)];
    drop(bs, selentrylen(e));
    const uint32_t s = selentrysym(e);
    if (s <= 1) {
        sel.groupsleft = vuskformat::keptsymbols(uint32_t(bi.groupsize), s, std::min(sel.k, maxselweight));
        ++sel.k;
        return ok;
    }
    // Only tables that this block built may be chosen.
    const uint32_t p = s - 1;
    if (p >= uint32_t(bi.ntables)) return tableswrong;
    const uint64_t x = (sel.mtf >> (8 * p)) & 0xFF;
    const uint64_t moved = ~uint64_t(0) >> (56 - 8 * p);  // bytes 0..p
    sel.mtf = (sel.mtf & ~moved) | ((sel.mtf << 8) & moved) | x;
    sel.table = int(x);
    sel.groupsleft = uint64_t(bi.groupsize);
    sel.k = 0;
    return ok;
}

// The end of a block's symbol stream: the reader's state back, and the refill before
// the end-of-block symbol, the furthest of the block, noted for the look-ahead.
inline failure endstream(expander& x, const bitstate& bs, int table, uint32_t j, uint32_t eot,
                             uint32_t* entries, uint32_t* eotrow) {
    bitreader& br = x.reader;
    br.s = bs;
    // The end-of-block code is its table's longest.
    notenarrow(br, consumed(br) - x.tables.maxlen[table], x.block.maxbits);
    *entries = j;
    *eotrow = eot;
    return ok;
}

// Blocks of more than eight values: the digits of a run add up until the run ends, and
// then it is stored at once. With count, nothing is stored: only the values counted.
template <bool split, bool count, class list>
failure decodegeneral(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    bitreader& br = x.reader;
    blockinfo& bi = x.block;
    const codingtables& tabs = x.tables;
    uint32_t* const charcount = x.charcount;
    uint32_t* const words = x.store.words;
    uint8_t* const bytes = x.store.bytes;
    const uint32_t eob = uint32_t(bi.nsyms - 1);
    const int maxbits = bi.maxbits;
    selectors sel = startselectors(bi);
    const uint16_t* wide = tabs.wide[sel.table];  // the current table's wide lookup
    uint32_t runk = 0;  // run-digit index
    uint64_t run = 0;   // entries of the run being read, stored when it ends
    uint32_t j = 0;
    uint32_t eot = 0;
    bitstate bs = br.s;
    list mtf;
    startlist(mtf, bi);
    for (;;) {
        if (--sel.groupsleft == 0) {
            if (failure f = readselector(sel, bs, br, x.seltable, bi)) return f;
            wide = tabs.wide[sel.table];
        }
        if (!fillto(bs, br, maxbits)) return br.fail;
        const uint32_t w = decodewide(bs, tabs, sel.table, wide);
        if (w <= 1) {
            run += vuskformat::rundigitvalue(w, runk);
            ++runk;
            // A run that does not fit fails at the digit that makes it too long.
            if (run > blocksize - j) return blocktoosmall;
            continue;
        }
        if (run) {
            if constexpr (count) {
                charcount[frontvalue(mtf)] += uint32_t(run);
                j += uint32_t(run);
            } else {
                storerun<split>(words, bytes, charcount, frontvalue(mtf), uint32_t(run), blocksize - j, j, eot);
            }
            run = 0;
        }
        if (w >= eob) break;
        const uint32_t v = movetofront(mtf, w - 1);
        runk = 0;
        if (j == blocksize) return blocktoosmall;
        if (v == vuskformat::eotvalue) eot = j;
        if constexpr (count) ++charcount[v];
        else putentry<split>(words, bytes, j, v, charcount[v]++);
        ++j;
    }
    return endstream(x, bs, sel.table, j, eot, entries, eotrow);
}

// Blocks of at most eight values (DNA, say): run digits and move-to-front positions go
// one way, without guessing which comes next. A digit moves position 0 (nothing) and
// stores its entries at once; a position stores one. With count, nothing is stored.
template <bool split, bool count>
failure decodesmall(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    bitreader& br = x.reader;
    const blockinfo& bi = x.block;
    const codingtables& tabs = x.tables;
    uint32_t* const charcount = x.charcount;
    uint32_t* const words = x.store.words;
    uint8_t* const bytes = x.store.bytes;
    const uint32_t eob = uint32_t(bi.nsyms - 1);
    const int maxbits = bi.maxbits;
    selectors sel = startselectors(bi);
    const uint16_t* wide = tabs.wide[sel.table];  // the current table's wide lookup
    uint32_t runk = 0;  // run-digit index
    uint32_t j = 0;
    uint32_t eot = 0;
    bitstate bs = br.s;
    shortlist sl;
    memcpy(&sl.h0, bi.usedlist, 8);
    memcpy(&sl.h1, bi.usedlist + 4, 8);
    for (;;) {
        if (--sel.groupsleft == 0) {
            if (failure f = readselector(sel, bs, br, x.seltable, bi)) return f;
            wide = tabs.wide[sel.table];
        }
        if (!fillto(bs, br, maxbits)) return br.fail;
        const uint32_t w = decodewide(bs, tabs, sel.table, wide);
        // Symbols 0 and 1 are run digits even where they would end the block.
        if (w >= eob && w > 1) break;
        // Masks rather than conditions, so that no branch is taken on the kind.
        const uint64_t digit = 0 - uint64_t(w <= 1);  // all ones for a digit
        const uint64_t n = (vuskformat::rundigitvalue(w, runk) & digit) | (1 & ~digit);
        runk = (runk + 1) & uint32_t(digit);
        // A run or entry that does not fit fails at the symbol that makes it too long.
        if (n > blocksize - j) return blocktoosmall;
        const uint32_t v = movetofront(sl, (w - 1) & ~uint32_t(digit));
        if (v == vuskformat::eotvalue) eot = j;
        const uint32_t rank = charcount[v];
        if constexpr (count) {
            charcount[v] = rank + uint32_t(n);
            j += uint32_t(n);
        } else if (n <= 4 && blocksize - j >= 4) {
            // Four entries written whatever n is; those past n are written over later.
            putentries<split, 4>(words, bytes, j, v, rank);
            charcount[v] = rank + uint32_t(n);
            j += uint32_t(n);
        } else {
            storerun<split>(words, bytes, charcount, v, uint32_t(n), blocksize - j, j, eot);
        }
    }
    return endstream(x, bs, sel.table, j, eot, entries, eotrow);
}

#if LORV_VECTORLIST
// The general loop on the byte list of nchunks chunks, built for the processors that
// have it; everything it calls is built into it, so with the same instructions.
template <bool split, int nchunks, bool frontfirst>
[[gnu::target("avx512f,avx512bw,avx512vbmi,bmi2"), gnu::flatten]] failure decodevector(
    expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    return decodegeneral<split, false, bytelist<nchunks, frontfirst>>(x, blocksize, entries, eotrow);
}

// Where fewer than half the symbols are expected to move a value from beyond the first
// chunk, the list moves the first chunk alone for them: the branch on the position is
// then mostly guessed right and saves the other chunks' permutes.
template <bool split, int nchunks>
failure decodevector(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    if (x.block.farshare < vuskformat::codespace / 2) return decodevector<split, nchunks, true>(x, blocksize, entries, eotrow);
    return decodevector<split, nchunks, false>(x, blocksize, entries, eotrow);
}

template <bool split>
failure decodevector(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow) {
    switch ((x.block.nused + chunkbytes - 1) / chunkbytes) {
        case 1: return decodevector<split, 1>(x, blocksize, entries, eotrow);
        case 2: return decodevector<split, 2>(x, blocksize, entries, eotrow);
        case 3: return decodevector<split, 3>(x, blocksize, entries, eotrow);
        case 4: return decodevector<split, 4>(x, blocksize, entries, eotrow);
        default: return decodevector<split, 5>(x, blocksize, entries, eotrow);
    }
}
#endif

}  // namespace

bool hasvectorlist() {
#if LORV_VECTORLIST
    const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
    return has;
#else
    return false;
#endif
}

failure decodeblock(expander& x, uint32_t blocksize, uint32_t* entries, uint32_t* eotrow, bool wordlists) {
    const bool split = x.store.split;
    if (x.block.nused <= shortlistsize)
        return split ? decodesmall<true, false>(x, blocksize, entries, eotrow)
                     : decodesmall<false, false>(x, blocksize, entries, eotrow);
#if LORV_VECTORLIST
    if (!wordlists && hasvectorlist())
        return split ? decodevector<true>(x, blocksize, entries, eotrow)
                     : decodevector<false>(x, blocksize, entries, eotrow);
#endif
    return split ? decodegeneral<true, false, wordlist>(x, blocksize, entries, eotrow)
                 : decodegeneral<false, false, wordlist>(x, blocksize, entries, eotrow);
}

failure countblock(expander& x, uint32_t limit, uint32_t* entries) {
    uint32_t eotrow = 0;
    if (x.block.nused <= shortlistsize) return decodesmall<false, true>(x, limit, entries, &eotrow);
    return decodegeneral<false, true, wordlist>(x, limit, entries, &eotrow);
}

}  // namespace lorv
