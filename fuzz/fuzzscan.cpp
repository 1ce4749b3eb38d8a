// Fuzz target: the block search (nextstart, nextstartbefore) and its filter (startfits)
// on arbitrary bytes, against the plain checks of each position in turn (plainfits).
// Every position's filter must agree with them, and every search return the first
// position they pass (or its bound): from bits spread over the input and near its end,
// bounded just before, at and after that position, and chained as the restore on
// threads searches (from the bit after each one found). A disagreement is a trap. The
// outcome digest is a hash of the positions that pass.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plainfits.h"
#include "scan.h"

namespace {

// Inputs are judged at every bit: longer ones are cut.
constexpr size_t mostbytes = 8192;

void expect(bool ok) {
    if (!ok) __builtin_trap();
}

uint64_t run(const uint8_t* data, size_t size) {
    if (size > mostbytes) size = mostbytes;
    const uint64_t nbits = 8 * uint64_t(size);
    std::vector<uint64_t> first(nbits + 1, nbits);
    uint64_t digest = 0x9E3779B97F4A7C15u;
    for (uint64_t p = nbits; p-- > 0;) {
        const bool plain = plainfits(data, size, p);
        expect(lorv::startfits(data, size, p) == plain);
        if (plain) {
            first[p] = p;
            digest = (digest ^ p) * 0x100000001B3u;
        } else {
            first[p] = first[p + 1];
        }
    }
    auto want = [&](uint64_t from, uint64_t to) {
        if (to > nbits) to = nbits;
        if (from >= to) return to;
        return first[from] < to ? first[from] : to;
    };
    // Bits from the input's own first bytes, so that the fuzzer steers them too.
    const uint64_t step = 1 + (size > 1 ? (uint64_t(data[0]) << 8 | data[1]) % 997 : 0);
    for (uint64_t from = 0; from <= nbits; from += from + 200 < nbits ? step : 1) {
        expect(lorv::nextstart(data, size, from) == first[from]);
        const uint64_t f = first[from];
        for (uint64_t to : {f - 1, f, f + 1, from + step, from + 3000})
            expect(lorv::nextstartbefore(data, size, from, to) == want(from, to));
    }
    for (uint64_t p = 0; p < nbits;) {
        const uint64_t to = p + step * 7;
        const uint64_t q = lorv::nextstartbefore(data, size, p, to);
        expect(q == want(p, to));
        p = q < to && q < nbits ? q + 1 : q;
    }
    return digest;
}

}  // namespace

extern "C" uint64_t fuzzdigest(const uint8_t* data, size_t size) { return run(data, size); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    return 0;
}
