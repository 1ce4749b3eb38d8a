// The checks of a block start that the block search's filter (startfits) makes, for its
// tests and fuzz target.
#pragma once
#include <cstdint>

#include "canon.h"
#include "format.h"

// The checks startfits makes, written out plainly a bit and a code at a time from the
// format's own steps (zeros past the end of the bytes): the reference the filter and the
// search are held to.
inline bool plainfits(const uint8_t* b, uint64_t nbytes, uint64_t p) {
    uint64_t q = p;
    auto take = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++q) v = v << 1 | (q / 8 < nbytes ? (b[q / 8] >> (7 - q % 8)) & 1u : 0u);
        return v;
    };
    const uint32_t header = take(vuskformat::headerbits);
    if ((header & vuskformat::headerbase) != vuskformat::headerbase) return false;
    vuskformat::usagestate u;
    uint64_t covered = 0, nused = 0;
    uint32_t code = 0;
    while (covered < uint64_t(vuskformat::nvalues)) {
        code = take(vuskformat::usagecodebits);
        const uint64_t n = vuskformat::usagestep(u, code);
        covered += n;
        if (vuskformat::usagepresent(code)) nused += n;
    }
    if (covered != uint64_t(vuskformat::nvalues) || !vuskformat::usagepresent(code)) return false;
    const int ntables = vuskformat::headerntables(header);
    if (ntables > 1)
        for (int m = 0; m <= ntables; ++m) {
            const vuskformat::selectorcode sc = vuskformat::selectorfromdesc(take(vuskformat::selectordescbits));
            if (!vuskformat::selectorfits(sc.len, sc.value)) return false;
        }
    vuskformat::lengthstate st;
    uint32_t count[vuskformat::maxcodelen + 1] = {};
    for (uint64_t i = 0; i < nused + 2; ++i) {
        while (!vuskformat::lengthstep(st, take(vuskformat::lengthcodebits))) {
        }
        if (!vuskformat::lengthfits(st.length)) return false;
        ++count[st.length];
    }
    return vuskformat::completecode(vuskformat::countedcounter(count, uint32_t(st.length)), uint32_t(st.length));
}
