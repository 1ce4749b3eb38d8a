// The bit reader's end-of-file rule and the block prologue.
#include <gtest/gtest.h>

#include "blockwriter.h"
#include "expander.h"
#include "format.h"
#include "memfile.h"

namespace {

using namespace lorv;

TEST(bitreader, fourzerobytespasttheendthenfailure) {
    memfile mf({0xAB, 0xCD});
    bitreader br;
    startreader(br, mf.f);
    ASSERT_TRUE(refill(br, 16));
    EXPECT_EQ(take(br, 4), 0xAu);
    EXPECT_EQ(take(br, 12), 0xBCDu);
    EXPECT_FALSE(consumedpastend(br));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(refill(br, 8)) << i;
        EXPECT_EQ(take(br, 8), 0u);
        EXPECT_EQ(br.eofcount, i + 1);
    }
    EXPECT_TRUE(consumedpastend(br));
    EXPECT_FALSE(refill(br, 1));
    EXPECT_STREQ(failedtext(br.fail), "end of file too early ");
}

TEST(bitreader, lookaheadbitsarenotconsumed) {
    memfile mf({0xFF});
    bitreader br;
    startreader(br, mf.f);
    ASSERT_TRUE(refill(br, 24));  // one real byte and two zero bytes
    EXPECT_EQ(br.eofcount, 2);
    drop(br, 8);
    EXPECT_FALSE(consumedpastend(br));
    drop(br, 1);
    EXPECT_TRUE(consumedpastend(br));
}

struct prologueresult {
    const char* fail;
    blockinfo bi;
    std::string diag;     // what the expander's receiver got, a line per diagnostic
    std::string printed;  // what reached standard error
};

void collect(void* user, const char* text) { *static_cast<std::string*>(user) += std::string(text) + "\n"; }

// The expander whose prologue stage the tests run; its selector lookup and tables are
// looked at afterwards.
expander x;

prologueresult readfrom(const bitwriter& bw) {
    bitwriter copy = bw;
    for (int i = 0; i < 8; ++i) copy.put(0, 8);
    memfile mf(copy.finish());
    startreader(x.reader, mf.f);
    x.block = blockinfo{};
    prologueresult r{};
    testing::internal::CaptureStderr();
    r.fail = failedtext(readprologue(x, {collect, &r.diag}));
    r.printed = testing::internal::GetCapturedStderr();
    r.bi = x.block;
    return r;
}

std::vector<uint32_t> usedof(const blockinfo& bi) { return std::vector<uint32_t>(bi.usedlist, bi.usedlist + bi.nused); }

TEST(prologue, headerbyte) {
    bitwriter low;
    low.put(0xDF, 8);
    EXPECT_STREQ(readfrom(low).fail, "wrong first character");

    // 0xFF: eight tables, group size 200, nine selector descriptions before the lengths.
    bitwriter full;
    full.put(0xFF, 8);
    putusage(full, {256});
    // Codes 1, 01, 001, ... 00000001, 00000000.
    for (int m = 0; m <= 8; ++m) full.put(vuskformat::selectordesc(m < 8 ? m + 1 : 8, m < 8 ? 1 : 0), 6);
    for (int t = 0; t < 8; ++t) putlengths(full, flatlengths(3));
    const prologueresult r = readfrom(full);
    ASSERT_EQ(r.fail, nullptr);
    EXPECT_EQ(r.bi.ntables, 8);
    EXPECT_EQ(r.bi.groupsize, 200);
    EXPECT_EQ(r.bi.nsyms, 3);
    for (int m = 0; m < 8; ++m) EXPECT_EQ(x.seltable[128 >> m], uint32_t((m + 1) << 4 | m));
    EXPECT_EQ(x.seltable[0], uint32_t(8 << 4 | 8));
}

TEST(prologue, usagetable) {
    // Present values 10 and 256, written code by code as runs 10 absent, 1 present,
    // 245 absent, 1 present.
    bitwriter bw;
    putheader(bw, 1, 0);
    for (uint32_t c : {1, 1, 0, 2, 0, 1, 1, 0, 1, 1, 1, 2}) bw.put(c, 2);
    putlengths(bw, flatlengths(4));
    prologueresult r = readfrom(bw);
    ASSERT_EQ(r.fail, nullptr);
    EXPECT_EQ(usedof(r.bi), (std::vector<uint32_t>{10, 256}));
    EXPECT_EQ(r.bi.nsyms, 4);

    // A present run reaching past 257 positions lists values up to 257 and fails.
    bitwriter past;
    putheader(past, 1, 0);
    for (uint32_t c : {1, 0, 0, 0, 0, 0, 0, 0}) past.put(c, 2);  // absent 256
    past.put(3, 2);                                                // present 2: values 256, 257
    EXPECT_STREQ(readfrom(past).fail, "wrong usage table");

    // No value present at all.
    bitwriter none;
    putheader(none, 1, 0);
    putusage(none, {});
    putlengths(none, flatlengths(2));
    r = readfrom(none);
    ASSERT_EQ(r.fail, nullptr);  // no present value: S = 2
    EXPECT_EQ(r.bi.nsyms, 2);
}

TEST(prologue, codelengthdeltas) {
    struct row { std::vector<uint32_t> codes; std::vector<uint32_t> lengths; bool ok; };
    // Three symbols and one value (256) present: S = 3.
    const row rows[] = {
        {{3, 0, 2, 0, 0}, {2, 4, 4}, false},  // pending survives a 0; incomplete code
        {{1, 2, 0}, {1, 2, 2}, true},
        {{3, 3, 1}, {}, false},               // 2 - 3 = -1
        {{3, 3, 0, 1}, {}, false},            // 2, then -1
        {{0, 0, 0}, {2, 2, 2}, false},        // all 2: incomplete for S = 3
    };
    for (const row& r : rows) {
        bitwriter bw;
        putheader(bw, 1, 0);
        putusage(bw, {256});
        for (uint32_t c : r.codes) bw.put(c, 2);
        const prologueresult p = readfrom(bw);
        if (r.ok) {
            EXPECT_EQ(p.fail, nullptr);
            EXPECT_EQ(x.tables.maxlen[0], r.lengths.back());
        } else {
            EXPECT_STREQ(p.fail, "decode tables wrong");
        }
    }
    // The codes 11 00 10 00 00 give 2, 4, 4, 4 (S = 4): the counter ends at 7 of 16.
    bitwriter bw;
    putheader(bw, 1, 0);
    putusage(bw, {97, 256});
    for (uint32_t c : {3, 0, 2, 0, 0}) bw.put(c, 2);
    const prologueresult p = readfrom(bw);
    EXPECT_STREQ(p.fail, "decode tables wrong");
    EXPECT_EQ(p.diag, "genhuffdec error in code sum fffffff7\n");
    EXPECT_EQ(p.printed, "");
}

TEST(prologue, selectorcodedescriptions) {
    // Length 2 with value 4 does not fit its length.
    bitwriter bad;
    putheader(bad, 2, 0);
    putusage(bad, {256});
    bad.put(vuskformat::selectordesc(1, 0), 6);
    bad.put(vuskformat::selectordesc(2, 4), 6);
    EXPECT_STREQ(readfrom(bad).fail, "decode tables wrong");

    // Lengths 1, 2, 2 with values 1, 1, 0 cover all 256 patterns.
    bitwriter good;
    putheader(good, 2, 1);
    putusage(good, {256});
    good.put(vuskformat::selectordesc(1, 1), 6);
    good.put(vuskformat::selectordesc(2, 1), 6);
    good.put(vuskformat::selectordesc(2, 0), 6);
    putlengths(good, flatlengths(3));
    putlengths(good, flatlengths(3));
    const prologueresult r = readfrom(good);
    ASSERT_EQ(r.fail, nullptr);
    EXPECT_EQ(r.bi.groupsize, 50);
    for (int p = 0; p < 256; ++p)
        EXPECT_EQ(x.seltable[p], p >= 128 ? (1u << 4 | 0) : p >= 64 ? (2u << 4 | 1) : (2u << 4 | 2)) << p;
}

}  // namespace
