// The compressor's bound on one block against what it writes for symbol streams chosen
// to cost the most: symbols spread evenly over the largest alphabet, counts that fall
// off geometrically (a Huffman tree deeper than the length limit, so cut), and a single
// repeated symbol; at every coding mode kind and at block lengths from tiny to the
// default. Then the flat code that the bound rests on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "compress.h"
#include "seal.h"

namespace {

enum class spread { even, geometric, single };

// m symbols (the end-of-block one last) over an alphabet of S.
std::vector<uint16_t> symbols(uint32_t m, int S, spread how, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> s;
    const int others = S - 1;
    if (how == spread::geometric) {
        for (int v = 0; v < others && s.size() + 1 < m; ++v) {
            const uint32_t left = m - 1 - uint32_t(s.size());
            const uint32_t n = std::max<uint32_t>(1, v + 1 == others ? left : left / 2);
            s.insert(s.end(), std::min(n, left), uint16_t(v));
        }
        std::shuffle(s.begin(), s.end(), rng);
    }
    while (s.size() + 1 < m) s.push_back(how == spread::single ? 0 : uint16_t(rng() % unsigned(others)));
    s.push_back(uint16_t(S - 1));
    return s;
}

// The bits encodeblock writes for the stream.
uint64_t codedbits(const std::vector<uint16_t>& syms, int S, int mode) {
    bool used[vuskformat::nvalues] = {};
    for (int v = 0; v < S - 3; ++v) used[v] = true;
    used[vuskformat::eotvalue] = true;
    auto w = std::make_unique<vusk::bitwriter>();
    w->mem = nullptr;
    w->memcap = 0;
    vusk::bitstart(w.get(), nullptr);
    void* work = std::malloc(size_t(vusk::worksize(uint32_t(syms.size()))));
    EXPECT_NE(work, nullptr);
    vusk::blockstats st{};
    vusk::encodeblock(syms.data(), uint32_t(syms.size()), S, used, mode, work, w.get(), &st);
    const uint64_t bits = 8 * (w->total + uint64_t(w->used)) + uint64_t(w->count);
    EXPECT_FALSE(w->failed);
    std::free(work);
    std::free(w->mem);
    return bits;
}

TEST(bound, blockneverexceedsitsbound) {
    for (const uint32_t m : {3u, 4u, 40u, 101u, 1000u, 5001u, 60000u, 200001u}) {
        // A block of k = m - 2 bytes: at most min(k, 256) + 3 symbols in its alphabet.
        const int S = int(std::min<uint32_t>(m - 2, 256) + 3);
        for (const spread how : {spread::even, spread::geometric, spread::single}) {
            const std::vector<uint16_t> syms = symbols(m, S, how, m);
            for (const int mode : {-1, 0, 30, 100, 310, 710, 713, 730, 739}) {
                const uint64_t bits = codedbits(syms, S, mode), bound = vusk::blockbound(m - 2, mode);
                EXPECT_LE(bits, bound) << "m " << m << " spread " << int(how) << " mode " << mode;
                // Spread evenly over the whole alphabet the default coding comes within 1% of it.
                if (how == spread::even && m == 200001 && mode == -1) {
                    EXPECT_GT(bits * 101, bound * 100);
                }
            }
        }
    }
}

// The bound of a text is that of its blocks: full ones of blocksize - 1 bytes, then the
// rest, in whole bytes; an empty text is one empty block. Sealed, each block has a seal
// of at most a summed one's bits.
TEST(bound, streamisthesumofitsblocks) {
    struct row {
        uint64_t n;
        uint32_t blocksize;
        int mode;
    };
    for (const row& r : {row{0, 200000, -1}, row{1, 200000, -1}, row{199999, 200000, -1}, row{200000, 200000, -1},
                         row{1000000, 200000, 739}, row{10, 2, -1}, row{12345, 100, 310}, row{5000000, 900000, -1}}) {
        for (const bool sealed : {false, true}) {
            const uint64_t cap = r.blocksize - 1, seal = sealed ? uint64_t(vuskformat::sealsize(vuskformat::seallast)) : 0;
            uint64_t bits = (r.n / cap) * (vusk::blockbound(cap, r.mode) + seal);
            if (r.n % cap != 0 || r.n == 0) bits += vusk::blockbound(r.n % cap, r.mode) + seal;
            EXPECT_EQ(vusk::streambound(r.n, r.blocksize, r.mode, sealed), (bits + 7) / 8)
                << r.n << " " << r.blocksize << " " << sealed;
        }
    }
    EXPECT_EQ(vusk::streambound(UINT64_MAX, 2, -1, true), UINT64_MAX);
}

// Complete, the end-of-block symbol among the longest, the longest lengths on the
// rarest symbols.
TEST(bound, flatcode) {
    for (int n = 3; n <= vuskformat::maxsymbols; ++n) {
        std::vector<uint32_t> freq(static_cast<size_t>(n));
        for (int s = 0; s < n; ++s) freq[size_t(s)] = uint32_t((s * 37) % n + 1);
        uint8_t len[vuskformat::maxsymarray];
        vusk::flatlengths(freq.data(), n, len);
        const int top = *std::max_element(len, len + n);
        uint64_t kraft = 0;
        for (int s = 0; s < n; ++s) kraft += uint64_t(1) << (top - len[s]);
        EXPECT_EQ(kraft, uint64_t(1) << top) << n;
        EXPECT_EQ(len[n - 1], top) << n;
        EXPECT_LE(top - *std::min_element(len, len + n), 1) << n;
        for (int a = 0; a < n - 1; ++a)
            for (int b = 0; b < n - 1; ++b)
                if (freq[size_t(a)] < freq[size_t(b)]) {
                    EXPECT_GE(len[a], len[b]) << n << ": " << a << " " << b;
                }
    }
}

}  // namespace
