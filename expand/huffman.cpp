#include "huffman.h"

#include <cstdio>

#include "canon.h"

namespace lorv {

void genwide(const uint32_t* lengths, int n, const hufftab& h, uint16_t* wide) {
    const uint32_t size = 1u << widebits;
    for (uint32_t i = 0; i < size; ++i) wide[i] = uint16_t((widebits + 1) << widesymbits);
    // The coded symbols are those of lengths 1 to the last symbol's, in sorted.
    const uint32_t top = n > 0 ? lengths[n - 1] : 0;
    int ncoded = 0;
    for (int i = 0; i < n; ++i) ncoded += lengths[i] >= 1 && lengths[i] <= top;
    for (int k = 0; k < ncoded; ++k) {
        const uint32_t s = h.sorted[k];
        const uint32_t len = lengths[s];
        if (len > uint32_t(widebits)) continue;
        const uint32_t code = fmt::codevalue(h.firstcode, h.firstindex, top, len, uint32_t(k));
        const uint32_t first = code << (widebits - len), span = 1u << (widebits - len);
        for (uint32_t e = first; e < first + span; ++e) wide[e] = uint16_t(s | (len << widesymbits));
    }
}

int genhuffdec(const uint32_t* lengths, int n, uint32_t* firstcode, uint32_t* firstindex,
               uint32_t* sorted, int width, uint32_t* lutsym, uint32_t* lutlen) {
    if (n > maxhuffsymbols) {
        fprintf(stderr, "\n genhuffdec called with n>1000\n");
        return n;
    }
    const uint32_t size = 1u << width;
    for (uint32_t i = 0; i < size; ++i) lutlen[i] = uint32_t(width) + 1;

    int ncoded = 0;
    const uint32_t counter = fmt::canonicalcode(lengths, n, firstcode, firstindex, sorted, &ncoded);
    const uint32_t top = n > 0 ? lengths[n - 1] : 0;

    // Direct entries for codes of up to width bits; those an over-full code would
    // place past the table are skipped (such a code fails below in any case).
    for (int k = 0; k < ncoded; ++k) {
        const uint32_t s = sorted[k];
        const uint32_t len = lengths[s];
        if (len > uint32_t(width)) continue;
        const uint32_t code = fmt::codevalue(firstcode, firstindex, top, len, uint32_t(k));
        const uint32_t start = code << (uint32_t(width) - len);
        if (start >= size) continue;
        const uint32_t span = 1u << (uint32_t(width) - len);
        for (uint32_t e = start; e < start + span; ++e) {
            lutsym[e] = s;
            lutlen[e] = len;
        }
    }

    if (counter == (1u << top)) return 0;
    fprintf(stderr, "\ngenhuffdec error in code sum %x\n", counter - (1u << top));
    return 2;
}

}  // namespace lorv
