// Code-length building, the delta coding of lengths, the selector code and the bit writer.
#include <algorithm>
#include <cstring>

#include "compress.h"

namespace vusk {

void bitstart(bitwriter* w, FILE* file) {
    w->file = file;
    w->buf = 0;
    w->count = 0;
    w->used = 0;
    w->total = 0;
    w->failed = false;
}

void bitflushbytes(bitwriter* w) {
    if (w->used == 0) return;
    if (fwrite(w->out, 1, size_t(w->used), w->file) != size_t(w->used)) w->failed = true;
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

bool bitfinish(bitwriter* w) {
    while (w->count >= 8) {
        w->count -= 8;
        w->out[w->used++] = uint8_t(w->buf >> w->count);
    }
    if (w->count > 0) w->out[w->used++] = uint8_t(w->buf << (8 - w->count));
    w->count = 0;
    bitflushbytes(w);
    if (fflush(w->file) != 0) w->failed = true;
    return !w->failed;
}

// Huffman's merging by two queues over leaves sorted lightest first: leaf depths, or
// false when the deepest leaf is deeper than the limit or leaf 0 is not the deepest.
bool huffdepths(const uint64_t* leaf, int n, int limit, uint8_t* depth) {
    if (n < 2 || n > fmt::maxsymarray) return false;
    uint64_t w[2 * fmt::maxsymarray];
    int parent[2 * fmt::maxsymarray];
    int nl = 0, ni = n, made = n;
    auto pick = [&]() {
        if (nl < n && (ni == made || leaf[nl] <= w[ni])) return nl++;
        return ni++;
    };
    for (int i = 0; i < n; ++i) w[i] = leaf[i];
    for (int k = 0; k < n - 1; ++k) {
        const int a = pick(), b = pick();
        w[made] = (a < n ? leaf[a] : w[a]) + (b < n ? leaf[b] : w[b]);
        parent[a] = made;
        parent[b] = made;
        ++made;
    }
    uint8_t d[2 * fmt::maxsymarray];
    d[made - 1] = 0;
    for (int i = made - 2; i >= 0; --i) {
        const int pd = d[parent[i]] + 1;
        if (pd > limit) return false;
        d[i] = uint8_t(pd);
    }
    for (int i = 0; i < n; ++i) {
        if (d[i] > d[0]) return false;
        depth[i] = d[i];
    }
    return true;
}

// Optimal lengths under the limit: Huffman's when it fits, else package-merge. Leaves
// sorted by weight, lightest first; the forced-longest symbol is put first with weight 0
// so that it is taken at every level any leaf is, which gives it the longest length.
void buildlengths(const uint32_t* freq, int n, int limit, bool lastlongest, uint8_t* len) {
    uint16_t order[fmt::maxsymarray];
    uint64_t leaf[fmt::maxsymarray];
    int k = 0;
    if (lastlongest) order[k++] = uint16_t(n - 1);
    for (int i = 0; i < n - (lastlongest ? 1 : 0); ++i) order[k++] = uint16_t(i);
    std::sort(order + (lastlongest ? 1 : 0), order + n, [freq](uint16_t a, uint16_t b) {
        return freq[a] < freq[b] || (freq[a] == freq[b] && a < b);
    });
    for (int i = 0; i < n; ++i) leaf[i] = (lastlongest && i == 0) ? 0 : freq[order[i]];
    uint8_t depth[fmt::maxsymarray];
    if (huffdepths(leaf, n, limit, depth)) {
        for (int i = 0; i < n; ++i) len[order[i]] = depth[i];
        return;
    }

    // list[] holds the current level's weights; ispkg[level] its package flags.
    static uint8_t ispkg[fmt::maxcodelen + 1][2 * fmt::maxsymarray];
    static int levelcount[fmt::maxcodelen + 1];
    uint64_t list[2 * fmt::maxsymarray], next[2 * fmt::maxsymarray];
    int cnt = n;
    for (int i = 0; i < n; ++i) {
        list[i] = leaf[i];
        ispkg[limit][i] = 0;
    }
    levelcount[limit] = n;
    for (int level = limit - 1; level >= 1; --level) {
        const int npkg = cnt / 2;
        int a = 0, b = 0, c = 0;
        // merge leaves and packages, leaves first on ties
        while (a < n || b < npkg) {
            const uint64_t pw = b < npkg ? list[2 * b] + list[2 * b + 1] : 0;
            if (b >= npkg || (a < n && leaf[a] <= pw)) {
                next[c] = leaf[a++];
                ispkg[level][c++] = 0;
            } else {
                next[c] = pw;
                ispkg[level][c++] = 1;
                ++b;
            }
        }
        std::memcpy(list, next, sizeof(uint64_t) * size_t(c));
        cnt = c;
        levelcount[level] = c;
    }
    // Walk down from the top: the first 2n - 2 items of level 1 are chosen; each chosen
    // package stands for two chosen items of the level below.
    int ends[fmt::maxsymarray + 1] = {};
    int take = 2 * n - 2;
    for (int level = 1; level <= limit && take > 0; ++level) {
        if (take > levelcount[level]) take = levelcount[level];
        int p = 0;
        for (int i = 0; i < take; ++i) p += ispkg[level][i];
        ends[take - p]++; // leaves 0 .. take - p - 1 go one level deeper
        take = 2 * p;
    }
    int acc = 0;
    for (int i = n - 1; i >= 0; --i) {
        acc += ends[i + 1];
        len[order[i]] = uint8_t(acc);
    }
}

uint32_t lengthsbits(const uint8_t* len, int n) {
    uint32_t bits = 0;
    int cur = fmt::startlength;
    for (int i = 0; i < n; ++i) {
        const int d = len[i] > cur ? len[i] - cur : cur - len[i];
        bits += d == 0 ? 2 : 2 * uint32_t(d);
        cur = len[i];
    }
    return bits;
}

// Code 3 adds one to a pending step, 2 raises by pending + 1, 1 lowers by it, 0 keeps;
// the last three emit the current length.
void putlengths(bitwriter* w, const uint8_t* len, int n) {
    int cur = fmt::startlength;
    for (int i = 0; i < n; ++i) {
        int d = int(len[i]) - cur;
        if (d == 0) {
            bitput(w, 0, 2);
        } else {
            const int a = d > 0 ? d : -d;
            for (int j = 1; j < a; ++j) bitput(w, 3, 2);
            bitput(w, d > 0 ? 2 : 1, 2);
        }
        cur = len[i];
    }
}

// Longest codes take the lowest values, counted up from zero in 8-bit units. A complete
// code over at most 9 symbols has at most 8 codes longer than 3 bits, so their values
// stay below 8 and fit the 3-bit field.
void buildselcode(const uint32_t* freq, int n, uint8_t* len, uint32_t* code) {
    buildlengths(freq, n, fmt::maxselectorlen, false, len);
    int order[fmt::maxtables + 1];
    for (int i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order, order + n, [len](int a, int b) { return len[a] > len[b]; });
    uint32_t counter = 0;
    for (int i = 0; i < n; ++i) {
        const int s = order[i];
        const int shift = fmt::maxselectorlen - len[s];
        code[s] = counter >> shift;
        counter += 1u << shift;
    }
}

} // namespace vusk
