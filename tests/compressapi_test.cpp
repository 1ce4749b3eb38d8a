// The compression calls of vusk.h against the vusk program: the same bytes and block
// lines at every block size, coding and thread count; the bound on compressed sizes;
// two compressions at once in one process; each failure the compressor can report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "texts.h"
#include "vusk.h"

namespace {

// Compresses the same text by different routes and compares the results with each other rather
// than with stored bytes. The command-line program sets the expected output first; later tests use
// the buffer call on one thread as the reference for several threads, reused contexts and reader
// callbacks. A context is created, given its settings, run once or more and then freed, and files
// are closed before their contents are read back. The tests share a temporary directory fixture,
// where the names in and out are overwritten from case to case. The error tests check the returned
// code and what happens to lengths and files.
const std::string vuskbin = VUSKBIN;

// Words, random bytes and runs, so that blocks code in every way.
std::string mixed(size_t n, uint32_t seed) {
    return runs(n, seed, 'a', 3, 200, words(n / 2, seed) + randombytes(n / 4, seed + 1));
}

// The bound of n bytes for a block size and coding, from a context set to them.
size_t boundfor(size_t n, uint32_t blocksize, int mode = -1) {
    vusk_compressor* c = vusk_compressor_create();
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(vusk_compressor_set_blocksize(c, blocksize), VUSK_OK);
    EXPECT_EQ(vusk_compressor_set_mode(c, mode), VUSK_OK);
    const size_t b = vusk_compressor_bound(c, n);
    vusk_compressor_free(c);
    return b;
}

std::string compressed(const std::string& text, uint32_t blocksize, int threads) {
    std::string out(boundfor(text.size(), blocksize), '\0');
    size_t len = out.size();
    EXPECT_EQ(vusk_compress(out.data(), &len, text.data(), text.size(), blocksize, threads), VUSK_OK);
    out.resize(len);
    return out;
}

// The newline is added here because the reported line comes without one, while the program's
// standard error, with which the collected text is compared, has one after each line.
void collect(void* user, const char* line) { *static_cast<std::string*>(user) += std::string(line) + "\n"; }

// Through a context from one file descriptor to another, with the block lines.
std::string viacontext(const std::string& dir, const std::string& text, uint32_t blocksize, int mode, int threads,
                       std::string* lines) {
    writefile(dir + "/in", text);
    const int in = open((dir + "/in").c_str(), O_RDONLY);
    // O_TRUNC matters because the same path serves one case after another: without it a shorter
    // result would keep the tail of the longer one before it.
    const int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    vusk_compressor* c = vusk_compressor_create();
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(vusk_compressor_set_blocksize(c, blocksize), VUSK_OK);
    EXPECT_EQ(vusk_compressor_set_mode(c, mode), VUSK_OK);
    EXPECT_EQ(vusk_compressor_set_threads(c, threads), VUSK_OK);
    EXPECT_EQ(vusk_compressor_set_block_report(c, collect, lines), VUSK_OK);
    uint64_t nin = 0, nout = 0;
    EXPECT_EQ(vusk_compress_fd(c, in, out, &nin, &nout), VUSK_OK);
    vusk_compressor_free(c);
    close(in);
    close(out);
    const std::string bytes = readfile(dir + "/out");
    // The counts are checked against the text and the file itself, so a context that writes the
    // right bytes but reports wrong totals still fails.
    EXPECT_EQ(nin, text.size());
    EXPECT_EQ(nout, bytes.size());
    return bytes;
}

// The program's output for the same switches, on standard output, and its block lines.
std::string viaprogram(const std::string& dir, const std::string& text, const std::vector<std::string>& switches,
                       std::string* lines) {
    writefile(dir + "/in", text);
    std::vector<std::string> args = switches;
    // The input is named relative to dir, which is passed on as the directory to run in. All of
    // standard error is then taken as block lines, so any other message there would break the
    // comparison.
    args.insert(args.end(), {"-c", "-s2", "in"});
    const runresult r = runprogram(vuskbin, args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    *lines = r.err;
    return r.out;
}

class CompressApi : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so files left by one test are not seen by
    // the next.
    void SetUp() override { dir = maketempdir(); }
    void TearDown() override { removetree(dir); }
    std::string dir;
};

TEST_F(CompressApi, SameBytesAndBlockLinesAsTheProgram) {
    struct setting {
        uint32_t blocksize;
        int mode, threads;
        std::vector<std::string> switches;
    };
    // Each row gives one setting twice, as values for the context and as switches: 2000, 0 and 4
    // correspond to -K2, -m0 and -T4. In the first row 0 and -1 choose the defaults, so it has no
    // switches.
    const setting table[] = {{0, -1, 1, {}},
                             {1000, -1, 1, {"-K1"}},
                             {1000, 721, 3, {"-K1", "-m721", "-T3"}},
                             {2000, 0, 4, {"-K2", "-m0", "-T4"}},
                             {2000, 739, 2, {"-K2", "-m739", "-T2"}},
                             {9000, 312, 1, {"-K9", "-m312", "-T1"}},
                             {VUSK_BLOCKSIZE_DEFAULT, 100, 8, {"-m100", "-T8"}},
                             {1000000, -1, 2, {"-M1", "-T2"}}};
    // A block takes one byte less than the block size, so at 1000 the 25000 bytes make 26 blocks
    // and the 450000 make 451, while at 1000000 either text fits in one.
    const std::string texts[] = {"", "a", mixed(25000, 3), mixed(450000, 4)};
    for (const std::string& text : texts) {
        for (const setting& s : table) {
            std::string programlines, contextlines;
            const std::string expect = viaprogram(dir, text, s.switches, &programlines);
            const std::string got = viacontext(dir, text, s.blocksize, s.mode, s.threads, &contextlines);
            ASSERT_EQ(got, expect) << text.size() << " bytes, blocksize " << s.blocksize << " mode " << s.mode;
            EXPECT_EQ(contextlines, programlines);
            // Only the rows that leave the coding to the compressor can be repeated through the
            // buffer call, which cannot be given a mode.
            if (s.mode == -1) {
                EXPECT_EQ(compressed(text, s.blocksize, s.threads), expect);
            }
        }
    }
}

TEST_F(CompressApi, SameBytesForEveryThreadCountAndFromAReusedContext) {
    const std::string text = mixed(120000, 9);
    const std::string one = compressed(text, 3000, 1);
    // At block size 3000 the text makes 41 blocks (40 of 2999 bytes and one of 40), so even 32
    // threads have fewer workers than blocks. A count of 0 is accepted too and must give the same
    // bytes.
    for (int threads : {0, 2, 4, 7, 32}) EXPECT_EQ(compressed(text, 3000, threads), one) << threads;
    // A context keeps its buffers between files and between block sizes: nothing else.
    vusk_compressor* c = vusk_compressor_create();
    ASSERT_NE(c, nullptr);
    // The second round matters for the first setting: in round one it meets a new context, in
    // round two one last used at 7000. The block size thus both grows and shrinks on used buffers.
    for (int round = 0; round < 2; ++round)
        for (const auto& [blocksize, threads] : {std::pair{3000u, 1}, {7000u, 3}, {3000u, 4}, {7000u, 1}}) {
            ASSERT_EQ(vusk_compressor_set_blocksize(c, blocksize), VUSK_OK);
            ASSERT_EQ(vusk_compressor_set_threads(c, threads), VUSK_OK);
            writefile(dir + "/in", text);
            FILE* in = fopen((dir + "/in").c_str(), "rb");
            FILE* out = fopen((dir + "/out").c_str(), "wb");
            ASSERT_EQ(vusk_compress_file(c, in, out, nullptr, nullptr), VUSK_OK);
            fclose(in);
            // Closing flushes the stream; reading the file back before this could miss the end of
            // the output.
            fclose(out);
            EXPECT_EQ(readfile(dir + "/out"), compressed(text, blocksize, 1)) << blocksize << " " << threads;
        }
    vusk_compressor_free(c);
}

// The bound holds for data that does not compress, at the smallest block sizes, in every
// coding; an output buffer of the exact size suffices and one byte less does not.
TEST_F(CompressApi, BoundHoldsAtEveryModeAndBlockSize) {
    std::vector<int> modes = {-1};
    for (int m = 0; m <= 739; ++m)
        if (m / 10 % 10 <= 3) modes.push_back(m);
    const std::string inputs[] = {"", "x", randombytes(2, 1), randombytes(40, 2), randombytes(300, 2), randombytes(5000, 3),
                                  std::string(4000, '\0'), mixed(6000, 5)};
    vusk_compressor* c = vusk_compressor_create();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(vusk_compressor_set_threads(c, 1), VUSK_OK);
    for (const std::string& text : inputs) {
        for (uint32_t blocksize : {2u, 3u, 4u, 16u, 30u, 1000u, 0u}) {
            // Blocks of a few bytes cost the most per byte, and take long: 500 bytes of them.
            const std::string t = blocksize < 30 && blocksize > 0 ? text.substr(0, 500) : text;
            writefile(dir + "/in", t);
            // Every mode on the small inputs, a spread of them on the large ones.
            const bool large = t.size() > 40;
            for (size_t k = 0; k < modes.size(); k += large ? 37 : 1) {
                ASSERT_EQ(vusk_compressor_set_blocksize(c, blocksize), VUSK_OK);
                ASSERT_EQ(vusk_compressor_set_mode(c, modes[k]), VUSK_OK);
                const int in = open((dir + "/in").c_str(), O_RDONLY);
                const int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                uint64_t nout = 0;
                ASSERT_EQ(vusk_compress_fd(c, in, out, nullptr, &nout), VUSK_OK);
                close(in);
                close(out);
                ASSERT_LE(nout, vusk_compressor_bound(c, t.size()))
                    << t.size() << " bytes, blocksize " << blocksize << " mode " << modes[k];
                if (blocksize == 0 && modes[k] == -1) {
                    ASSERT_LE(nout, vusk_compress_bound(t.size()));
                }
            }
        }
        // The buffer call at the smallest block size: exactly the room it needs.
        const std::string exact = compressed(text, 2, 1);
        ASSERT_LE(exact.size(), boundfor(text.size(), 2));
        std::string out(exact.size(), '\0');
        size_t len = out.size();
        EXPECT_EQ(vusk_compress(out.data(), &len, text.data(), text.size(), 2, 1), VUSK_OK);
        EXPECT_EQ(out, exact);
        len = exact.size() - 1;
        EXPECT_EQ(vusk_compress(out.data(), &len, text.data(), text.size(), 2, 3), VUSK_E_DST_TOO_SMALL);
        EXPECT_EQ(len, exact.size() - 1);
        EXPECT_EQ(out.compare(0, len, exact, 0, len), 0) << "what fits is the start of the output";
    }
    vusk_compressor_free(c);
    // Saturated where the bound cannot be represented, and growing with n.
    EXPECT_EQ(vusk_compress_bound(SIZE_MAX), SIZE_MAX);
    EXPECT_LT(vusk_compress_bound(1000), vusk_compress_bound(1001));
}

// The default bound is what the header promises (at most n + n / 280 + 240, so within 1%
// and a constant, seals included), and that of a context left at its defaults or set to 0; smaller
// blocks and fixed codings of several tables take more.
TEST_F(CompressApi, BoundAtTheDefaultsIsWithinTheStatedMargin) {
    vusk_compressor* c = vusk_compressor_create();
    ASSERT_NE(c, nullptr);
    for (const size_t n : {size_t(0), size_t(1), size_t(15), size_t(199999), size_t(200000), size_t(1) << 20,
                           size_t(123456789), size_t(1) << 40}) {
        const size_t b = vusk_compress_bound(n);
        EXPECT_GE(b, n) << n;
        EXPECT_LE(b, n + n / 280 + 240) << n;
        EXPECT_EQ(vusk_compressor_bound(c, n), b) << n;
        EXPECT_EQ(boundfor(n, 0), b) << n;
        EXPECT_EQ(boundfor(n, VUSK_BLOCKSIZE_DEFAULT), b) << n;
        if (n >= 1000) {
            EXPECT_GT(boundfor(n, 1000), b) << n;
            EXPECT_GT(boundfor(n, 0, 739), b) << n;
        }
    }
    vusk_compressor_free(c);
    EXPECT_EQ(vusk_compressor_bound(nullptr, 100), 0u);
}

// At each class of block size, on incompressible and on highly compressible data: a
// buffer of exactly the bound takes the output (nothing written past it), which restores
// to the text; the default bound at a block size below the default is refused with
// VUSK_E_DST_TOO_SMALL, never overrun.
TEST_F(CompressApi, BufferOfTheBoundAtEveryBlockSize) {
    enum kind { random, same, prose };
    struct row {
        uint32_t blocksize;  // 0: the default, vusk_compress_bound
        kind data;
        size_t n;
        bool defaultroomfails;  // vusk_compress_bound's room is too small at this block size
    };
    const row rows[] = {
        {16, random, 3000, true},        {100, random, 20000, true},       {100, same, 20000, false},
        {1000, random, 100000, true},    {0, random, 700000, false},       {0, same, 700000, false},
        {0, prose, 700000, false},       {900000, random, 2000000, false}, {900000, same, 2000000, false},
        {4000000, random, 5000000, false}, {4000000, prose, 5000000, false},
    };
    const size_t guard = 64;
    for (const row& r : rows) {
        SCOPED_TRACE("blocksize " + std::to_string(r.blocksize) + " kind " + std::to_string(r.data));
        const std::string text = r.data == random ? randombytes(r.n, 11) : r.data == same ? std::string(r.n, 'q')
                                                                                          : words(r.n, 12);
        const size_t room = r.blocksize == 0 ? vusk_compress_bound(r.n) : boundfor(r.n, r.blocksize);
        std::string dst(room + guard, '\xA5');
        size_t len = room;
        ASSERT_EQ(vusk_compress(dst.data(), &len, text.data(), text.size(), r.blocksize, 0), VUSK_OK);
        ASSERT_LE(len, room);
        EXPECT_EQ(dst.substr(room), std::string(guard, '\xA5'));
        if (r.data == random) {
            EXPECT_GE(len, r.n) << "random bytes do not compress";
        }
        void* back = nullptr;
        size_t backlen = 0;
        EXPECT_EQ(vusk_restore_alloc(&back, &backlen, dst.data(), len, 0), VUSK_OK);
        EXPECT_TRUE(backlen == text.size() && std::memcmp(back, text.data(), backlen) == 0);
        vusk_free(back);

        const size_t defaultroom = vusk_compress_bound(r.n);
        std::string small(defaultroom + guard, '\xA5');
        size_t got = defaultroom;
        const int rc = vusk_compress(small.data(), &got, text.data(), text.size(), r.blocksize, 0);
        EXPECT_EQ(rc, r.defaultroomfails ? VUSK_E_DST_TOO_SMALL : VUSK_OK);
        EXPECT_LE(got, defaultroom);
        EXPECT_EQ(small.substr(defaultroom), std::string(guard, '\xA5'));
        EXPECT_EQ(small.substr(0, got), dst.substr(0, got)) << "what fits is the start of the output";
    }
}

// Two compressions on four threads each at once, each through contexts of its own.
TEST_F(CompressApi, TwoCompressionsAtOnce) {
    const std::string a = mixed(300000, 11), b = randombytes(250000, 12) + mixed(100000, 13);
    // The references are made on one thread before the two compressions start, so they cannot be
    // disturbed by them.
    const std::string expecta = compressed(a, 20000, 1), expectb = compressed(b, 30000, 1);
    // Each thread writes only its own array, and the arrays are read after both joins, so no lock
    // is needed.
    std::string gota[3], gotb[3];
    std::thread ta([&] {
        for (std::string& g : gota) g = compressed(a, 20000, 4);
    });
    std::thread tb([&] {
        for (std::string& g : gotb) g = compressed(b, 30000, 4);
    });
    ta.join();
    tb.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gota[i], expecta);
        EXPECT_EQ(gotb[i], expectb);
    }
}

TEST_F(CompressApi, BadArguments) {
    char room[64];
    size_t len = sizeof room;
    EXPECT_EQ(vusk_compress(room, nullptr, "ab", 2, 0, 1), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compress(nullptr, &len, "ab", 2, 0, 1), VUSK_E_BAD_ARGUMENT);
    struct call {
        size_t srclen;
        uint32_t blocksize;
        int threads;
        bool nullsrc;
    };
    // Each row has one thing wrong: a block size of 1, which would leave no room for text, one
    // above the maximum, a thread count below or above the range, and a null source with a length
    // of 2.
    for (const call& k : {call{2, 1, 1, false}, call{2, VUSK_BLOCKSIZE_MAX + 1u, 1, false}, call{2, 0, -1, false},
                          call{2, 0, VUSK_THREADS_MAX + 1, false}, call{2, 0, 1, true}}) {
        // The length must be set again for each row, because the refused call before it has left
        // it at 0.
        len = sizeof room;
        EXPECT_EQ(vusk_compress(room, &len, k.nullsrc ? nullptr : "ab", k.srclen, k.blocksize, k.threads),
                  VUSK_E_BAD_ARGUMENT);
        EXPECT_EQ(len, 0u);
    }
    vusk_compressor* c = vusk_compressor_create();
    ASSERT_NE(c, nullptr);
    // 40 and 141 lie within the range but have a tens digit of 4; -2, 740 and 1000 lie outside it.
    for (int mode : {-2, 740, 40, 141, 1000}) EXPECT_EQ(vusk_compressor_set_mode(c, mode), VUSK_E_BAD_ARGUMENT) << mode;
    for (int mode : {-1, 0, 739, 131}) EXPECT_EQ(vusk_compressor_set_mode(c, mode), VUSK_OK) << mode;
    EXPECT_EQ(vusk_compressor_set_blocksize(c, 1), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_set_threads(c, -1), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_set_threads(c, VUSK_THREADS_MAX + 1), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compress_fd(c, -1, 1, nullptr, nullptr), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compress_file(c, nullptr, stdout, nullptr, nullptr), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_set_blocksize(nullptr, 0), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_set_mode(nullptr, 0), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_set_threads(nullptr, 0), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_set_block_report(nullptr, nullptr, nullptr), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_reserve(nullptr), VUSK_E_BAD_ARGUMENT);
    vusk_compressor_free(c);
    // Freeing null is allowed, so clean-up code need not test whether the context was created.
    vusk_compressor_free(nullptr);
}

// A read or write that fails, on one thread and on several; the files are left as
// they were but for the output written so far.
TEST_F(CompressApi, ReadAndWriteFailures) {
    const std::string text = mixed(40000, 21);
    writefile(dir + "/in", text);
    writefile(dir + "/ro", "kept");
    const tree before = snapshot(dir);
    for (int threads : {1, 4}) {
        vusk_compressor* c = vusk_compressor_create();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(vusk_compressor_set_blocksize(c, 5000), VUSK_OK);
        ASSERT_EQ(vusk_compressor_set_threads(c, threads), VUSK_OK);
        const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        const int ro = open((dir + "/ro").c_str(), O_RDONLY);
        const int in = open((dir + "/in").c_str(), O_RDONLY);
        EXPECT_EQ(vusk_compress_fd(c, folder, ro, nullptr, nullptr), VUSK_E_READ) << threads;
        EXPECT_EQ(vusk_compress_fd(c, in, ro, nullptr, nullptr), VUSK_E_WRITE) << threads;
        close(folder);
        close(ro);
        close(in);
        // Nothing reaches a full device: no byte is counted as written, whatever was made.
        FILE* const source = fopen((dir + "/in").c_str(), "rb");
        FILE* const full = fopen("/dev/full", "wb");
        ASSERT_TRUE(source != nullptr && full != nullptr);
        setvbuf(full, nullptr, _IONBF, 0);
        uint64_t nin = 0, nout = 1;
        EXPECT_EQ(vusk_compress_file(c, source, full, &nin, &nout), VUSK_E_WRITE) << threads;
        EXPECT_EQ(nout, 0u) << threads;
        fclose(source);
        fclose(full);
        vusk_compressor_free(c);
    }
    EXPECT_TRUE(changes(before, snapshot(dir)).empty());
}

// Inputs fed to vusk_compress_reader in turn, in pieces of chosen lengths; -1 at failat
// bytes (when set).
struct pieces {
    std::vector<std::string> inputs;
    size_t input = 0, at = 0;
    // The fixed seed makes the sequence of piece lengths the same in each run.
    std::mt19937 rng{5};
    size_t most = 1;  // largest piece handed out at once
    // SIZE_MAX stands for no failure, as the bytes given never reach it.
    size_t given = 0, failat = SIZE_MAX;
};
// Returns the bytes copied, 0 at the end of the last input and -1 for a failure.
ptrdiff_t readpieces(void* user, void* buf, size_t n) {
    pieces& p = *static_cast<pieces*>(user);
    if (p.given >= p.failat) return -1;
    // A loop rather than a single test, since empty inputs may follow a finished one. Returning 0
    // for them would end the whole compression early.
    while (p.input < p.inputs.size() && p.at == p.inputs[p.input].size()) {
        ++p.input;
        p.at = 0;
    }
    if (p.input == p.inputs.size()) return 0;
    const std::string& s = p.inputs[p.input];
    // The last limit makes the failure fall on an exact byte: with failat 10 the pieces add up to
    // 10, and the next call returns -1.
    size_t k = std::min({n, s.size() - p.at, 1 + p.rng() % p.most, p.failat - p.given});
    std::memcpy(buf, s.data() + p.at, k);
    p.at += k;
    p.given += k;
    return ptrdiff_t(k);
}

struct progresslog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};
void logprogress(void* user, uint64_t in, uint64_t out) { static_cast<progresslog*>(user)->calls.push_back({in, out}); }

// Several inputs through one reader make the file of their bytes joined, whatever the
// pieces and the thread count; the progress falls after each block.
TEST_F(CompressApi, ReaderOfSeveralInputsGivesTheJoinedFile) {
    const std::vector<std::string> inputs = {mixed(3500, 31), "", "x", mixed(12000, 32), mixed(999, 33)};
    std::string joined;
    for (const std::string& s : inputs) joined += s;
    const uint32_t blocksize = 2000;
    const std::string expect = compressed(joined, blocksize, 1);
    for (int threads : {1, 3}) {
        for (size_t most : {size_t(1), size_t(700), size_t(1) << 20}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, pieces up to " + std::to_string(most));
            vusk_compressor* c = vusk_compressor_create();
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(vusk_compressor_set_blocksize(c, blocksize), VUSK_OK);
            ASSERT_EQ(vusk_compressor_set_threads(c, threads), VUSK_OK);
            progresslog log;
            ASSERT_EQ(vusk_compressor_set_progress(c, logprogress, &log), VUSK_OK);
            // A new object for each pass, because it holds the reading position; one already used
            // would give no bytes.
            pieces p;
            p.inputs = inputs;
            p.most = most;
            FILE* out = fopen((dir + "/out").c_str(), "wb");
            ASSERT_NE(out, nullptr);
            uint64_t nin = 0, nout = 0;
            EXPECT_EQ(vusk_compress_reader(c, readpieces, &p, out, &nin, &nout), VUSK_OK);
            fclose(out);
            vusk_compressor_free(c);
            EXPECT_EQ(readfile(dir + "/out"), expect);
            EXPECT_EQ(nin, joined.size());
            EXPECT_EQ(nout, expect.size());
            // One call per block of blocksize - 1 bytes, in order, ending at the whole input.
            ASSERT_EQ(log.calls.size(), (joined.size() + blocksize - 2) / (blocksize - 1));
            for (size_t i = 0; i < log.calls.size(); ++i) {
                EXPECT_EQ(log.calls[i].first, std::min<uint64_t>(joined.size(), (i + 1) * (blocksize - 1))) << i;
                if (i > 0) {
                    EXPECT_GT(log.calls[i].second, log.calls[i - 1].second) << i;
                }
            }
            EXPECT_EQ(log.calls.back().second, nout);
        }
    }
}

// A reader that fails ends the compression as a failed read does, at any point; nothing
// but the output stream is touched.
TEST_F(CompressApi, ReaderFailureIsReadFailure) {
    writefile(dir + "/kept", "kept");
    const tree before = snapshot(dir);
    // A temporary stream outside dir, so that partial output does not show up as a change in the
    // snapshot.
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    for (int threads : {1, 4}) {
        // With 4999 bytes of text to a block, the reader fails at once, within the first block,
        // exactly after it, and six bytes into the seventh.
        for (size_t failat : {size_t(0), size_t(10), size_t(4999), size_t(30000)}) {
            vusk_compressor* c = vusk_compressor_create();
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(vusk_compressor_set_blocksize(c, 5000), VUSK_OK);
            ASSERT_EQ(vusk_compressor_set_threads(c, threads), VUSK_OK);
            pieces p;
            p.inputs = {mixed(40000, 41)};
            p.most = 3000;
            p.failat = failat;
            // Starting at 1 makes the check below mean something for failat 0: it passes only if
            // the call itself sets the count to 0.
            uint64_t nin = 1, nout = 1;
            EXPECT_EQ(vusk_compress_reader(c, readpieces, &p, out, &nin, &nout), VUSK_E_READ) << failat;
            EXPECT_LE(nin, failat);
            vusk_compressor_free(c);
        }
    }
    fclose(out);
    EXPECT_TRUE(changes(before, snapshot(dir)).empty());
    EXPECT_EQ(vusk_compress_reader(nullptr, readpieces, nullptr, stdout, nullptr, nullptr), VUSK_E_BAD_ARGUMENT);
    vusk_compressor* c = vusk_compressor_create();
    EXPECT_EQ(vusk_compress_reader(c, nullptr, nullptr, stdout, nullptr, nullptr), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_compressor_set_progress(nullptr, logprogress, nullptr), VUSK_E_BAD_ARGUMENT);
    vusk_compressor_free(c);
}

// Buffers that an address space of 64 MiB cannot hold: no memory, in a child process.
TEST_F(CompressApi, NoMemory) {
#ifdef VUSK_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
    for (int threads : {1, 2}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit lim{64u << 20, 64u << 20};
            setrlimit(RLIMIT_AS, &lim);
            char room[4096];
            size_t len = sizeof room;
            const int r = vusk_compress(room, &len, "abc", 3, 100000000, threads);
            vusk_compressor* c = vusk_compressor_create();
            const int s = c == nullptr ? 1 : vusk_compressor_set_blocksize(c, 100000000);
            const int t = c == nullptr ? 1 : vusk_compressor_reserve(c);
            _exit(r == VUSK_E_NO_MEMORY && s == VUSK_OK && t == VUSK_E_NO_MEMORY ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << threads << " threads";
    }
#endif
}

} // namespace
