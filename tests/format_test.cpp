// The rules both sides share: run digits, a code's position from its length and index,
// the selector description and the header byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bigendian.h"
#include "canon.h"
#include "format.h"

namespace {

// The coded digits of r, least significant first, as a string of '0' (digit 1) and '1'.
std::string digitsof(uint32_t r) {
    uint8_t d[40];
    const uint8_t* end = vuskformat::putrundigits(r, d);
    std::string s;
    for (const uint8_t* p = d; p < end; ++p) s += char('0' + *p);
    return s;
}

uint64_t valueof(const std::string& digits) {
    uint64_t v = 0;
    for (size_t k = 0; k < digits.size(); ++k) v += vuskformat::rundigitvalue(uint32_t(digits[k] - '0'), uint32_t(k));
    return v;
}

TEST(RunDigits, SmallAndLargeCounts) {
    struct row { uint32_t r; std::string digits; };
    const row rows[] = {
        {0, ""},       {1, "0"},      {2, "1"},      {3, "00"},     {4, "10"},     {5, "01"},
        {6, "11"},     {7, "000"},    {8, "100"},    {9, "010"},    {10, "110"},   {11, "001"},
        {12, "101"},   {13, "011"},   {14, "111"},   {15, "0000"},  {16, "1000"},  {17, "0100"},
        {18, "1100"},  {19, "0010"},  {20, "1010"},
        {0x7FFFFFFFu, std::string(31, '0')},          // 2^31 - 1: all ones digits
        {0x80000000u, "1" + std::string(30, '0')},    // 2^31
        {0xFFFFFFFEu, std::string(31, '1')},          // 2^32 - 2: all twos
        {0xFFFFFFFFu, std::string(32, '0')},          // the largest count
    };
    for (const row& w : rows) {
        const std::string got = digitsof(w.r);
        EXPECT_EQ(got, w.digits) << "r=" << w.r;
        EXPECT_EQ(valueof(got), w.r) << "r=" << w.r;
        EXPECT_EQ(vuskformat::rundigitcount(w.r), int(got.size())) << "r=" << w.r;
    }
}

TEST(RunDigits, EveryCountOnceWithTheFewestDigits) {
    // k digits write exactly the counts 2^k - 1 .. 2^(k+1) - 2, each one way.
    for (uint32_t r = 0; r < 70000; ++r) {
        const std::string d = digitsof(r);
        ASSERT_EQ(valueof(d), r);
        const uint64_t k = d.size();
        ASSERT_GE(uint64_t(r), (uint64_t(1) << k) - 1) << r;
        ASSERT_LE(uint64_t(r), (uint64_t(2) << k) - 2) << r;
        ASSERT_EQ(vuskformat::rundigitcount(r), int(k));
    }
    for (uint32_t r : {0xFFFFu, 0x10000u, 0xFFFFFFu, 0x1000000u, 0x7FFFFFFEu, 0xFFFFFFFDu}) {
        EXPECT_EQ(valueof(digitsof(r)), r);
        EXPECT_EQ(vuskformat::rundigitcount(r), int(digitsof(r).size()));
    }
}

TEST(SelectorDescription, EveryLengthAndValueRoundTrips) {
    std::vector<bool> seen(64, false);
    for (uint32_t len = 1; len <= uint32_t(vuskformat::maxselectorlen); ++len) {
        for (uint32_t v = 0; v < 8; ++v) {
            const uint32_t d = vuskformat::selectordesc(int(len), v);
            ASSERT_LT(d, 1u << vuskformat::selectordescbits);
            EXPECT_FALSE(seen[d]) << "description " << d << " twice";
            seen[d] = true;
            const vuskformat::selectorcode c = vuskformat::selectorfromdesc(d);
            EXPECT_EQ(c.len, len) << d;
            EXPECT_EQ(c.value, v) << d;
            EXPECT_EQ(vuskformat::selectorfits(len, v), v < (1u << len)) << len << " " << v;
        }
    }
    // and every 6-bit description reads back to itself
    for (uint32_t d = 0; d < 64; ++d) {
        const vuskformat::selectorcode c = vuskformat::selectorfromdesc(d);
        EXPECT_EQ(vuskformat::selectordesc(int(c.len), c.value), d);
    }
}

TEST(SelectorDescription, ValuesThatDoNotFitTheirLength) {
    struct row { uint32_t len, value; bool fits; };
    const row rows[] = {
        {1, 0, true}, {1, 1, true}, {1, 2, false}, {1, 7, false}, {2, 3, true},
        {2, 4, false}, {2, 7, false}, {3, 7, true}, {8, 0, true}, {8, 7, true},
    };
    for (const row& w : rows) {
        const vuskformat::selectorcode c = vuskformat::selectorfromdesc(vuskformat::selectordesc(int(w.len), w.value));
        EXPECT_EQ(vuskformat::selectorfits(c.len, c.value), w.fits) << w.len << " " << w.value;
    }
}

TEST(SelectorDescription, PatternsOfACodeBeginWithIt) {
    // 1, 01, 001, ..., 00000001 and 00000000 (value 1 at lengths 1..8, then 0 at 8)
    // covers the 8-bit patterns once.
    std::vector<int> owner(vuskformat::seltablesize, -1);
    for (int m = 0; m <= vuskformat::maxselectorlen; ++m) {
        const uint32_t len = m < vuskformat::maxselectorlen ? uint32_t(m + 1) : 8, v = m < vuskformat::maxselectorlen ? 1 : 0;
        const uint32_t first = vuskformat::selectorfirst(len, v), span = vuskformat::selectorspan(len);
        for (uint32_t p = first; p < first + span; ++p) {
            ASSERT_LT(p, uint32_t(vuskformat::seltablesize));
            EXPECT_EQ(p >> (8 - len), v);
            EXPECT_EQ(owner[p], -1) << p;
            owner[p] = m;
        }
    }
    for (int p = 0; p < vuskformat::seltablesize; ++p) EXPECT_NE(owner[p], -1) << p;
}

TEST(CodePosition, CodesAndInverseFollowTheRule) {
    struct row { std::vector<uint32_t> lengths; std::vector<uint32_t> codes; };
    const row rows[] = {
        {{1, 2, 3, 3}, {1, 1, 1, 0}},         // 1, 01, 001, 000
        {{2, 2, 2, 2}, {3, 2, 1, 0}},
        {{1, 3, 2, 2}, {1, 0, 1, 0}},         // length 2 last: the 3-bit symbol gets no code
        {{4, 4, 3, 3, 3, 3, 2, 4}, {2, 1, 4, 3, 2, 1, 2, 0}},  // over-full: codes as the rule gives
    };
    for (const row& w : rows) {
        const int n = int(w.lengths.size());
        uint32_t firstcode[vuskformat::maxcodelen + 1], firstindex[vuskformat::maxcodelen + 1], sorted[16];
        int ncoded = 0;
        vuskformat::canonicalcode(w.lengths.data(), n, firstcode, firstindex, sorted, &ncoded);
        const uint32_t top = w.lengths.back();
        std::vector<uint32_t> codes(size_t(n), 0);
        for (int k = 0; k < ncoded; ++k) {
            const uint32_t s = sorted[k], len = w.lengths[s];
            codes[s] = vuskformat::codevalue(firstcode, firstindex, top, len, uint32_t(k));
            const uint32_t at = vuskformat::codeposition(firstcode, firstindex, top, len, uint32_t(k));
            EXPECT_EQ(at >> (top - len), codes[s]);
            // every position the code covers leads back to its index
            for (uint32_t y = at; y < at + (1u << (top - len)); ++y)
                EXPECT_EQ(vuskformat::codeindex(firstcode, firstindex, top, len, y), uint32_t(k)) << "y=" << y;
        }
        EXPECT_EQ(codes, w.codes);
        std::vector<uint32_t> viacodes(w.lengths.size());
        vuskformat::canonicalcodes(w.lengths.data(), n, viacodes.data());
        EXPECT_EQ(viacodes, w.codes);
    }
}

TEST(HeaderByte, EveryTableCountAndGroupCode) {
    for (int nt = 1; nt <= vuskformat::maxtables; ++nt)
        for (int g = 0; g < vuskformat::ngroupcodes; ++g) {
            const uint32_t q = vuskformat::headerbyte(nt, g);
            EXPECT_GE(q, vuskformat::headerbase);
            EXPECT_LE(q, 0xFFu);
            EXPECT_EQ(vuskformat::headerntables(q), nt);
            EXPECT_EQ(vuskformat::headergroupsize(q), 25 << g);
        }
}

} // namespace

// Eight bytes read as one word, first byte on top, against the same built a byte at a
// time; the checked load gives zeros past the end at every byte offset near it.
TEST(BigEndian, LoadsAndStoresAgainstBytes) {
    const uint8_t bytes[11] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xF0, 0x0F, 0x80};
    EXPECT_EQ(vuskformat::loadbe64(bytes), 0x0123456789ABCDEFull);
    EXPECT_EQ(vuskformat::loadbe64(bytes + 3), 0x6789ABCDEFF00F80ull);
    for (uint64_t n = 0; n <= 11; ++n)
        for (uint64_t b = 0; b <= 11; ++b) {
            uint64_t want = 0;
            for (uint64_t i = 0; i < 8; ++i) want = want << 8 | (b + i < n ? bytes[b + i] : 0);
            EXPECT_EQ(vuskformat::loadbe64(bytes, n, b), want) << n << " " << b;
        }
    uint8_t out[8];
    vuskformat::storebe64(out, 0xFEDCBA9876543210ull);
    const uint8_t wantout[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(std::memcmp(out, wantout, 8), 0);
    EXPECT_EQ(vuskformat::loadbe64(out), 0xFEDCBA9876543210ull);
}

// Every change between two lengths in range, written as the writer writes it, read back
// by the reader's steps: the one emitted length is the target, after lengthcodes codes.
TEST(LengthCode, EveryChangeReadsBackAsWritten) {
    for (int from = vuskformat::mincodelen; from <= vuskformat::maxcodelen; ++from)
        for (int to = vuskformat::mincodelen; to <= vuskformat::maxcodelen; ++to) {
            vuskformat::lengthstate st;
            st.length = from;
            const int d = to - from;
            std::vector<uint32_t> codes(size_t(vuskformat::lengthfurthers(d)), vuskformat::lengthfurther);
            codes.push_back(vuskformat::lengthlast(d));
            ASSERT_EQ(codes.size(), vuskformat::lengthcodes(d));
            for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(vuskformat::lengthstep(st, codes[i]), i + 1 == codes.size());
            EXPECT_EQ(st.length, to) << from << " -> " << to;
            EXPECT_EQ(st.pending, 0);
        }
    vuskformat::lengthstate st;
    EXPECT_EQ(st.length, vuskformat::startlength);
    EXPECT_TRUE(vuskformat::lengthstep(st, vuskformat::lengthsame));
    EXPECT_EQ(st.length, vuskformat::startlength);
}

// A raise past the longest length or a lower below one bit is refused, however many
// further codes come first (the pending count caps without wrapping).
TEST(LengthCode, OutOfRangeAndLongPendingRuns) {
    EXPECT_FALSE(vuskformat::lengthfits(0));
    EXPECT_TRUE(vuskformat::lengthfits(vuskformat::mincodelen));
    EXPECT_TRUE(vuskformat::lengthfits(vuskformat::maxcodelen));
    EXPECT_FALSE(vuskformat::lengthfits(vuskformat::maxcodelen + 1));
    for (uint32_t last : {vuskformat::lengthup, vuskformat::lengthdown}) {
        vuskformat::lengthstate st;
        for (int i = 0; i < 5000; ++i) ASSERT_FALSE(vuskformat::lengthstep(st, vuskformat::lengthfurther));
        EXPECT_TRUE(vuskformat::lengthstep(st, last));
        EXPECT_FALSE(vuskformat::lengthfits(st.length)) << st.length;
    }
}

// Selectors: one a group, the last group short; a kept-table digit covers its weight in
// whole groups.
TEST(SelectorGroups, CountAndKeptRuns) {
    for (int g = 0; g < vuskformat::ngroupcodes; ++g) {
        const uint32_t G = uint32_t(vuskformat::groupsize(g));
        for (uint32_t m : {1u, G - 1, G, G + 1, 7 * G, 7 * G + 3}) {
            const uint32_t n = vuskformat::groupcount(m, G);
            EXPECT_GE(uint64_t(n) * G, m);
            EXPECT_LT(uint64_t(n - 1) * G, m);
        }
        EXPECT_EQ(vuskformat::keptsymbols(G, 0, 0), G);
        EXPECT_EQ(vuskformat::keptsymbols(G, 1, 0), 2 * G);
        EXPECT_EQ(vuskformat::keptsymbols(G, 1, 3), 16 * uint64_t(G));
    }
}

// The complete-code test on the rule's counter, from the lengths and from their counts:
// complete, with a gap, over-full.
TEST(CompleteCode, CounterFromLengthsAndFromCounts) {
    struct testcase {
        std::vector<uint32_t> lengths;
        bool complete;
    };
    const testcase cases[] = {
        {{1, 1}, true},  {{1, 2, 2}, true},  {{2, 2, 2, 2}, true}, {{1, 3, 2, 3}, true},
        {{1, 2}, false}, {{1, 1, 1}, false}, {{2, 2, 3}, false},   {{1, 2, 3, 3, 3}, false},
        {{3, 1, 2}, false},  // longer than the last symbol's: no code
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 24}, true},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}, false},
    };
    for (const testcase& t : cases) {
        const int n = int(t.lengths.size());
        std::vector<uint32_t> firstcode(vuskformat::maxcodelen + 1), firstindex(vuskformat::maxcodelen + 1), sorted(t.lengths.size());
        int ncoded = 0;
        const uint32_t counter = vuskformat::canonicalcode(t.lengths.data(), n, firstcode.data(), firstindex.data(), sorted.data(), &ncoded);
        uint32_t count[vuskformat::maxcodelen + 1] = {};
        for (uint32_t l : t.lengths) ++count[l];
        const uint32_t top = t.lengths.back();
        EXPECT_EQ(vuskformat::countedcounter(count, top), counter);
        EXPECT_EQ(vuskformat::completecode(counter, top), t.complete) << n;
    }
}

// Usage tables of chosen runs written code by code and read back by the steps: each
// value lands in its run's kind and the runs end at exactly nvalues.
TEST(UsageTable, RunsReadBackAsWritten) {
    const std::vector<std::vector<uint32_t>> tables = {
        {0, 257}, {257}, {10, 1, 100, 146}, {0, 1, 1, 1, 254}, {255, 2}, {1, 1, 1, 1, 1, 252},
    };
    for (const std::vector<uint32_t>& runs : tables) {
        std::vector<uint32_t> codes;
        std::vector<bool> want;
        for (size_t i = 0; i < runs.size(); ++i) {
            const bool present = i % 2 == 1;
            for (uint32_t r = runs[i]; r > 0; r = vuskformat::runrest(r)) codes.push_back(vuskformat::usagecode(present, r));
            want.insert(want.end(), runs[i], present);
        }
        vuskformat::usagestate st;
        std::vector<bool> got;
        for (uint32_t c : codes) {
            const uint64_t n = vuskformat::usagestep(st, c);
            got.insert(got.end(), size_t(n), vuskformat::usagepresent(c));
        }
        EXPECT_EQ(got.size(), size_t(vuskformat::nvalues));
        EXPECT_EQ(got, want);
    }
}
