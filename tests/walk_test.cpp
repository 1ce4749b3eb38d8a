// The inverse transform on stores large enough to be walked in segments: well-formed
// blocks in both layouts, across output windows, and malformed stores whose walk from
// row 0 does not pass every row once, which must give the plain walk's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "block.h"
#include "blockwriter.h"
#include "expand.h"
#include "memfile.h"

namespace {

// The walk as the format defines it: starting rows from the counts, then from row 0
// entries - 1 steps of (write value, go to its starting row plus the rank).
std::string plainwalk(const std::vector<uint32_t>& values) {
    std::vector<uint32_t> rank(values.size()), count(257, 0);
    for (size_t e = 0; e < values.size(); ++e) rank[e] = count[values[e]]++;
    std::vector<uint32_t> first(256);
    uint32_t start = 1;
    for (int v = 0; v < 256; ++v) first[v] = start, start += count[v];
    std::string out;
    uint32_t row = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        const uint32_t v = values[row] & 0xFF;
        out += char(v);
        row = first[v] + rank[row];
    }
    return out;
}

// Fills the store as the block decoder does and walks it.
std::string walk(const std::vector<uint32_t>& values) {
    memset(charcount, 0, sizeof charcount);
    uint32_t eotrow = 0;
    for (size_t e = 0; e < values.size(); ++e) {
        const uint32_t v = values[e];
        if (v == 256) eotrow = uint32_t(e);
        if (store.split) store.words[e] = charcount[v], store.bytes[e] = uint8_t(v);
        else store.words[e] = (v & 0xFF) << 24 | charcount[v];
        ++charcount[v];
    }
    memsink out;
    static byteout bo;
    bo.out = out.f;
    bo.failed = false;
    bo.n = 0;
    EXPECT_EQ(writeblock(uint32_t(values.size()), eotrow, bo), nullptr);
    flushout(bo);
    return out.text();
}

std::string randomtext(size_t n, int alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng() % unsigned(alphabet));
    return s;
}

class walklayouts : public testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { ASSERT_TRUE(allocstore(GetParam())); }
    static void TearDownTestSuite() { ASSERT_TRUE(allocstore(200000)); }
};

TEST_P(walklayouts, wellformedblocksofmanysizes) {
    // Around the smallest block walked in segments (2049 entries: two marks), segment
    // ends on the end-of-text row's neighbours, and texts longer than one output window
    // (2^18 bytes) so that segments are cut at window ends.
    const size_t window = sizeof(byteout::buf);
    const size_t sizes[] = {2047, 2048, 2049, 3000, 10000, window - 1, window, window + 1, 2 * window + 12345};
    unsigned seed = 1;
    for (size_t n : sizes) {
        const std::string text = randomtext(n, seed % 2 ? 4 : 200, seed);
        ++seed;
        EXPECT_EQ(walk(blocksort(text)), text) << n;
    }
    // Long runs: the walk meets the same value for long stretches.
    const std::string runs = std::string(40000, 'a') + randomtext(5000, 3, 9) + std::string(30000, 'b');
    EXPECT_EQ(walk(blocksort(runs)), runs);
}

TEST_P(walklayouts, malformedstoresgivetheplainwalk) {
    std::mt19937 rng(11);
    for (size_t n : {3000u, 50000u, 300000u}) {
        const std::vector<uint32_t> good = blocksort(randomtext(n, 30, unsigned(n)));
        std::vector<std::vector<uint32_t>> bad;
        // Two entries of different values swapped: the walk splits into cycles.
        for (int k = 0; k < 3; ++k) {
            std::vector<uint32_t> v = good;
            size_t a, b;
            do a = rng() % v.size(), b = rng() % v.size();
            while (v[a] == v[b] || v[a] == 256 || v[b] == 256);
            std::swap(v[a], v[b]);
            bad.push_back(v);
        }
        // The end-of-text value moved to row 0, and to the row next to it.
        for (size_t to : {size_t(0), size_t(1)}) {
            std::vector<uint32_t> v = good;
            const size_t eot = size_t(std::find(v.begin(), v.end(), 256u) - v.begin());
            std::swap(v[eot], v[to]);
            bad.push_back(v);
        }
        // Random values: short cycles that meet no mark.
        std::vector<uint32_t> v(n + 1);
        for (auto& x : v) x = rng() % 5;
        v[rng() % v.size()] = 256;
        bad.push_back(v);
        for (const auto& b : bad) {
            const std::string expect = plainwalk(b);
            ASSERT_EQ(expect.size(), n);
            EXPECT_EQ(walk(b), expect) << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(packedandsplit, walklayouts, testing::Values(1000000u, 17000000u),
                         [](const testing::TestParamInfo<uint32_t>& p) { return p.param > 16777216 ? "split" : "packed"; });

}  // namespace
