// The symbol stream of a block: selectors, Huffman symbols, run digits and
// move-to-front, into the block store.
#include <cstring>

#include "block.h"
#include "expand.h"
#include "format.h"
#include "huffman.h"

const char* const blocktoosmall = "blocksize too small";

// Stores count entries of value v, with consecutive ranks. The whole run must fit.
static inline bool storerun(uint32_t v, uint64_t count, uint32_t& j, uint32_t blocksize) {
    if (count > uint64_t(blocksize) - j) return false;
    uint32_t rank = charcount[v];
    const uint32_t end = j + uint32_t(count);
    if (store.split) {
        for (uint32_t e = j; e < end; ++e) {
            store.words[e] = rank++;
            store.bytes[e] = uint8_t(v);
        }
    } else {
        const uint32_t top = v << 24;
        for (uint32_t e = j; e < end; ++e) store.words[e] = top | rank++;
    }
    charcount[v] = rank;
    j = end;
    return true;
}

// A weight 2^k of a run digit, saturated where no run or group could use more.
static inline uint64_t digitweight(uint32_t k) { return k < 40 ? uint64_t(1) << k : uint64_t(1) << 40; }

const char* decodeblock(bitreader& br, blockinfo& bi, uint32_t blocksize, uint32_t* entries) {
    uint8_t selmtf[8];
    for (int i = 0; i < 8; ++i) selmtf[i] = uint8_t(i);
    int table = 0;
    uint64_t groupsleft = bi.ntables > 1 ? 1 : 0;
    uint32_t selk = 0;  // selector run-digit index
    uint32_t runk = 0;  // run-digit index
    uint32_t j = 0;
    const int eob = bi.nsyms - 1;
    const int maxbits = bi.maxbits;

    for (;;) {
        // With one table the count passes zero once and no selector is ever read.
        if (--groupsleft == 0) {
            if (!refill(br, maxbits)) return br.fail;
            const uint32_t e = seltable[peek(br, 8)];
            drop(br, int(e >> 4));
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
        if (!refill(br, maxbits)) return br.fail;
        const uint32_t w = decodesymbol(br, table);
        if (w <= 1) {
            if (!storerun(bi.usedlist[0], (w + 1) * digitweight(runk), j, blocksize)) return blocktoosmall;
            ++runk;
            continue;
        }
        if (int(w) >= eob) break;
        const uint16_t x = bi.usedlist[w - 1];
        memmove(bi.usedlist + 1, bi.usedlist, (w - 1) * sizeof bi.usedlist[0]);
        bi.usedlist[0] = x;
        runk = 0;
        if (!storerun(x, 1, j, blocksize)) return blocktoosmall;
    }
    *entries = j;
    return nullptr;
}
