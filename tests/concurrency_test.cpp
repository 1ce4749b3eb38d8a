// Two restores and two compressions at once, on four threads of one process, each
// through contexts of its own: each gives what it gives alone. Built also under
// ThreadSanitizer (scripts/test.sh), which reports any state the contexts share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vusk.h"

namespace {

// Makes repeatable texts, compresses them on one thread for reference, and then starts threads
// that restore, test or compress the same data together. Each thread creates its own contexts and
// writes only its own result variables; the texts and compressed files are shared but only read.
// Results are compared after all joins, so the tests themselves need no lock. A failed call mostly
// turns into a marker string, which then differs from the expected text.
std::string text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const char* words[] = {"block ", "sorting ", "tables ", "runs ", "front ", "moves "};
        s += rng() % 5 ? words[rng() % 6] : std::string(1 + rng() % 40, char('a' + rng() % 26));
    }
    s.resize(n);
    return s;
}

std::string compress(const std::string& in, uint32_t blocksize, int threads) {
    std::string out(vusk_compress_bound(in.size()), '\0');
    size_t len = out.size();
    if (vusk_compress(out.data(), &len, in.data(), in.size(), blocksize, threads) != VUSK_OK) return "failed";
    out.resize(len);
    return out;
}

// A file restored through restorer r from memory: its bytes, or "failed".
std::string restorewith(vusk_restorer* r, const std::string& file) {
    FILE* in = fmemopen(const_cast<char*>(file.data()), file.size(), "rb");
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    const int result = vusk_restore_file(r, in, out);
    fclose(in);
    fclose(out);
    const std::string restored = result == VUSK_OK ? std::string(buf, len) : "failed";
    free(buf);
    return restored;
}

// Restores a file twice through one restorer's context, as a run restores two files.
std::string restoretwice(const std::string& file, uint32_t blocksize) {
    vusk_restorer* r = vusk_restorer_create();
    if (r == nullptr || vusk_restorer_set_blocksize(r, blocksize) != VUSK_OK) return "no restorer";
    std::string all;
    for (int k = 0; k < 2; ++k) all += restorewith(r, file);
    vusk_restorer_free(r);
    return all;
}

TEST(concurrency, tworestoresandtwocompressionsatonce) {
    const std::string a = text(700000, 1), b = text(500000, 2);
    const std::string za = compress(a, 0, 1), zb = compress(b, 100000, 1);
    // Stops here if a reference could not be made; otherwise the threads would be compared with a
    // marker string.
    ASSERT_NE(za, "failed");
    ASSERT_NE(zb, "failed");
    std::string ra, rb, ca, cb;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { ra = restoretwice(za, 200000); });
    threads.emplace_back([&] { rb = restoretwice(zb, 100000); });
    threads.emplace_back([&] { ca = compress(a, 0, 2); });
    threads.emplace_back([&] { cb = compress(b, 100000, 2); });
    for (auto& t : threads) t.join();
    // Two restores are joined in one string, hence a + a. Comparing inside EXPECT_TRUE keeps a
    // mismatch from printing over a million bytes.
    EXPECT_TRUE(ra == a + a);
    EXPECT_TRUE(rb == b + b);
    EXPECT_TRUE(ca == za);
    EXPECT_TRUE(cb == zb);
}

// Two restores of any block size (each growing its store and keeping its block's bytes),
// a test and a compression from a reader with progress, at once.
struct chunks {
    const std::string* text;
    size_t at;
    uint64_t calls;
};
ptrdiff_t readchunk(void* user, void* buf, size_t n) {
    chunks& c = *static_cast<chunks*>(user);
    // At the end the remaining length is 0, so k is 0 and the reader reports the end without a
    // separate test.
    const size_t k = std::min({n, c.text->size() - c.at, size_t(7777)});
    memcpy(buf, c.text->data() + c.at, k);
    c.at += k;
    return ptrdiff_t(k);
}
void countcall(void* user, uint64_t, uint64_t) { ++static_cast<chunks*>(user)->calls; }

TEST(concurrency, anysizerestoresatestandareaderatonce) {
    const std::string a = text(900000, 3), b = text(600000, 4);
    // a makes three blocks of at most 449999 bytes, the last of 2 bytes, while b fits in a single
    // block.
    const std::string za = compress(a, 450000, 1), zb = compress(b, 700000, 1);
    std::string ra, rb, cz;
    int tested = 1;
    uint64_t testedbytes = 0;
    chunks feed{&b, 0, 0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { ra = restoretwice(za, VUSK_BLOCKSIZE_ANY); });
    threads.emplace_back([&] { rb = restoretwice(zb, VUSK_BLOCKSIZE_ANY); });
    threads.emplace_back([&] {
        vusk_restorer* r = vusk_restorer_create();
        vusk_restorer_set_blocksize(r, VUSK_BLOCKSIZE_ANY);
        FILE* in = fmemopen(const_cast<char*>(za.data()), za.size(), "rb");
        tested = vusk_test_file(r, in, &testedbytes);
        fclose(in);
        vusk_restorer_free(r);
    });
    threads.emplace_back([&] {
        vusk_compressor* c = vusk_compressor_create();
        vusk_compressor_set_blocksize(c, 700000);
        vusk_compressor_set_threads(c, 2);
        vusk_compressor_set_progress(c, countcall, &feed);
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        const int rc = vusk_compress_reader(c, readchunk, &feed, out, nullptr, nullptr);
        fclose(out);
        cz = rc == VUSK_OK ? std::string(buf, len) : "failed";
        free(buf);
        vusk_compressor_free(c);
    });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ra == a + a);
    EXPECT_TRUE(rb == b + b);
    EXPECT_EQ(tested, VUSK_OK);
    // The count is of restored bytes, not of the compressed file's.
    EXPECT_EQ(testedbytes, a.size());
    EXPECT_TRUE(cz == zb);
    // b is one block at 700000, so progress is reported once, however many pieces the reader
    // handed out.
    EXPECT_EQ(feed.calls, 1u);
}

// Blocks large enough for their walks to be shared out among threads (the first block's
// among threads started for it, the later ones' with the workers that wait), restored
// from memory and from a file and tested on threads, two at once.
TEST(concurrency, largeblockswalkedonthreads) {
    const std::string a = text(5000000, 5);
    const std::string za = compress(a, 2200000, 4);
    ASSERT_NE(za, "failed");
    std::string fromfile;
    std::vector<char> frommemory(a.size());
    int memrc = 1, testrc = 1;
    uint64_t tested = 0;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        size_t len = frommemory.size();
        memrc = vusk_restore_threads(frommemory.data(), &len, za.data(), za.size(), VUSK_BLOCKSIZE_ANY, 4);
    });
    threads.emplace_back([&] {
        vusk_restorer* r = vusk_restorer_create();
        vusk_restorer_set_blocksize(r, VUSK_BLOCKSIZE_ANY);
        vusk_restorer_set_threads(r, 5);
        fromfile = restorewith(r, za);
        FILE* in = fmemopen(const_cast<char*>(za.data()), za.size(), "rb");
        testrc = vusk_test_file(r, in, &tested);
        fclose(in);
        vusk_restorer_free(r);
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(memrc, VUSK_OK);
    EXPECT_TRUE(std::string(frommemory.begin(), frommemory.end()) == a);
    EXPECT_TRUE(fromfile == a);
    EXPECT_EQ(testrc, VUSK_OK);
    EXPECT_EQ(tested, a.size());
}

}  // namespace
