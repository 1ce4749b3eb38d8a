// The most bytes the compressor writes for a given length of text, derived from what it
// can emit for a block (the format has no stored mode: every block is Huffman coded).
//
// A block of k bytes has k + 1 entries (the end-of-text value among them), each giving at
// most one symbol (a run of r front values takes at most r run digits), plus the
// end-of-block symbol: m <= k + 2 symbols. Its alphabet has n = used values + 2 <=
// min(k, 256) + 3 symbols. Every table's lengths cost at most those of the flat code
// (flatlengths), counted with their description, since the search keeps whichever costs
// less. The flat code spends on a table's m_t symbols at most (q - 1) m_t for all, plus
// one bit for each symbol of the long codes: the end of block once, and the 2n - 2^q - 1
// rarest of the other n - 1 symbols, at most (2n - 2^q - 1) m_t / (n - 1): in all at most
// A m_t + 2 bits, A the largest (q - 1) + (2n - 2^q - 1) / (n - 1) of the alphabets the
// block may have (8.0194 at 259 symbols). Its description is at most the steps from the
// start length to the first length and one code a symbol after it (D).
//
// One table (the per-block choice never writes more than its single table; a mode of one
// table is that coding): header + usage table + D + A m + 2.
// T tables in a fixed mode: the last selection is a shortest path under costs of eight
// times the groups' bits plus keepcost or switchcost a group, over tables rebuilt from
// the selection before it; so its symbols cost at most those of that selection plus
// (switchcost - keepcost) / 8 bits a group. The T tables' lengths and those symbols then
// cost at most T (D + 2) + A m plus that, and on top come the selector code's
// description and at most one selector a group of at most min(T, 8) bits.
// The usage table: at most 2u + 3 alternating runs (u + 1 present values), each of at
// most 8 digits, and never more digits than its 257 values.
// Blocks are joined bit by bit and only the last byte is padded; the blocks of a text are
// full ones of blocksize - 1 bytes and what is left (an empty text is one empty block).
// A sealed text has a seal after each block: at most the bits of a summed one each.
#include <algorithm>
#include <bit>

#include "coding.h"
#include "seal.h"

namespace vusk {

namespace {

// A per-symbol cost as a fraction num / den.
struct rate {
    uint64_t num, den;
};

// The flat code's most bits a symbol for alphabets of 3 to most symbols.
rate symbolrate(int most) {
    rate best{1, 1};
    for (int n = 3; n <= most; ++n) {
        const int q = std::bit_width(unsigned(n - 1));
        const rate r{uint64_t(q - 1) * uint64_t(n - 1) + uint64_t(2 * n - (1 << q) - 1), uint64_t(n - 1)};
        if (r.num * best.den > best.num * r.den) best = r;
    }
    return best;
}

// The flat code's longest description, in bits, for alphabets of 3 to most symbols.
uint64_t describebits(int most) {
    uint64_t best = 0;
    for (int n = 3; n <= most; ++n) {
        const int q = std::bit_width(unsigned(n - 1));
        const uint32_t first = std::max(vuskformat::lengthcodes(q - 1 - vuskformat::startlength),
                                        vuskformat::lengthcodes(q - vuskformat::startlength));
        best = std::max(best, uint64_t(vuskformat::lengthcodebits) * (first + uint64_t(n - 1)));
    }
    return best;
}

uint64_t ceildiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

uint64_t blockbound(uint64_t k, int mode) {
    const uint64_t u = std::min<uint64_t>(k, 256);
    const int most = int(std::min<uint64_t>(u + 3, vuskformat::maxsymbols));
    const uint64_t m = k + 2;
    const uint64_t digits = std::min<uint64_t>(vuskformat::nvalues, 8 * (2 * u + 3));
    const rate a = symbolrate(most);
    const int T = mode < 0 ? 1 : mode / 100 + 1;
    uint64_t bits = vuskformat::headerbits + vuskformat::usagecodebits * digits +
                    uint64_t(T) * (describebits(most) + 2) + ceildiv(m * a.num, a.den);
    if (T > 1) {
        const uint64_t ng = vuskformat::groupcount(uint32_t(m), uint32_t(vuskformat::groupsize(mode / 10 % 10)));
        bits += uint64_t(vuskformat::selectordescbits) * uint64_t(T + 1) + ceildiv((switchcost - keepcost) * ng, 8) +
                uint64_t(std::min(T, vuskformat::maxselectorlen)) * ng;
    }
    return bits;
}

uint64_t streambound(uint64_t n, uint32_t blocksize, int mode, bool sealed) {
    const uint64_t cap = blocksize - 1;
    const uint64_t seal = sealed ? uint64_t(vuskformat::sealsize(vuskformat::seallast)) : 0;
    const unsigned __int128 full = n / cap, rest = n % cap;
    unsigned __int128 bits = full * (blockbound(cap, mode) + seal);
    if (rest > 0 || n == 0) bits += blockbound(uint64_t(rest), mode) + seal;
    const unsigned __int128 bytes = (bits + 7) / 8;
    return bytes > UINT64_MAX ? UINT64_MAX : uint64_t(bytes);
}

}  // namespace vusk
