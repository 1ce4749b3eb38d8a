/*
 * Turns one table's code lengths into its canonical code, then into a direct lookup by the next 11
 * bits. genhuffdec has to run first and return 0, since genwide reads the symbol order and first
 * codes it filled in. Entries that begin a longer code keep the marker length 12, which sends the
 * decoder to its search.
 */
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
        const uint32_t code = vuskformat::codevalue(h.firstcode, h.firstindex, top, len, uint32_t(k));
        // A 9-bit code of value 5 owns the 4 entries 20 to 23, whatever the 2 bits after it are.
        const uint32_t first = code << (widebits - len), span = 1u << (widebits - len);
        for (uint32_t e = first; e < first + span; ++e) wide[e] = uint16_t(s | (len << widesymbits));
    }
}

int genhuffdec(const uint32_t* lengths, int n, uint32_t* firstcode, uint32_t* firstindex, uint32_t* sorted,
               messagefn diag, void* user) {
    if (n > maxhuffsymbols) {
        if (diag) diag(user, " genhuffdec called with n>1000");
        return n;
    }
    int ncoded = 0;
    const uint32_t counter = vuskformat::canonicalcode(lengths, n, firstcode, firstindex, sorted, &ncoded);
    const uint32_t top = n > 0 ? lengths[n - 1] : 0;
    if (vuskformat::completecode(counter, top)) return 0;
    if (diag) {
        char text[64];
        // The difference is unsigned: a counter of 7 against 8 prints ffffffff.
        snprintf(text, sizeof text, "genhuffdec error in code sum %x", counter - (1u << top));
        diag(user, text);
    }
    return 2;
}

}  // namespace lorv
