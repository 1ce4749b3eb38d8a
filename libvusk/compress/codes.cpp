// Code-length building, the delta coding of lengths, the selector code and the bit writer.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "bigendian.h"
#include "compress.h"

namespace vusk {

void bitstartsink(bitwriter* w, sink* dst) {
    w->dst = dst;
    w->buf = 0;
    w->count = 0;
    w->used = 0;
    w->total = 0;
    w->failed = false;
}

void bitstart(bitwriter* w, FILE* file) {
    w->own = filesink(file);
    bitstartsink(w, file != nullptr ? &w->own : nullptr);
}

namespace {

// Room in mem for need bytes, by doubling; false when the memory is not there.
bool growmem(bitwriter* w, uint64_t need) {
    if (need <= w->memcap) return true;
    uint64_t cap = w->memcap < 65536 ? 65536 : w->memcap;
    while (cap < need) cap *= 2;
    void* p = std::realloc(w->mem, size_t(cap));
    if (p == nullptr) return false;
    w->mem = static_cast<uint8_t*>(p);
    w->memcap = cap;
    return true;
}

} // namespace

void bitflushbytes(bitwriter* w) {
    if (w->used == 0) return;
    if (w->dst == nullptr) {
        if (growmem(w, w->total + uint64_t(w->used)))
            std::memcpy(w->mem + w->total, w->out, size_t(w->used));
        else
            w->failed = true;
    } else if (!sinkwrite(w->dst, w->out, size_t(w->used))) {
        w->failed = true;
    }
    w->total += uint64_t(w->used);
    w->used = 0;
}

// Whole 32-bit words leave the accumulator at once; fewer than 32 bits stay in it.
void bitput(bitwriter* w, uint32_t value, int nbits) {
    w->buf = (w->buf << nbits) | value;
    w->count += nbits;
    if (w->count >= 32) {
        w->count -= 32;
        const uint32_t word = uint32_t(w->buf >> w->count);
        uint8_t* o = w->out + w->used;
        o[0] = uint8_t(word >> 24);
        o[1] = uint8_t(word >> 16);
        o[2] = uint8_t(word >> 8);
        o[3] = uint8_t(word);
        w->used += 4;
        if (w->used + 4 > int(sizeof w->out)) bitflushbytes(w);
    }
}

// The pending whole bytes leave the accumulator first; then the bytes are copied as they
// are on a byte boundary, else eight at a time, each word shifted in behind the pending bits.
void bitputbytes(bitwriter* w, const uint8_t* src, uint64_t n) {
    const int size = int(sizeof w->out);
    while (w->count >= 8) {
        w->count -= 8;
        if (w->used == size) bitflushbytes(w);
        w->out[w->used++] = uint8_t(w->buf >> w->count);
    }
    const int k = w->count;
    uint64_t i = 0;
    if (k == 0) {
        w->buf = 0;
        while (i < n) {
            if (w->used == size) bitflushbytes(w);
            const uint64_t room = uint64_t(size - w->used), take = n - i < room ? n - i : room;
            std::memcpy(w->out + w->used, src + i, size_t(take));
            w->used += int(take);
            i += take;
        }
    } else {
        const uint64_t low = (uint64_t(1) << k) - 1;
        uint64_t acc = w->buf & low;
        for (; i + 8 <= n; i += 8) {
            const uint64_t v = vuskformat::loadbe64(src + i);
            if (w->used + 8 > size) bitflushbytes(w);
            vuskformat::storebe64(w->out + w->used, acc << (64 - k) | v >> k);
            w->used += 8;
            acc = v & low;
        }
        w->buf = acc;
        if (w->used + 4 > size) bitflushbytes(w);
        for (; i < n; ++i) bitput(w, src[i], 8);
    }
    if (w->used + 4 > size) bitflushbytes(w);
}

bool bitfinish(bitwriter* w) {
    while (w->count >= 8) {
        w->count -= 8;
        w->out[w->used++] = uint8_t(w->buf >> w->count);
    }
    if (w->count > 0) w->out[w->used++] = uint8_t(w->buf << (8 - w->count));
    w->count = 0;
    bitflushbytes(w);
    if (w->dst != nullptr && !sinkflush(w->dst)) w->failed = true;
    return !w->failed;
}

// Huffman's merging by two queues over leaves sorted lightest first; counts how many
// leaves end at each depth.
void huffcounts(const uint64_t* leaf, int n, uint32_t* count) {
    uint64_t w[2 * vuskformat::maxsymarray];
    int parent[2 * vuskformat::maxsymarray];
    int nl = 0, ni = n, made = n;
    auto pick = [&]() {
        if (nl < n && (ni == made || leaf[nl] <= w[ni])) return nl++;
        return ni++;
    };
    for (int i = 0; i < n; ++i) w[i] = leaf[i];
    for (int k = 0; k < n - 1; ++k) {
        const int a = pick(), b = pick();
        w[made] = w[a] + w[b];
        parent[a] = made;
        parent[b] = made;
        ++made;
    }
    uint16_t d[2 * vuskformat::maxsymarray];
    d[made - 1] = 0;
    for (int i = made - 2; i >= 0; --i) d[i] = uint16_t(d[parent[i]] + 1);
    for (int i = 0; i < n; ++i) count[d[i]]++;
}

// Lengths from Huffman's code, its depths cut to the limit by moving pairs of the deepest
// leaves up and splitting a shorter leaf for them, which keeps the code complete. The
// lightest leaves take the longest lengths; the forced-longest symbol is put first with
// weight 0, so it gets the longest length of the code.
void buildlengths(const uint32_t* freq, int n, int limit, bool lastlongest, uint8_t* len) {
    uint16_t order[vuskformat::maxsymarray];
    uint64_t leaf[vuskformat::maxsymarray];
    int k = 0;
    if (lastlongest) order[k++] = uint16_t(n - 1);
    for (int i = 0; i < n - (lastlongest ? 1 : 0); ++i) order[k++] = uint16_t(i);
    std::sort(order + (lastlongest ? 1 : 0), order + n, [freq](uint16_t a, uint16_t b) {
        return freq[a] < freq[b] || (freq[a] == freq[b] && a < b);
    });
    for (int i = 0; i < n; ++i) leaf[i] = (lastlongest && i == 0) ? 0 : freq[order[i]];
    uint32_t count[vuskformat::maxsymarray + 1] = {};
    huffcounts(leaf, n, count);
    int deepest = n;
    while (count[deepest] == 0) --deepest;
    for (int d = deepest; d > limit; --d) {
        while (count[d] > 0) {
            int j = d - 2;
            while (count[j] == 0) --j;
            count[d] -= 2;     // two leaves leave depth d: one joins depth d - 1 ...
            count[d - 1] += 1;
            count[j + 1] += 2; // ... the other pairs with a leaf split from depth j
            count[j] -= 1;
        }
    }
    int i = 0;
    for (int d = deepest < limit ? deepest : limit; d >= 1; --d)
        for (uint32_t c = 0; c < count[d]; ++c) len[order[i++]] = uint8_t(d);
}

void flatlengths(const uint32_t* freq, int n, uint8_t* len) {
    const int q = std::bit_width(unsigned(n - 1));
    uint16_t order[vuskformat::maxsymarray];
    for (int i = 0; i < n - 1; ++i) order[i] = uint16_t(i);
    std::sort(order, order + n - 1, [freq](uint16_t a, uint16_t b) {
        return freq[a] < freq[b] || (freq[a] == freq[b] && a < b);
    });
    for (int s = 0; s < n; ++s) len[s] = uint8_t(q - 1);
    len[n - 1] = uint8_t(q);
    const int others = 2 * n - (1 << q) - 1;
    for (int i = 0; i < others; ++i) len[order[i]] = uint8_t(q);
}

uint32_t lengthsbits(const uint8_t* len, int n) {
    uint32_t bits = 0;
    int cur = vuskformat::startlength;
    for (int i = 0; i < n; ++i) {
        bits += vuskformat::lengthcodebits * vuskformat::lengthcodes(int(len[i]) - cur);
        cur = len[i];
    }
    return bits;
}

// The lengths in the delta code of format.h.
void putlengths(bitwriter* w, const uint8_t* len, int n) {
    int cur = vuskformat::startlength;
    for (int i = 0; i < n; ++i) {
        const int d = int(len[i]) - cur;
        for (int j = 0; j < vuskformat::lengthfurthers(d); ++j) bitput(w, vuskformat::lengthfurther, vuskformat::lengthcodebits);
        bitput(w, vuskformat::lengthlast(d), vuskformat::lengthcodebits);
        cur = len[i];
    }
}

// Longest codes take the lowest values, counted up from zero in 8-bit units. A complete
// code over at most 9 symbols has at most 8 codes longer than 3 bits, so their values
// stay below 8 and fit the 3-bit field.
static_assert(vuskformat::maxtables + 1 <= (1 << vuskformat::selectorvaluebits) + 1, "selector values fit their field");
void buildselcode(const uint32_t* freq, int n, uint8_t* len, uint32_t* code) {
    buildlengths(freq, n, vuskformat::maxselectorlen, false, len);
    int order[vuskformat::maxtables + 1];
    for (int i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order, order + n, [len](int a, int b) { return len[a] > len[b]; });
    uint32_t counter = 0;
    for (int i = 0; i < n; ++i) {
        const int s = order[i];
        const int shift = vuskformat::maxselectorlen - len[s];
        code[s] = counter >> shift;
        counter += 1u << shift;
    }
}

} // namespace vusk
