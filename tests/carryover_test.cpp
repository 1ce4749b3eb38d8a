// What the expander keeps between files of one run, and resetexpander, which puts it
// back as a new one.
#include <gtest/gtest.h>

#include "blockwriter.h"
#include "expand.h"
#include "expander.h"
#include "format.h"
#include "memfile.h"

namespace {

// An expander on the heap, as the library keeps one.
struct heapexpander {
    lorv::expander* x = lorv::newexpander();
    ~heapexpander() { lorv::freeexpander(x); }
};

const char* expandfail(lorv::expander& x, const std::vector<uint8_t>& file, std::string* out = nullptr) {
    if (!lorv::storefits(x.store, 200000)) {
        EXPECT_TRUE(lorv::allocstore(x.store, 200000));
    }
    memfile in(file);
    memsink sink;
    const char* f = lorv::failedtext(lorv::expandfile(x, in.f, sink.f, 200000));
    if (out) *out = sink.text();
    return f;
}

// Eight tables and a selector code that covers every pattern: its longest codes, of the
// selector symbols 7 and 8, take the patterns 000xxxxx.
std::vector<uint8_t> eighttables(const std::string& text) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const std::vector<uint32_t> flat = flatlengths(int(used.size()) + 2);
    bitwriter bw;
    putblockwith(bw, text, 0, {0, 5, 7}, std::vector<std::vector<uint32_t>>(8, flat));
    return bw.finish();
}

// Two tables, a selector code that leaves the patterns 000xxxxx uncovered, and a first
// selector in them. From a fresh process its lookup entry is zero: no bits, "keep table 0",
// and the next two bits 00 end the block at once, with no end of text. After a file that
// filled those patterns the entry names a table the block does not have.
std::vector<uint8_t> uncovered() {
    bitwriter bw;
    putheader(bw, 2, 0);
    putusage(bw, {97, 256});
    bw.put(vuskformat::selectordesc(1, 1), 6);  // 1: keep
    bw.put(vuskformat::selectordesc(2, 1), 6);  // 01: keep, digit 2
    bw.put(vuskformat::selectordesc(3, 1), 6);  // 001: switch to table 1
    putlengths(bw, {2, 2, 2, 2});
    putlengths(bw, {2, 2, 2, 2});
    bw.put(0, 8);
    return bw.finish();
}

TEST(carryover, selectorlookupkeepsanearlierfilesentriesuntilreset) {
    const std::string text = std::string(60, 'a') + "carry over" + std::string(40, 'z');
    heapexpander h;
    ASSERT_NE(h.x, nullptr);
    lorv::expander& x = *h.x;
    EXPECT_STREQ(expandfail(x, uncovered()), "not exactly one end of text in block");
    std::string out;
    EXPECT_EQ(expandfail(x, eighttables(text), &out), nullptr);
    EXPECT_EQ(out, text);
    EXPECT_STREQ(expandfail(x, uncovered()), "decode tables wrong");
    lorv::resetexpander(x);
    EXPECT_EQ(x.store.words, nullptr);
    EXPECT_STREQ(expandfail(x, uncovered()), "not exactly one end of text in block");
    // The store went with the reset and comes back on demand.
    EXPECT_EQ(expandfail(x, eighttables(text), &out), nullptr);
    EXPECT_EQ(out, text);
}

// The stages keep nothing of their own: what carries over lives in the expander they are
// given, and two expanders do not see each other's.
TEST(carryover, eachexpanderkeepsitsown) {
    const std::string text = std::string(30, 'q') + "two expanders";
    heapexpander a, b, c;
    ASSERT_TRUE(a.x && b.x && c.x);
    std::string out;
    EXPECT_EQ(expandfail(*a.x, eighttables(text), &out), nullptr);
    EXPECT_EQ(out, text);
    EXPECT_STREQ(expandfail(*b.x, uncovered()), "not exactly one end of text in block");
    EXPECT_STREQ(expandfail(*c.x, uncovered()), "not exactly one end of text in block");
    EXPECT_STREQ(expandfail(*a.x, uncovered()), "decode tables wrong");
    lorv::resetexpander(*a.x);
    EXPECT_EQ(a.x->store.words, nullptr);
    EXPECT_STREQ(expandfail(*a.x, uncovered()), "not exactly one end of text in block");
}

}  // namespace
