// The compressor's pieces whose faults would not show as a failed restore of small files:
// code lengths, the selector code, the delta coding of lengths, the block coder's count
// of the bits it writes, and the writer's joining of coded blocks at any bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <vector>

#include "compress.h"

namespace {

// Bits of an unlimited Huffman code, as a reference for optimality.
uint64_t huffmancost(const std::vector<uint32_t>& f, int* depthmax) {
    // Ordered by std::greater, the queue yields the lightest node first. Leaves are numbered 0 to
    // n - 1 and merged nodes from n upwards. For {1000, 1, 1} the two ones merge into node 3 of
    // weight 2, then node 4 joins it to the 1000: depths 1, 2, 2 and a cost of 1004.
    std::priority_queue<std::pair<uint64_t, int>, std::vector<std::pair<uint64_t, int>>, std::greater<>> q;
    // A tree over n leaves has 2n - 1 nodes. The root keeps its -1, which ends the climb below.
    std::vector<int> parent(2 * f.size(), -1);
    int next = int(f.size());
    for (size_t i = 0; i < f.size(); ++i) q.push({f[i], int(i)});
    while (q.size() > 1) {
        auto a = q.top();
        q.pop();
        auto b = q.top();
        q.pop();
        parent[size_t(a.second)] = next;
        parent[size_t(b.second)] = next;
        q.push({a.first + b.first, next++});
    }
    uint64_t cost = 0;
    *depthmax = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        int d = 0;
        // The depth of a leaf is the number of steps up to the root. Symbols of weight 0 are in
        // the tree as well: they add nothing to the cost but can raise depthmax.
        for (int p = int(i); parent[size_t(p)] >= 0; p = parent[size_t(p)]) ++d;
        cost += uint64_t(f[i]) * uint64_t(d);
        if (d > *depthmax) *depthmax = d;
    }
    return cost;
}

std::vector<std::vector<uint32_t>> freqcases() {
    std::vector<std::vector<uint32_t>> cases;
    cases.push_back({0, 0, 0});                 // nothing counted
    cases.push_back({5, 1});                    // two symbols
    cases.push_back({1000, 1, 1});
    cases.push_back(std::vector<uint32_t>(259, 7)); // flat, full alphabet
    std::vector<uint32_t> fib(40);              // depth far beyond any limit
    fib[0] = 1;
    fib[1] = 1;
    // Each merge joins the running sum with one more weight, so the tree is a chain of depth 39.
    // The largest weight is 102334155, well within 32 bits.
    for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
    cases.push_back(fib);
    std::mt19937 rng(7);
    for (int k = 0; k < 20; ++k) {
        // Sizes run from 3 to 259. About a third of the weights are set to 0 and the others spread
        // over magnitudes up to 2^19, so flat and steep distributions both occur.
        std::vector<uint32_t> f(3 + rng() % 257);
        for (auto& x : f) x = (rng() % 3 == 0) ? 0 : rng() % (1u << (rng() % 20));
        f.back() = 1;                           // the end-of-block symbol occurs once
        cases.push_back(f);
    }
    return cases;
}

TEST(CodeLengths, CompleteWithinLimitAndLastLongest) {
    for (const auto& f : freqcases()) {
        for (int limit : {17, 20, 24}) {
            const int n = int(f.size());
            std::vector<uint8_t> len(f.size());
            // The flag true asks for the last symbol to be among the longest, which the check
            // after the loop expects even when other symbols have weight 0.
            vusk::buildlengths(f.data(), n, limit, true, len.data());
            uint64_t kraft = 0;
            int longest = 0;
            for (int i = 0; i < n; ++i) {
                // Symbols that do not occur get a code too; a length of 0 is not allowed.
                ASSERT_GE(len[size_t(i)], 1) << "n=" << n << " symbol " << i;
                ASSERT_LE(len[size_t(i)], limit);
                // Counts the patterns of limit bits that each code covers. With limit 17, lengths
                // 1, 2, 2 give 65536 + 32768 + 32768 = 2^17: a smaller sum means uncovered
                // patterns, a larger one codes that cannot coexist.
                kraft += uint64_t(1) << (limit - len[size_t(i)]);
                longest = std::max<int>(longest, len[size_t(i)]);
            }
            EXPECT_EQ(kraft, uint64_t(1) << limit) << "n=" << n << " limit " << limit;
            EXPECT_EQ(len[size_t(n - 1)], longest) << "n=" << n;
        }
    }
}

TEST(CodeLengths, OptimalWhenTheLimitDoesNotBind) {
    for (const auto& f : freqcases()) {
        int depth = 0;
        const uint64_t best = huffmancost(f, &depth);
        // Beyond 24 the limit binds, and a limited code may have to cost more than the reference.
        if (depth > 24) continue;
        std::vector<uint8_t> len(f.size());
        // The flag is false here because forcing the last symbol to be longest could cost extra
        // bits.
        vusk::buildlengths(f.data(), int(f.size()), 24, false, len.data());
        uint64_t cost = 0;
        for (size_t i = 0; i < f.size(); ++i) cost += uint64_t(f[i]) * len[i];
        // Costs are compared, not lengths: with equal weights several sets of lengths reach the
        // same minimum.
        EXPECT_EQ(cost, best) << "n=" << f.size();
    }
}

TEST(SelectorCode, CoversEveryPatternOnceAndFitsItsField) {
    std::vector<std::vector<uint32_t>> cases = {
        {0, 0, 0}, {9, 0, 0}, {1, 1, 1}, {100, 3, 1, 0, 0, 0, 0, 0, 0},
        {1, 2, 4, 8, 16, 32, 64, 128, 256}, {256, 128, 64, 32, 16, 8, 4, 2, 1},
        {0, 0, 0, 0, 0, 0, 0, 0, 0}, {5, 5, 5, 5, 5, 5, 5, 5, 5}, {1000, 0, 1, 0, 1, 0, 1}};
    std::mt19937 rng(3);
    for (int k = 0; k < 200; ++k) {
        // Three to nine symbols, the most that len and code below can hold.
        std::vector<uint32_t> f(3 + rng() % 7);
        for (auto& x : f) x = rng() % 2 ? rng() % 50 : (rng() % 4 ? 0 : rng() % 5000);
        cases.push_back(f);
    }
    for (const auto& f : cases) {
        const int n = int(f.size());
        uint8_t len[9];
        uint32_t code[9];
        vusk::buildselcode(f.data(), n, len, code);
        // Maps each 8-bit pattern to the symbol whose code begins it, as a decoder's lookup table
        // would.
        int owner[256];
        std::fill(owner, owner + 256, -1);
        for (int s = 0; s < n; ++s) {
            ASSERT_GE(len[s], 1);
            ASSERT_LE(len[s], 8);
            ASSERT_LT(code[s], 1u << len[s]);
            // the 6-bit description as the restorer reads it
            const uint32_t d = vuskformat::selectordesc(len[s], code[s]);
            // The upper three bits hold the length minus 1 and the lower three the code. A longer
            // code must therefore begin with zeros: one of 8 bits has to be at most 7.
            const int dl = int(d >> 3) + 1;
            const uint32_t dv = d & 7;
            ASSERT_EQ(dl, len[s]);
            ASSERT_EQ(dv, code[s]) << "code does not fit three bits, n=" << n;
            // A code of length dl owns 2^(8 - dl) consecutive patterns: length 3 with code 1 owns
            // 32 to 63. An owner already set means that one code is a prefix of another.
            for (uint32_t p = dv << (8 - dl); p < (dv + 1) << (8 - dl); ++p) {
                ASSERT_EQ(owner[p], -1) << "pattern " << p << " coded twice";
                owner[p] = s;
            }
        }
        for (int p = 0; p < 256; ++p) ASSERT_NE(owner[p], -1) << "pattern " << p << " uncovered";
        // A more frequent symbol may not have a longer code than a rarer one; equal counts are
        // left free.
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
                if (f[size_t(a)] > f[size_t(b)]) {
                    EXPECT_LE(len[a], len[b]);
                }
    }
}

// Reads the lengths back by the format's rule: 3 adds one to a pending step, 2 and 1
// raise and lower by pending + 1, 0 keeps; 2, 1 and 0 emit.
std::vector<int> readlengths(const std::vector<uint8_t>& bytes, int n, uint32_t* bitsread) {
    uint32_t pos = 0;
    // Takes two bits, most significant first within each byte, and advances pos, which ends up as
    // the exact number of bits read without padding.
    auto take2 = [&]() {
        const uint32_t b0 = (bytes[pos >> 3] >> (7 - (pos & 7))) & 1;
        ++pos;
        const uint32_t b1 = (bytes[pos >> 3] >> (7 - (pos & 7))) & 1;
        ++pos;
        return int(b0 * 2 + b1);
    };
    std::vector<int> out;
    // Reading starts from length 2, the value the writer also starts from.
    int cur = 2, pending = 0;
    for (int i = 0; i < n; ++i) {
        for (;;) {
            const int c = take2();
            if (c == 3) {
                ++pending;
                continue;
            }
            // The comma keeps both assignments under the if. From 3, the codes 3 and 1 make
            // pending 1 and then lower by 2, giving 1.
            if (c == 2) cur += pending + 1, pending = 0;
            if (c == 1) cur -= pending + 1, pending = 0;
            break;
        }
        out.push_back(cur);
    }
    *bitsread = pos;
    return out;
}

// The bytes a writer to a temporary file leaves, after fill(w).
template <typename F>
std::vector<uint8_t> writtenby(F fill) {
    FILE* f = tmpfile();
    EXPECT_NE(f, nullptr);
    // Static, so one writer serves successive calls from the same instantiation; bitstart has to
    // make it ready again each time.
    static vusk::bitwriter w;
    vusk::bitstart(&w, f);
    fill(&w);
    // Must come before the file is read back, since the last bits are still in the writer until
    // then.
    EXPECT_TRUE(vusk::bitfinish(&w));
    // Besides going to the start, this is the repositioning that C requires between writing a
    // stream and reading it.
    rewind(f);
    std::vector<uint8_t> bytes;
    // c is an int so that the byte 0xff stays distinct from EOF.
    for (int c; (c = fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    fclose(f);
    return bytes;
}

std::vector<uint8_t> written(const std::vector<uint8_t>& len) {
    return writtenby([&](vusk::bitwriter* w) { vusk::putlengths(w, len.data(), int(len.size())); });
}

TEST(LengthDeltas, CheapestCodesExactly) {
    // from 2: +1 is 10, -2 is 11 01, +2 is 11 10, 0 is 00
    const std::vector<uint8_t> len = {3, 1, 3, 3};
    const std::vector<uint8_t> bytes = written(len);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xB7); // 10 11 01 11
    EXPECT_EQ(bytes[1], 0x80); // 10 00, then padding
    // The count is 2 + 4 + 4 + 2 bits; the four bits of padding in the second byte are not part of
    // it.
    EXPECT_EQ(vusk::lengthsbits(len.data(), 4), 12u);
}

TEST(LengthDeltas, ReadBackAsWrittenAndCounted) {
    // The second list needs the longest steps: from 1 to 24 is +23, written as twenty-two 3s and
    // one 2, 46 bits.
    std::vector<std::vector<uint8_t>> cases = {
        {2, 2, 2, 2}, {1, 24, 1, 24}, {17, 1, 17}, {2, 4, 4, 4}, {5, 3, 8, 8, 2, 1, 6}};
    std::mt19937 rng(11);
    for (int k = 0; k < 50; ++k) {
        std::vector<uint8_t> len(3 + rng() % 257);
        for (auto& x : len) x = uint8_t(1 + rng() % 20);
        cases.push_back(len);
    }
    for (const auto& len : cases) {
        const std::vector<uint8_t> bytes = written(len);
        uint32_t bits = 0;
        const std::vector<int> back = readlengths(bytes, int(len.size()), &bits);
        for (size_t i = 0; i < len.size(); ++i) ASSERT_EQ(back[i], len[i]) << "symbol " << i;
        // Ties the predicted size to the bits a reader really consumes; the next check ties both
        // to the bytes in the file, rounded up.
        EXPECT_EQ(bits, vusk::lengthsbits(len.data(), int(len.size())));
        EXPECT_EQ(bytes.size(), (bits + 7) / 8);
    }
}

// Bits handed to w so far.
uint64_t bitsout(const vusk::bitwriter& w) { return 8 * (w.total + uint64_t(w.used)) + uint64_t(w.count); }

// The coder counts each block's bits exactly (the search compares codings by that count):
// what the writer puts out is the prologue, selector and symbol bits that it reports,
// in every mode, with a work area of just worksize bytes.
TEST(BlockCoder, WritesTheBitsItCounts) {
    std::mt19937 rng(5);
    struct textcase { uint32_t n; uint32_t alphabet; bool runs; };
    const textcase texts[] = {{0, 1, false},    {1, 1, false},    {60, 4, false},  {98, 200, false},
                              {150, 3, false},  {800, 30, true},  {5000, 4, false}, {5000, 256, false},
                              {40000, 60, true}, {40000, 8, false}};
    for (const textcase& tc : texts) {
        // One spare element keeps the buffer non-empty for n = 0. The sizes below leave room for
        // the end-of-text entry and for an end-of-block symbol.
        std::vector<uint8_t> text(tc.n + 1);
        for (uint32_t i = 0; i < tc.n; ++i) {
            const bool repeat = tc.runs && i > 0 && rng() % 4 != 0;
            // The multiplier makes some values likelier than others. With an alphabet of 200 the
            // product can reach 597, and the cast keeps its low eight bits.
            text[i] = repeat ? text[i - 1] : uint8_t(rng() % tc.alphabet * (rng() % 2 ? 1 : rng() % 3 + 1));
        }
        std::vector<int32_t> sa(tc.n + 1);
        std::vector<uint16_t> syms(tc.n + 2);
        bool used[vuskformat::nvalues];
        int nsym = 0;
        const uint32_t nsyms = vusk::blocksort(text.data(), tc.n, sa.data(), syms.data(), used, &nsym);
        // From 0 up, a mode spells out the coding: hundreds are the tables minus 1, tens the group
        // size as a shift of 25, units the most rounds. 321 means 4 tables, groups of 100 and at
        // most 1 round. -1 prescribes none of these, so those checks are skipped.
        for (int mode : {-1, 0, 9, 100, 112, 239, 321, 500, 713, 730}) {
            // Allocated at exactly the promised size, so that a memory checker can notice a write
            // beyond it.
            void* work = std::malloc(vusk::worksize(nsyms));
            ASSERT_NE(work, nullptr);
            FILE* f = tmpfile();
            ASSERT_NE(f, nullptr);
            static vusk::bitwriter w;
            vusk::bitstart(&w, f);
            vusk::bitput(&w, 5, 3);  // not at a byte's start
            // Taken after the three leading bits, so that the difference below holds only the
            // block's own.
            const uint64_t before = bitsout(w);
            vusk::blockstats st{};
            vusk::encodeblock(syms.data(), nsyms, nsym, used, mode, work, &w, &st);
            EXPECT_EQ(bitsout(w) - before, st.prologuebits + st.selectorbits + st.symbolbits)
                << "n=" << tc.n << " mode " << mode;
            if (mode >= 0) {
                EXPECT_EQ(st.ntables, mode / 100 + 1);
                EXPECT_EQ(st.groupsize, 25 << (mode / 10 % 10));
                // An upper bound, since the coder may finish in fewer rounds.
                EXPECT_LE(st.rounds, mode % 10);
            }
            // With a single table there is nothing to select, so selector bits must be absent then
            // and present otherwise.
            EXPECT_EQ(st.selectorbits == 0, st.ntables == 1) << "n=" << tc.n << " mode " << mode;
            EXPECT_TRUE(vusk::bitfinish(&w));
            fclose(f);
            std::free(work);
        }
    }
}

} // namespace

namespace {

// Bytes joined at any bit offset, across the writer's own buffer, read back as the same
// bits that putting them 8 bits at a time gives.
TEST(BitWriter, BytesJoinedAtEveryOffset) {
    std::mt19937 rng(17);
    std::vector<uint8_t> src(140000);
    for (auto& b : src) b = uint8_t(rng());
    // Leads of 0 to 39 bits reach every position within a byte, with up to four whole bytes before
    // it.
    for (int lead = 0; lead < 40; ++lead) {
        for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(65535), src.size()}) {
            // The large sizes run only for leads 0, 7, 14, 21, 28 and 35, which still fall on six
            // different bit positions.
            if (n > 100 && lead % 7 != 0) continue;
            const uint32_t head = uint32_t(rng()), tail = uint32_t(rng()) & 0x1fff;
            auto prefix = [&](vusk::bitwriter* w) {
                // Puts the lead in pieces of at most 20 bits: 27 becomes 20 and then 7. Each piece
                // has at least one bit, so the shift stays below 32.
                for (int i = 0; i < lead; i += 20) vusk::bitput(w, head >> (32 - std::min(20, lead - i)), std::min(20, lead - i));
            };
            const std::vector<uint8_t> joined = writtenby([&](vusk::bitwriter* w) {
                prefix(w);
                vusk::bitputbytes(w, src.data(), n);
                // These 13 bits follow the joined bytes to show that the writer's bit position is
                // still right after them.
                vusk::bitput(w, tail, 13);
            });
            const std::vector<uint8_t> bytewise = writtenby([&](vusk::bitwriter* w) {
                prefix(w);
                for (size_t i = 0; i < n; ++i) vusk::bitput(w, src[i], 8);
                vusk::bitput(w, tail, 13);
            });
            ASSERT_EQ(joined, bytewise) << lead << " bits before " << n << " bytes";
            // The sum is rounded up to whole bytes: 5 bits of lead, one byte and the tail are 26
            // bits, hence 4 bytes.
            EXPECT_EQ(joined.size(), (size_t(lead) + 8 * n + 13 + 7) / 8);
        }
    }
}

} // namespace
