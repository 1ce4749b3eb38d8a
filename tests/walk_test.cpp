// The inverse transform in both layouts: well-formed blocks of every size around the
// smallest one walked in segments and across output windows, and malformed stores whose
// walk from row 0 does not pass every row once, which fail with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "blockwriter.h"
#include "expander.h"
#include "memfile.h"
#include "pool.h"
#include "texts.h"

// A walk shared out whose text cannot be had runs alone (only the request of the text's
// size is refused: the output streams and the threads started take others).
#include "refusecalloc.h"

namespace {

using namespace lorv;

// The expander whose walk the tests run.
expander x;

// The walk as the format defines it: starting rows from the counts, then from row 0
// entries - 1 steps of (write value, go to its starting row plus the rank). *cycle
// tells whether the chain met the end-of-text row first at its last step.
std::string plainwalk(const std::vector<uint32_t>& values, bool* cycle) {
    std::vector<uint32_t> rank(values.size()), count(257, 0);
    for (size_t e = 0; e < values.size(); ++e) rank[e] = count[values[e]]++;
    std::vector<uint32_t> first(256);
    uint32_t start = 1;
    for (int v = 0; v < 256; ++v) first[v] = start, start += count[v];
    std::string out;
    uint32_t row = 0;
    bool early = false;
    for (size_t i = 1; i < values.size(); ++i) {
        early = early || values[row] == 256;
        const uint32_t v = values[row] & 0xFF;
        out += char(v);
        row = first[v] + rank[row];
    }
    *cycle = !early && values[row] == 256;
    return out;
}

struct walked {
    const char* fail;
    std::string text;  // what reached the output after the earlier block's bytes
};

// Fills the store as the block decoder does and walks it, with bytes of an earlier
// block still in the output window: as the restorer walks it (threads 0), or shared out
// on threads threads; without write, only checked.
walked walk(const std::vector<uint32_t>& values, int threads = 0, bool write = true,
            vuskpool::pool* helpers = nullptr) {
    blockstore& store = x.store;
    uint32_t* const charcount = x.charcount;
    memset(charcount, 0, sizeof x.charcount);
    uint32_t eotrow = 0;
    for (size_t e = 0; e < values.size(); ++e) {
        const uint32_t v = values[e];
        if (v == 256) eotrow = uint32_t(e);
        if (store.split) store.words[e] = charcount[v], store.bytes[e] = uint8_t(v);
        else store.words[e] = (v & 0xFF) << 24 | charcount[v];
        ++charcount[v];
    }
    memsink out;
    byteout& bo = x.out;
    const std::string earlier = "earlier";
    startout(bo, out.f);
    bo.n = uint32_t(earlier.size());
    memcpy(bo.buf, earlier.data(), earlier.size());
    const uint32_t entries = uint32_t(values.size());
    const char* fail = failedtext(threads > 0 ? walkblockshared(x, entries, eotrow, threads, write, helpers)
                                  : write     ? writeblock(x, entries, eotrow)
                                              : checkblock(x, entries, eotrow));
    flushout(bo);
    const std::string all = out.text();
    EXPECT_EQ(all.substr(0, earlier.size()), earlier);
    return {fail, all.substr(std::min(all.size(), earlier.size()))};
}

// The walk of one store against the model: the text when the rows form one cycle,
// else the failure with nothing of the block written.
void expectmodel(const std::vector<uint32_t>& values, const std::string& what, int threads = 0, bool write = true,
                 vuskpool::pool* helpers = nullptr) {
    bool cycle;
    const std::string expect = plainwalk(values, &cycle);
    const walked w = walk(values, threads, write, helpers);
    const std::string where = what + " on " + std::to_string(threads) + " threads";
    if (cycle) {
        EXPECT_EQ(w.fail, nullptr) << where;
        EXPECT_EQ(w.text, write ? expect : "") << where;
    } else {
        EXPECT_STREQ(w.fail, "block transform wrong") << where;
        EXPECT_EQ(w.text, "") << where;
    }
}

class walklayouts : public testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { ASSERT_TRUE(allocstore(x.store, GetParam())); }
    static void TearDownTestSuite() {
        freestore(x.store);
        free(x.text.data);
        x.text = {};
    }
};

TEST_P(walklayouts, wellformedblocksofmanysizes) {
    // Around the smallest block walked in segments (2049 entries: two marks), segment
    // ends on the end-of-text row's neighbours, and texts longer than one output window
    // (2^17 bytes) so that segments are cut at window ends.
    const size_t window = sizeof(byteout::buf);
    const size_t sizes[] = {2047, 2048, 2049, 3000, 10000, window - 1, window, window + 1, 2 * window + 12345};
    unsigned seed = 1;
    for (size_t n : sizes) {
        const std::string text = randomcodes(n, seed % 2 ? 4 : 200, seed);
        ++seed;
        const walked w = walk(blocksort(text));
        EXPECT_EQ(w.fail, nullptr) << n;
        EXPECT_EQ(w.text, text) << n;
    }
    // Long runs: the walk meets the same value for long stretches.
    const std::string runs = std::string(40000, 'a') + randomcodes(5000, 3, 9) + std::string(30000, 'b');
    EXPECT_EQ(walk(blocksort(runs)).text, runs);
    // The empty text: only the end-of-text value, which writes nothing.
    const walked empty = walk({256});
    EXPECT_EQ(empty.fail, nullptr);
    EXPECT_EQ(empty.text, "");
}

TEST_P(walklayouts, endoftextateveryrowofsmallblocks) {
    // Moved to each row in turn, the end-of-text value makes a store that is either the
    // transform of some text or not; the plain walk and the segments (from 2049 entries
    // on) must tell the two apart exactly as the model does.
    for (size_t n : {1u, 2u, 5u, 40u, 2047u, 2048u}) {
        const std::vector<uint32_t> good = blocksort(randomcodes(n, n < 40 ? 2 : 3, unsigned(n)));
        const size_t eot = size_t(std::find(good.begin(), good.end(), 256u) - good.begin());
        for (size_t to = 0; to < good.size(); ++to) {
            std::vector<uint32_t> v = good;
            std::swap(v[eot], v[to]);
            expectmodel(v, std::to_string(n) + " at " + std::to_string(to));
        }
    }
}

// Stores that two entries swapped, the end-of-text value moved or random values make
// malformed (a change may happen to give the transform of another text).
std::vector<std::vector<uint32_t>> spoilt(const std::vector<uint32_t>& good, std::mt19937& rng) {
    std::vector<std::vector<uint32_t>> bad;
    for (int k = 0; k < 3; ++k) {
        std::vector<uint32_t> v = good;
        size_t a, b;
        do a = rng() % v.size(), b = rng() % v.size();
        while (v[a] == v[b] || v[a] == 256 || v[b] == 256);
        std::swap(v[a], v[b]);
        bad.push_back(v);
    }
    for (size_t to : {size_t(0), size_t(1), good.size() - 1}) {
        std::vector<uint32_t> v = good;
        const size_t eot = size_t(std::find(v.begin(), v.end(), 256u) - v.begin());
        std::swap(v[eot], v[to]);
        bad.push_back(v);
    }
    std::vector<uint32_t> v(good.size());
    for (auto& e : v) e = rng() % 5;
    v[rng() % v.size()] = 256;
    bad.push_back(v);
    return bad;
}

TEST_P(walklayouts, malformedstoresfail) {
    std::mt19937 rng(11);
    for (size_t n : {1500u, 3000u, 50000u, 300000u}) {
        const std::vector<uint32_t> good = blocksort(randomcodes(n, 30, unsigned(n)));
        const std::vector<std::vector<uint32_t>> bad = spoilt(good, rng);
        // A change can happen to give the transform of another text; most do not.
        int broken = 0;
        for (const auto& b : bad) {
            bool cycle;
            plainwalk(b, &cycle);
            broken += !cycle;
            expectmodel(b, std::to_string(n));
        }
        EXPECT_GE(broken, 4) << n;
    }
}

TEST_P(walklayouts, sharedwalkmatchesthemodel) {
    // The walk shared out on threads writes what the model writes, or fails as it does
    // with nothing written, written or only checked: blocks from the smallest walked in
    // segments to several output windows, with few values (long runs of one value) and
    // many, intact and spoilt. Seven threads on 2049 entries have more threads than a
    // phase has claims.
    const size_t window = sizeof(byteout::buf);
    std::mt19937 rng(3);
    unsigned seed = 20;
    for (size_t n : {size_t(2048), size_t(2049), size_t(3000), 2 * window + 12345, size_t(300000)}) {
        for (int alphabet : {2, 200}) {
            const std::vector<uint32_t> good = blocksort(randomcodes(n, alphabet, ++seed));
            std::vector<std::vector<uint32_t>> cases = spoilt(good, rng);
            cases.insert(cases.begin(), good);
            for (const auto& v : cases)
                for (int threads : {2, 3, 7})
                    for (bool write : {true, false})
                        expectmodel(v, std::to_string(n) + " of " + std::to_string(alphabet), threads, write);
        }
    }
}

// A pool whose workers are first kept busy, each for a pause of its own, so that the
// walk's jobs start late, at different phases, or are run by the walk's own thread.
struct busypool {
    vuskpool::pool pool;
    vuskpool::group busy;
    int pauses[3] = {50, 100, 150};
    static void pause(void* user) { std::this_thread::sleep_for(std::chrono::microseconds(*static_cast<int*>(user))); }
    void keepbusy() {
        for (int& p : pauses) vuskpool::submit(&pool, &busy, pause, &p);
    }
    busypool() { vuskpool::setthreads(&pool, 3); }
    ~busypool() { vuskpool::wait(&pool, &busy); }
};

TEST_P(walklayouts, helpersthatjoinlategivethesametext) {
    // The walk's helpers as jobs on a pool whose workers are busy when it starts, alone
    // or beside threads given it: the model's text, or its failure with nothing written.
    busypool pool;
    std::mt19937 rng(5);
    for (size_t n : {size_t(3000), size_t(300000)}) {
        const std::vector<uint32_t> good = blocksort(randomcodes(n, 100, unsigned(n)));
        std::vector<std::vector<uint32_t>> cases = spoilt(good, rng);
        cases.insert(cases.begin(), good);
        for (const auto& v : cases)
            for (int threads : {1, 2})
                for (bool write : {true, false}) {
                    pool.keepbusy();
                    expectmodel(v, std::to_string(n) + " with helpers", threads, write, &pool.pool);
                }
    }
    EXPECT_GT(vuskpool::threadcount(&pool.pool), 0);
}

TEST_P(walklayouts, sharedwalkwithoutitstextrunsalone) {
    // With no memory for the block's text, the walk runs on the caller's thread as the
    // restorer's does: the same text, the same failure.
    if (!canrefusecalloc) GTEST_SKIP() << "calloc cannot be refused under ThreadSanitizer";
    std::mt19937 rng(9);
    const std::vector<uint32_t> good = blocksort(randomcodes(50000, 50, 9));
    std::vector<std::vector<uint32_t>> cases = spoilt(good, rng);
    cases.insert(cases.begin(), good);
    free(x.text.data);
    x.text = {};
    refusefrom = refuseto = good.size() - 1;
    for (const auto& v : cases) expectmodel(v, "no memory for the text", 3);
    refusefrom = SIZE_MAX, refuseto = 0;
    EXPECT_EQ(x.text.data, nullptr);
}

TEST_P(walklayouts, largeblockskeptinpart) {
    // A block whose bytes outgrow the first pass's kept area, so that copied and walked
    // segments alternate in the second pass, and one too large to keep any, of over 4200
    // segments, more than the walk once had marks for, whose lanes pass the halves of the
    // output window again and again. Each also with two entries swapped, which must fail
    // with nothing written.
    for (size_t n : {1010000u, 4300000u}) {
        if (!storefits(x.store, uint32_t(n + 1))) {
            ASSERT_TRUE(allocstore(x.store, std::max(GetParam(), uint32_t(n + 1))));
        }
        const std::string text = randomcodes(n, 200, unsigned(n));
        const std::vector<uint32_t> good = blocksort(text);
        const walked w = walk(good);
        EXPECT_EQ(w.fail, nullptr) << n;
        EXPECT_TRUE(w.text == text) << "the text differs at " << n;
        // And shared out on threads, as a large block of the restore on threads is.
        const walked shared = walk(good, 4);
        EXPECT_EQ(shared.fail, nullptr) << n;
        EXPECT_TRUE(shared.text == text) << "the shared walk's text differs at " << n;
        std::vector<uint32_t> bad = good;
        std::swap(bad[n / 3], *std::find_if(bad.begin() + n / 2, bad.end(), [&](uint32_t v) { return v != bad[n / 3] && v != 256; }));
        bool cycle;
        plainwalk(bad, &cycle);
        EXPECT_FALSE(cycle);
        for (int threads : {0, 4}) {
            const walked f = walk(bad, threads);
            EXPECT_STREQ(f.fail, "block transform wrong") << n << " on " << threads;
            EXPECT_EQ(f.text, "") << n << " on " << threads;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(packedandsplit, walklayouts, testing::Values(1000000u, 17000000u),
                         [](const testing::TestParamInfo<uint32_t>& p) { return p.param > 16777216 ? "split" : "packed"; });

}  // namespace
