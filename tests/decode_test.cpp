// Whole blocks through the expander: symbol stream, store, inverse transform, block loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "blockwriter.h"
#include "decode.h"
#include "expand.h"
#include "expander.h"
#include "memfile.h"
#include "texts.h"

namespace {

using namespace lorv;

// The expander of the whole test program, as a restorer keeps one from file to file.
expander& run() {
    static expander* const x = newexpander();
    return *x;
}

struct outcome {
    const char* fail;
    std::string out;
};

outcome expand(const std::vector<uint8_t>& file, uint32_t blocksize = 200000) {
    if (!storefits(run().store, blocksize)) {
        EXPECT_TRUE(allocstore(run().store, blocksize));
    }
    memfile in(file);
    memsink out;
    outcome r;
    r.fail = failedtext(expandfile(run(), in.f, out.f, blocksize));
    r.out = out.text();
    return r;
}

TEST(expandfile, ninebytefilerestorestoabc) {
    const outcome r = expand({0xe0, 0x10, 0x1a, 0x45, 0x42, 0x21, 0x8d, 0x44, 0x00});
    EXPECT_EQ(r.fail, nullptr);
    EXPECT_EQ(r.out, "abc");
}

TEST(expandfile, blocksbacktobackinmidbyte) {
    const std::vector<std::string> texts = {"banana", "", "a", "hello, world\n", std::string(300, 'x') + "yz",
                                            randomcodes(2000, 256, 1)};
    bitwriter bw;
    std::string all;
    bool midbyte = false;
    for (const auto& t : texts) {
        putblock(bw, t);
        midbyte |= bw.nbits != 0;
        all += t;
    }
    ASSERT_TRUE(midbyte);
    const outcome r = expand(bw.finish());
    EXPECT_EQ(r.fail, nullptr);
    EXPECT_EQ(r.out, all);
    // Blocks holding only the end-of-text value restore to nothing.
    EXPECT_EQ(expand(makefile({"", "", ""})).out, "");
}

TEST(expandfile, runofsix) {
    // Six entries of 97 then the end-of-text value: run digits 2, 2, position 1, end.
    const std::vector<uint32_t> syms = storesymbols({97, 97, 97, 97, 97, 97, 256}, {97, 256});
    EXPECT_EQ(syms, (std::vector<uint32_t>{1, 1, 2, 3}));
    EXPECT_EQ(expand(makefile({"aaaaaa"})).out, "aaaaaa");
}

TEST(expandfile, blocksizelimit) {
    const std::string fits(999, 'q'), over = fits + "r";
    EXPECT_EQ(expand(makefile({fits}), 1000).out, fits);
    EXPECT_STREQ(expand(makefile({over}), 1000).fail, "blocksize too small");
    // A long run that does not fit fails as a whole.
    EXPECT_STREQ(expand(makefile({std::string(5000, 'q')}), 1000).fail, "blocksize too small");
}

TEST(expandfile, splitlayoutwritesthesamebytes) {
    const std::string text = randomcodes(5000, 7, 2) + "banana";
    const std::vector<uint8_t> file = makefile({text, "abc"});
    ASSERT_TRUE(allocstore(run().store, 17000000));
    ASSERT_TRUE(run().store.split);
    EXPECT_EQ(expand(file, 17000000).out, text + "abc");
    ASSERT_TRUE(allocstore(run().store, 200000));
    ASSERT_FALSE(run().store.split);
    EXPECT_EQ(expand(file).out, text + "abc");
}

TEST(store, wholealignedpagesholdeitherlayout) {
    // A store of a store page or more is whole store pages, aligned to one; a smaller one
    // is just its bytes. Either holds every entry and the slack: the last byte of each is
    // written (the sanitizers' build catches a store cut short).
    static blockstore s;
    for (uint32_t blocksize : {1000u, 200000u, 524267u, 524268u, 2097152u, 16777216u, 16777217u}) {
        ASSERT_TRUE(allocstore(s, blocksize)) << blocksize;
        const uint64_t pages = storepagebytes(blocksize);
        EXPECT_GE(pages, storebytes(blocksize)) << blocksize;
        if (storebytes(blocksize) < storepage) {
            EXPECT_EQ(pages, storebytes(blocksize)) << blocksize;
        } else {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s.words) % storepage, 0u) << blocksize;
            EXPECT_EQ(pages % storepage, 0u) << blocksize;
            EXPECT_LT(pages, storebytes(blocksize) + storepage) << blocksize;
        }
        EXPECT_EQ(s.split, blocksize > 16777216u) << blocksize;
        uint8_t* const all = reinterpret_cast<uint8_t*>(s.words);
        all[storebytes(blocksize) - 1] = 1;
        all[pages - 1] = 1;
        s.words[blocksize - 1] = 1;
        if (s.split) {
            EXPECT_EQ(s.bytes, all + 4 * uint64_t(blocksize));
            s.bytes[blocksize - 1] = 1;
        }
    }
    freestore(s);
}

// Tables that differ in which symbols get short codes, so that decoding a group with
// the wrong table goes astray.
std::vector<std::vector<uint32_t>> shuffledtables(int nsyms, int ntables) {
    std::vector<std::vector<uint32_t>> tables;
    std::mt19937 rng(7);
    for (int t = 0; t < ntables; ++t) {
        std::vector<uint32_t> lens = flatlengths(nsyms);
        std::shuffle(lens.begin(), lens.end() - 1, rng);
        tables.push_back(lens);
    }
    return tables;
}

TEST(expandfile, selectorsswitchtablespergroup) {
    const std::string text = randomcodes(600, 13, 3);
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    struct row { int ntables, groupcode; std::vector<int> groups; };
    const std::vector<row> rows = {
        {3, 0, {0, 2, 1, 1, 0, 2, 2, 2, 1, 0, 1, 2, 0, 0, 0, 1, 1, 1, 1, 1, 2, 0, 2, 1, 0, 1, 2, 0, 1, 2}},
        {3, 0, {0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
        {2, 1, {1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1}},
        {8, 2, {7, 3, 0, 5, 1, 6, 2, 4}},
        {5, 3, {4, 2, 0, 1}},
    };
    for (const row& r : rows) {
        const auto tables = shuffledtables(int(used.size()) + 2, r.ntables);
        bitwriter bw;
        putblockwith(bw, text, r.groupcode, r.groups, tables);
        const outcome o = expand(bw.finish());
        EXPECT_EQ(o.fail, nullptr) << r.ntables;
        EXPECT_EQ(o.out, text) << r.ntables << " tables, group code " << r.groupcode;
    }
}

TEST(expandfile, endoftext) {
    // No end-of-text value, and two of them.
    for (const std::vector<uint32_t>& storevalues :
         std::vector<std::vector<uint32_t>>{{97, 97, 98}, {256, 97, 98, 256}}) {
        bitwriter bw;
        putblock(bw, "first block");
        putstore(bw, storevalues);
        const outcome o = expand(bw.finish());
        EXPECT_STREQ(o.fail, "not exactly one end of text in block");
        EXPECT_EQ(o.out, "first block");  // nothing of the failed block
    }
}

TEST(expandfile, endoffile) {
    EXPECT_STREQ(expand({}).fail, "wrong first character");
    // A cut file fails once its last block needs a bit that is not there; nothing of
    // that block is written.
    const std::vector<uint8_t> whole = makefile({"hello there", randomcodes(3000, 40, 4)});
    for (size_t cut = 1; cut <= 6; ++cut) {
        std::vector<uint8_t> part(whole.begin(), whole.end() - long(cut));
        const outcome o = expand(part);
        EXPECT_STREQ(o.fail, "end of file too early ") << cut;
        EXPECT_EQ(o.out, "hello there") << cut;
    }
    // A usage table of no present value never ends its block: every symbol is a run digit.
    bitwriter bw;
    putheader(bw, 1, 0);
    putusage(bw, {});
    putlengths(bw, {1, 1});
    for (int i = 0; i < 40; ++i) bw.put(1, 1);
    EXPECT_STREQ(expand(bw.finish(), 1000).fail, "blocksize too small");
}

// Store sequences over alphabets on either side of every 64-value chunk of the byte
// list, with long and short runs and the end-of-text value at the front, the back, many
// times or not at all: both move-to-front lists store exactly the values the symbols
// say, with their ranks, and the same end-of-text entry; one entry fewer fails.
TEST(decodeblock, bothlistsstorewhatthesymbolssay) {
    static expander x;
    ASSERT_TRUE(allocstore(x.store, 100000));
    std::mt19937 rng(11);
    struct row { int nbytes; int eots; };
    const row rows[] = {{9, 1}, {40, 0}, {64, 1}, {63, 3}, {65, 1}, {128, 1}, {127, 2}, {129, 1},
                        {192, 1}, {193, 0}, {200, 5}, {255, 1}, {256, 1}, {256, 0}, {256, 40}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.nbytes << " byte values, " << r.eots << " ends of text");
        std::vector<uint32_t> used;
        for (int v = 0; v < r.nbytes; ++v) used.push_back(uint32_t(v * 255 / std::max(1, r.nbytes - 1)));
        if (r.eots) used.push_back(256);
        // Runs of a value drawn either from the most recent few or from all of them.
        std::vector<uint32_t> values;
        std::vector<uint32_t> recent = used;
        while (values.size() < 30000) {
            const uint32_t v = rng() % 3 ? used[rng() % (r.nbytes)] : recent[rng() % std::min<size_t>(4, recent.size())];
            const size_t run = rng() % 5 ? 1 : 1 + rng() % 300;
            values.insert(values.end(), run, v);
            recent.insert(recent.begin(), v);
        }
        for (int e = 0; e < r.eots; ++e) values[e == 0 ? 0 : e == 1 ? values.size() - 1 : rng() % values.size()] = 256;
        for (uint32_t v : used) values.push_back(v);  // every value present
        // Flat codes, and codes that say most positions lie below 64, for which the byte
        // list moves its first chunk alone where it can.
        const int nsyms = int(used.size()) + 2;
        std::vector<double> weights(size_t(nsyms), 1.0);
        for (int s = 0; s <= 64 && s < nsyms; ++s) weights[size_t(s)] = 16.0;
        weights.back() = 0.5;
        for (const bool nearcodes : {false, true}) {
        const std::vector<uint32_t> lens = nearcodes ? weightedlengths(weights) : flatlengths(nsyms);
        ASSERT_EQ(lens.back(), *std::max_element(lens.begin(), lens.end()));
        bitwriter bw;
        putheader(bw, 1, 0);
        putusage(bw, used);
        putlengths(bw, lens);
        for (uint32_t s : storesymbols(values, used)) putsymbol(bw, lens, s);
        const std::vector<uint8_t> file = bw.finish();
        // Short runs are stored eight entries at a time where the block has room: also
        // decoded into a block of exactly its size.
        for (const uint32_t blocksize : {100000u, uint32_t(values.size())})
        for (const bool words : {true, false}) {
            if (!words && !hasvectorlist()) continue;
            SCOPED_TRACE(testing::Message() << (words ? "16-bit list" : "byte list") << ", block size " << blocksize
                                            << (nearcodes ? ", near codes" : ", flat codes"));
            startmemreader(x.reader, file.data(), file.size());
            for (uint32_t& c : x.charcount) c = 0;
            ASSERT_EQ(readprologue(x), ok);
            // The share of symbols that are positions of 64 or more, by their code lengths.
            double far = 0;
            for (int s = 65; s < nsyms - 1; ++s) far += std::ldexp(1.0, -int(lens[size_t(s)]));
            EXPECT_NEAR(x.block.farshare / double(vuskformat::codespace), far, 1e-6);
            if (nearcodes) {
                EXPECT_LT(far, 0.25);
            }
            uint32_t entries = 0, eotrow = 0;
            ASSERT_EQ(decodeblock(x, blocksize, &entries, &eotrow, words), ok);
            ASSERT_EQ(entries, values.size());
            uint32_t rank[vuskformat::ncounters] = {}, lasteot = 0;
            size_t wrong = 0;
            for (uint32_t e = 0; e < entries; ++e) {
                const uint32_t w = x.store.words[e];
                wrong += packedbyte(w) != uint8_t(values[e]) || packedlink(w) != rank[values[e]]++;
                if (values[e] == 256) lasteot = e;
            }
            EXPECT_EQ(wrong, 0u);
            if (r.eots) {
                EXPECT_EQ(eotrow, lasteot);
            }
            EXPECT_EQ(std::vector<uint32_t>(x.charcount, x.charcount + vuskformat::ncounters),
                      std::vector<uint32_t>(rank, rank + vuskformat::ncounters));
            startmemreader(x.reader, file.data(), file.size());
            ASSERT_EQ(readprologue(x), ok);
            EXPECT_STREQ(failedtext(decodeblock(x, uint32_t(values.size()) - 1, &entries, &eotrow)), "blocksize too small");
        }
        }
    }
    freestore(x.store);
}

TEST(writeblock, walksthestoreinbothlayouts) {
    struct row { std::vector<uint32_t> values; std::string text; };
    const row rows[] = {
        {{97, 98, 99, 256}, "abc"},
        {{98, 110, 110, 256, 97, 97, 97}, "banana"},
    };
    static expander x;
    for (uint32_t blocksize : {1000u, 17000000u}) {
        ASSERT_TRUE(allocstore(x.store, blocksize));
        blockstore& s = x.store;
        for (const row& r : rows) {
            memset(x.charcount, 0, sizeof x.charcount);
            for (size_t e = 0; e < r.values.size(); ++e) {
                const uint32_t v = r.values[e];
                if (s.split) s.words[e] = x.charcount[v], s.bytes[e] = uint8_t(v);
                else s.words[e] = (v & 0xFF) << 24 | x.charcount[v];
                ++x.charcount[v];
            }
            memsink out;
            startout(x.out, out.f);
            const uint32_t eotrow = uint32_t(std::find(r.values.begin(), r.values.end(), 256u) - r.values.begin());
            EXPECT_EQ(writeblock(x, uint32_t(r.values.size()), eotrow), ok);
            flushout(x.out);
            EXPECT_EQ(out.text(), r.text);
        }
    }
    freestore(x.store);
}

}  // namespace
