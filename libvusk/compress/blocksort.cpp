// Block sort, then move-to-front over the used values with run coding of the front value.
#include <algorithm>
#include <divsufsort.h>

#include "compress.h"

namespace vusk {

namespace {

struct mtfstate {
    uint16_t list[vuskformat::nvalues];
    uint16_t* out;
    uint32_t run;
};

// A run of the front value as its run digits.
inline void flushrun(mtfstate* m) {
    m->out = vuskformat::putrundigits(m->run, m->out);
    m->run = 0;
}

inline void mtfput(mtfstate* m, uint16_t r) {
    uint16_t tmp = m->list[0];
    if (tmp == r) {
        m->run++;
        return;
    }
    flushrun(m);
    uint32_t pos = 1;
    for (;;) {
        const uint16_t t = m->list[pos];
        m->list[pos] = tmp;
        if (t == r) break;
        tmp = t;
        ++pos;
    }
    m->list[0] = r;
    *m->out++ = uint16_t(pos + 1);
}

} // namespace

uint32_t blocksort(uint8_t* text, uint32_t n, int32_t* sa, uint16_t* syms, bool* used, int* nsym) {
    uint32_t count[256] = {};
    for (uint32_t i = 0; i < n; ++i) count[text[i]]++;
    uint16_t rank[vuskformat::nvalues];
    int nused = 0;
    for (int v = 0; v < 256; ++v) {
        used[v] = count[v] != 0;
        if (used[v]) rank[v] = uint16_t(nused++);
    }
    used[vuskformat::eotvalue] = true;
    const uint16_t eotrank = uint16_t(nused++);

    // The sorted rotations of the reversed text with the end-of-text value appended are
    // its sorted suffixes; their last column is the suffix sort's output with the
    // end-of-text value put back at the primary index.
    std::reverse(text, text + n);
    uint32_t primary = 0;
    if (n > 0) {
        // The library answers a failed allocation with a negative code: no index.
        const int32_t r = divbwt(text, text, sa, int32_t(n));
        if (r < 0 || uint32_t(r) > n) return 0;
        primary = uint32_t(r);
    }

    mtfstate m{};
    for (int i = 0; i < nused; ++i) m.list[i] = uint16_t(i);
    m.out = syms;
    m.run = 0;
    for (uint32_t i = 0; i < primary; ++i) mtfput(&m, rank[text[i]]);
    mtfput(&m, eotrank);
    for (uint32_t i = primary; i < n; ++i) mtfput(&m, rank[text[i]]);
    flushrun(&m);
    *nsym = nused + 2;
    *m.out++ = uint16_t(nused + 1);
    return uint32_t(m.out - syms);
}

} // namespace vusk
