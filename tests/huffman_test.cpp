#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "blockwriter.h"
#include "canon.h"
#include "huffman.h"
#include "memfile.h"

namespace {

using namespace lorv;

// The format's one-symbol decode, as a reference model for the wide lookup: the search
// over the next maxlen bits from length 1 on. The reader holds at least
// max(8, maxlen[t]) bits.
uint32_t decodesymbol(bitreader& br, const codingtables& c, int t) {
    const uint32_t top = c.maxlen[t];
    uint32_t len = 1;
    const uint32_t sym = longsymbol(c.tab[t], top, peek(br, int(top)), len);
    drop(br, int(len));
    return sym;
}

codingtables coding;

struct built {
    int result;
    std::string diag;
    int ndiag;
    hufftab h;
    uint32_t guard[64];  // lies right after the record
};

void collect(void* user, const char* text) {
    built& b = *static_cast<built*>(user);
    b.diag += text;
    ++b.ndiag;
}

built build(const std::vector<uint32_t>& lengths, bool withdiag = true) {
    built b{};
    for (auto& g : b.guard) g = 0xDEADBEEF;
    testing::internal::CaptureStderr();
    b.result = genhuffdec(lengths.data(), int(lengths.size()), b.h.firstcode, b.h.firstindex, b.h.sorted,
                          withdiag ? collect : nullptr, &b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the library prints nothing itself
    return b;
}

TEST(genhuffdec, wideentriesfollowthecanonicalrule) {
    // Lengths 1, 2, 2: symbol 2 gets 00, symbol 1 gets 01, symbol 0 gets 1.
    const std::vector<uint32_t> lengths = {1, 2, 2};
    const built b = build(lengths);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.ndiag, 0);
    uint16_t wide[1 << widebits];
    genwide(lengths.data(), 3, b.h, wide);
    const uint32_t quarter = 1u << (widebits - 2);
    for (uint32_t e = 0; e < 1u << widebits; ++e) {
        const uint32_t sym = e < quarter ? 2 : e < 2 * quarter ? 1 : 0, len = e < 2 * quarter ? 2 : 1;
        ASSERT_EQ(wide[e], sym | len << widesymbits) << e;
    }
}

TEST(genhuffdec, codesareinvertedcanonical) {
    uint32_t codes[8];
    const std::vector<uint32_t> a = {2, 2, 2, 2};
    vuskformat::canonicalcodes(a.data(), 4, codes);
    EXPECT_EQ(std::vector<uint32_t>(codes, codes + 4), (std::vector<uint32_t>{3, 2, 1, 0}));
    const std::vector<uint32_t> b = {2, 1, 3, 3};
    vuskformat::canonicalcodes(b.data(), 4, codes);
    EXPECT_EQ(std::vector<uint32_t>(codes, codes + 4), (std::vector<uint32_t>{1, 1, 1, 0}));
}

TEST(genhuffdec, badcodesfailwiththeirdiagnostic) {
    struct row { std::vector<uint32_t> lengths; const char* diag; };
    const row rows[] = {
        {{1, 1, 2}, "genhuffdec error in code sum 1"},           // over-full
        {{2, 2, 2}, "genhuffdec error in code sum ffffffff"},    // incomplete
        {{1, 1, 1, 1, 2}, "genhuffdec error in code sum 5"},     // far past the code space
    };
    for (const row& r : rows) {
        const built b = build(r.lengths);
        EXPECT_EQ(b.result, 2);
        EXPECT_EQ(b.diag, r.diag);
        EXPECT_EQ(b.ndiag, 1);
        for (uint32_t g : b.guard) EXPECT_EQ(g, 0xDEADBEEF);
        // Without a receiver the same failure, and nothing anywhere.
        const built quiet = build(r.lengths, false);
        EXPECT_EQ(quiet.result, 2);
        EXPECT_EQ(quiet.ndiag, 0);
    }
    std::vector<uint32_t> many(1001, 1);
    const built b = build(many);
    EXPECT_EQ(b.result, 1001);
    EXPECT_EQ(b.diag, " genhuffdec called with n>1000");
}

// Every symbol of a code with long and short lengths decodes from its own bits.
TEST(decodesymbol, longandshortcodes) {
    std::vector<std::vector<uint32_t>> tables = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12},
        {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 6, 7, 7},
        flatlengths(259),
    };
    // Complete codes grown by splitting random leaves, the longest moved last.
    std::mt19937 rng(5);
    for (int n : {20, 100, 259}) {
        std::vector<uint32_t> lens = {0};
        while (int(lens.size()) < n) {
            const size_t i = rng() % lens.size();
            if (lens[i] >= 20) continue;
            ++lens[i];
            lens.push_back(lens[i]);
        }
        std::shuffle(lens.begin(), lens.end(), rng);
        std::swap(*std::max_element(lens.begin(), lens.end()), lens.back());
        tables.push_back(lens);
    }
    for (const auto& lengths : tables) {
        bitwriter bw;
        const uint32_t n = uint32_t(lengths.size());
        for (uint32_t s = 0; s < n; ++s) putsymbol(bw, lengths, s);
        for (uint32_t s = n; s-- > 0;) putsymbol(bw, lengths, s);
        hufftab& h = coding.tab[0];
        ASSERT_EQ(genhuffdec(lengths.data(), int(n), h.firstcode, h.firstindex, h.sorted, nullptr, nullptr), 0);
        coding.maxlen[0] = lengths.back();
        genwide(lengths.data(), int(n), h, coding.wide[0]);
        // The search, then the wide lookup, over the same bits.
        for (bool wide : {false, true}) {
            memfile mf(bw.finish());
            static bitreader br;
            startreader(br, mf.f);
            const int need = std::max(8, int(coding.maxlen[0]));
            auto next = [&] { return wide ? decodewide(br.s, coding, 0) : decodesymbol(br, coding, 0); };
            for (uint32_t s = 0; s < n; ++s) {
                ASSERT_TRUE(refill(br, need));
                EXPECT_EQ(next(), s) << wide;
            }
            for (uint32_t s = n; s-- > 0;) {
                ASSERT_TRUE(refill(br, need));
                EXPECT_EQ(next(), s) << wide;
            }
        }
    }
}

// A symbol longer than the last one gets no code; the others decode as if it were absent.
TEST(decodesymbol, symbollongerthanthelasthasnocode) {
    const std::vector<uint32_t> lengths = {3, 1, 1};  // symbol 2 gets 0, symbol 1 gets 1
    hufftab& h = coding.tab[0];
    ASSERT_EQ(genhuffdec(lengths.data(), 3, h.firstcode, h.firstindex, h.sorted, nullptr, nullptr), 0);
    genwide(lengths.data(), 3, h, coding.wide[0]);
    coding.maxlen[0] = 1;
    memfile mf({0x5A, 0xC3});
    static bitreader br;
    startreader(br, mf.f);
    for (uint32_t bit : {0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1}) {
        ASSERT_TRUE(refill(br, 8));
        EXPECT_EQ(decodewide(br.s, coding, 0), bit ? 1u : 2u);
    }
}

}  // namespace
