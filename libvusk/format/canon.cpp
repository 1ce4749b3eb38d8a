/*
 * One pass per length hands out counter values and lists the coded symbols in code order;
 * canonicalcodes then recomputes each symbol's code from its place in that list.
 */
#include "canon.h"

namespace vuskformat {

uint32_t canonicalcode(const uint32_t* lengths, int n, uint32_t* firstcode, uint32_t* firstindex,
                       uint32_t* sorted, int* ncoded) {
    const uint32_t top = n > 0 ? lengths[n - 1] : 0;
    uint32_t counter = 0;
    int next = 0;
    // Lengths 1, 2, 2 give top 2: symbols 2 and 1 take counter values 0 and 1, symbol 0 takes 2
    // and leaves 4, so their codes are 00, 01 and 1.
    for (uint32_t len = top; len >= 1; --len) {
        firstcode[len] = counter;
        firstindex[len] = uint32_t(next);
        const uint32_t step = 1u << (top - len);
        for (int i = n - 1; i >= 0; --i) {
            if (lengths[i] == len) {
                sorted[next++] = uint32_t(i);
                counter += step;
            }
        }
    }
    *ncoded = next;
    return counter;
}

uint32_t canonicalcodes(const uint32_t* lengths, int n, uint32_t* codes) {
    uint32_t firstcode[maxcodelen + 1], firstindex[maxcodelen + 1], sorted[maxcanonsymbols];
    int ncoded = 0;
    // The local sorted array holds maxcanonsymbols entries, so a larger n leaves before anything
    // is written, codes included.
    if (n > maxcanonsymbols) return 0;
    for (int i = 0; i < n; ++i) codes[i] = 0;
    const uint32_t counter = canonicalcode(lengths, n, firstcode, firstindex, sorted, &ncoded);
    const uint32_t top = n > 0 ? lengths[n - 1] : 0;
    for (int k = 0; k < ncoded; ++k) {
        const uint32_t s = sorted[k];
        codes[s] = codevalue(firstcode, firstindex, top, lengths[s], uint32_t(k));
    }
    return counter;
}

} // namespace vuskformat
