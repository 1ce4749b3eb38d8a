// What the expander keeps between files of one run, and resetexpander, which the fuzz
// target relies on to start every input as a fresh process would.
#include <gtest/gtest.h>

#include "blockwriter.h"
#include "expand.h"
#include "expander.h"
#include "format.h"
#include "memfile.h"

namespace {

const char* expandfail(const std::vector<uint8_t>& file, std::string* out = nullptr) {
    if (!storefits(200000)) {
        EXPECT_TRUE(allocstore(200000));
    }
    memfile in(file);
    memsink sink;
    const char* f = expandfile(in.f, sink.f, 200000);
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
    bw.put(fmt::selectordesc(1, 1), 6);  // 1: keep
    bw.put(fmt::selectordesc(2, 1), 6);  // 01: keep, digit 2
    bw.put(fmt::selectordesc(3, 1), 6);  // 001: switch to table 1
    putlengths(bw, {2, 2, 2, 2});
    putlengths(bw, {2, 2, 2, 2});
    bw.put(0, 8);
    return bw.finish();
}

TEST(carryover, selectorlookupkeepsanearlierfilesentriesuntilreset) {
    const std::string text = std::string(60, 'a') + "carry over" + std::string(40, 'z');
    resetexpander();
    EXPECT_STREQ(expandfail(uncovered()), "not exactly one end of text in block");
    std::string out;
    EXPECT_EQ(expandfail(eighttables(text), &out), nullptr);
    EXPECT_EQ(out, text);
    EXPECT_STREQ(expandfail(uncovered()), "decode tables wrong");
    resetexpander();
    EXPECT_STREQ(expandfail(uncovered()), "not exactly one end of text in block");
    // The store went with the reset and comes back on demand.
    EXPECT_EQ(expandfail(eighttables(text), &out), nullptr);
    EXPECT_EQ(out, text);
}

// The stages keep nothing of their own: what carries over lives in the expander they are
// given, and two expanders do not see each other's.
TEST(carryover, eachexpanderkeepsitsown) {
    static lorv::expander a, b;
    const std::string text = std::string(30, 'q') + "two expanders";
    auto run = [](lorv::expander& x, const std::vector<uint8_t>& file, std::string* out = nullptr) {
        if (!lorv::storefits(x.store, 200000)) {
            EXPECT_TRUE(lorv::allocstore(x.store, 200000));
        }
        memfile in(file);
        memsink sink;
        const char* f = lorv::expandfile(x, in.f, sink.f, 200000);
        if (out) *out = sink.text();
        return f;
    };
    resetexpander();
    std::string out;
    EXPECT_EQ(run(a, eighttables(text), &out), nullptr);
    EXPECT_EQ(out, text);
    EXPECT_STREQ(run(b, uncovered()), "not exactly one end of text in block");
    EXPECT_STREQ(expandfail(uncovered()), "not exactly one end of text in block");
    EXPECT_STREQ(run(a, uncovered()), "decode tables wrong");
    lorv::resetexpander(a);
    EXPECT_EQ(a.store.words, nullptr);
    EXPECT_STREQ(run(a, uncovered()), "not exactly one end of text in block");
    lorv::resetexpander(a);
    lorv::resetexpander(b);
}

}  // namespace
