// The restore of a file on several threads, read in segments (from a file or a pipe),
// against the one-thread block loop on the same expander state: the same bytes written,
// the same failure text and the same output before it, for segments far smaller than a
// block as well as the default, and coding state carried from one file to the next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blockwriter.h"
#include "expand.h"
#include "expander.h"
#include "prestore.h"
#include "runner.h"
#include "store.h"
#include "texts.h"

namespace {

using namespace lorv;
using bytes = std::vector<uint8_t>;

// Text with repeats and runs, as real files have them (the kit's, with three kinds).
std::string mixedtext(size_t n, unsigned seed) { return ::mixedtext(n, seed, 3, false); }

bytes compress(const std::string& text, const std::string& k) {
    const packedfile p = packfile(VUSKBIN, "x", text, {k, "-f"});
    EXPECT_EQ(p.status, 0) << p.err;
    return bytes(p.bytes.begin(), p.bytes.end());
}

// The input as a stream: a pipe fed by a thread, or a file in memory.
struct input {
    FILE* f = nullptr;
    std::thread feeder;
    input(const bytes& b, bool pipe) {
        if (!pipe) {
            f = fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb");
            if (b.empty()) f = fopen("/dev/null", "rb");
            return;
        }
        int fd[2];
        if (::pipe(fd) != 0) return;
        f = fdopen(fd[0], "rb");
        feeder = std::thread([&b, w = fd[1]] {
            size_t at = 0;
            while (at < b.size()) {
                const ssize_t n = write(w, b.data() + at, std::min<size_t>(b.size() - at, 65536));
                if (n <= 0) break;
                at += size_t(n);
            }
            close(w);
        });
    }
    ~input() {
        // The restore may stop early: drain what the feeder still writes.
        char sink[4096];
        if (feeder.joinable()) {
            while (fread(sink, 1, sizeof sink, f) > 0) {
            }
            feeder.join();
        }
        if (f) fclose(f);
    }
};

struct outcome {
    const char* fail;
    std::string out;
    uint64_t restored;
    uint64_t taken;  // bytes of the file taken in
};

// The memory budget of the restores: one whose shares are the largest (segments read
// ahead of 256 MB at most), as on any machine of 16 GB or more.
constexpr uint64_t memory = uint64_t(8) << 30;

// A machine whose other work comes and goes: each ask of the free share of the
// processors gets the next of these (none free, all, some, not known), so that segments
// start with no workers, all of them or a few, and the count changes as the chain goes.
std::atomic<unsigned> asked{0};
int changingmachine(int) {
    static constexpr int shares[] = {0, 1024, 200, 700, -1, 90};
    return shares[asked++ % (sizeof shares / sizeof shares[0])];
}

// The files restored in turn on one expander (its coding state carried), with threads
// (0: the one-thread block loop) and segments of seg bytes, on a machine whose free
// share of the processors share tells (null: all of them). Each file's outcome.
std::vector<outcome> restoreall(const std::vector<bytes>& files, uint64_t limit, int threads, uint64_t seg,
                                bool pipe, bool checkonly, int (*share)(int) = nullptr) {
    expander* x = newexpander();
    EXPECT_TRUE(x && allocstore(x->store, uint32_t(limit < 200000 ? limit : 200000)));
    std::vector<outcome> got;
    for (const bytes& b : files) {
        input in(b, pipe);
        char* mem = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&mem, &len);
        const restoresettings set{limit,   limit != 0, checkonly, threads, nullptr, nullptr, nullptr, {},
                                  memory,  share,   0,
                                  // On the busy machine, a worker that has not made its step
                                  // at once is given up: the chain restores the block itself.
                                  share ? uint64_t(1) : 0,
                                  nullptr,
                                  nullptr};
        if (checkonly) startmemout(x->out, nullptr, 0, false);
        else startout(x->out, out);
        const char* f;
        uint64_t taken = 0;
        if (threads == 0) {
            startreader(x->reader, in.f);
            f = failedtext(expandblocks(*x, set));
            taken = takenin(x->reader);
        } else {
            f = failedtext(restorethreaded(*x, in.f, set, &taken, seg));
        }
        if (!f) {
            EXPECT_EQ(taken, b.size());
        }
        fclose(out);
        got.push_back({f, std::string(mem, len), x->restored, taken});
        free(mem);
    }
    freeexpander(x);
    return got;
}

void expectsame(const std::vector<bytes>& files, uint64_t limit, const std::string& what,
                const std::vector<uint64_t>& segs = {4096, 65536, 0}) {
    SCOPED_TRACE(what);
    for (bool checkonly : {false, true}) {
        const std::vector<outcome> want = restoreall(files, limit, 0, 0, false, checkonly);
        for (int threads : {2, 7, 16})
            for (uint64_t seg : segs)
                for (bool pipe : {false, true}) {
                    if (pipe && seg == 65536) continue;
                    // On 7 threads from a file, the machine busy by turns.
                    const bool busy = threads == 7 && !pipe;
                    const std::vector<outcome> got =
                        restoreall(files, limit, threads, seg, pipe, checkonly, busy ? changingmachine : nullptr);
                    for (size_t i = 0; i < files.size(); ++i) {
                        const std::string where = "file " + std::to_string(i) + ", " + std::to_string(threads) +
                                                  " threads, segment " + std::to_string(seg) +
                                                  (pipe ? ", pipe" : ", file") + (checkonly ? ", test" : "") +
                                                  (busy ? ", busy by turns" : "");
                        EXPECT_EQ(got[i].fail ? got[i].fail : "", want[i].fail ? want[i].fail : "") << where;
                        EXPECT_TRUE(got[i].out == want[i].out) << where << ": " << got[i].out.size() << " bytes against "
                                                               << want[i].out.size();
                        EXPECT_EQ(got[i].restored, want[i].restored) << where;
                        EXPECT_EQ(got[i].taken, want[i].taken) << where;
                    }
                }
    }
}

const uint64_t anysize = (uint64_t(1) << 31) - 1;

TEST(prestream, intactfilesatseveralblocksizes) {
    const std::string text = mixedtext(1200000, 1);
    const bytes tiny = compress(text, "-K1"), middle = compress(text, "-K100"), large = compress(text, "-K900");
    expectsame({tiny}, anysize, "-K1");
    expectsame({middle}, 100000, "-K100");
    // Blocks longer than the small segments: read again with more of the file.
    expectsame({large}, anysize, "-K900");
    // Blocks larger than the switch fail in the order of the file.
    expectsame({large}, 100000, "-K900 restored at 100000");
    // Files in turn on one expander, the empty file among them.
    expectsame({tiny, bytes{}, middle, tiny}, anysize, "several files");
}

TEST(prestream, damagedandcutfiles) {
    const bytes good = compress(mixedtext(600000, 2), "-K1");
    const bytes large = compress(mixedtext(900000, 3), "-K900");
    std::mt19937 rng(7);
    for (const bytes* base : {&good, &large}) {
        for (int k = 0; k < 3; ++k) {
            bytes f = *base;
            const size_t at = f.size() / 8 + rng() % (f.size() - f.size() / 8);
            f[at] ^= uint8_t(1u << (rng() % 8));
            expectsame({f}, anysize, "flip at " + std::to_string(at));
        }
        for (size_t keep : {base->size() / 2 + 7, base->size() - 1}) {
            expectsame({bytes(base->begin(), base->begin() + long(keep))}, anysize, "cut at " + std::to_string(keep));
        }
        bytes longer = *base;
        longer.insert(longer.end(), {0x42, 0x5a, 0x68});
        expectsame({longer}, anysize, "bytes after the end");
    }
    std::mt19937 g(5);
    bytes garbage(200000);
    for (auto& b : garbage) b = uint8_t(g());
    expectsame({garbage}, anysize, "garbage");
}

// Blocks of two million entries: the first is decoded, the rest of the file read (with
// segments of 1 MB, it holds the first block and not the file) and its walk done beside
// the workers; a failure of that walk, or after it, is the in-order one.
TEST(prestream, firstblockwalkedbesidetheworkers) {
    const bytes good = compress(mixedtext(5000000, 11), "-M2");
    const std::vector<uint64_t> segs = {uint64_t(1) << 20, uint64_t(3) << 19, 0};
    expectsame({good}, anysize, "-M2", segs);
    std::mt19937 rng(12);
    for (int k = 0; k < 4; ++k) {
        bytes f = good;
        // In the first block's symbols (its walk fails, or its bytes differ), then later.
        const size_t at = k < 2 ? 200 + rng() % 100000 : good.size() / 2 + rng() % (good.size() / 2);
        f[at] ^= uint8_t(1u << (rng() % 8));
        expectsame({f}, anysize, "flip at " + std::to_string(at), segs);
    }
    expectsame({bytes(good.begin(), good.begin() + long(good.size() / 3))}, anysize, "cut", segs);
    expectsame({good, good}, anysize, "two files", segs);
}

// Small blocks and then a block larger than the chain's store: the workers stop and let
// their memory go before the store grows, and the chain restores the rest alone.
TEST(prestream, storegrownwhileworkersrun) {
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) texts.push_back(mixedtext(20000, 20 + i));
    texts.push_back(mixedtext(450000, 19));
    for (int i = 0; i < 20; ++i) texts.push_back(mixedtext(20000, 90 + i));
    const bytes file = makefile(texts);
    expectsame({file}, anysize, "small blocks, then a large one");
    expectsame({file}, 300000, "the large one past the switch");
}

// A block and then bytes that no block starts with. The one-thread reader takes in,
// before the end-of-block code, as many bits as the block's longest code in any table:
// where the end-of-block code's table has short codes and another table long ones, that
// is bytes past the block's end, and they count among the bytes taken in where the next
// block fails at its first byte. At many bit offsets of the block's end, with one to
// four bytes after it.
TEST(prestream, failureafterablockcountswhatthereadertookin) {
    std::string letters;
    for (char c = 'a'; c < 'a' + 19; ++c) letters += c;
    for (unsigned k = 0; k < 16; ++k) {
        std::mt19937 rng(k);
        std::string text(300 + k, ' ');
        for (char& c : text) c = letters[rng() % letters.size()];
        std::vector<uint32_t> used, syms;
        blocksymbols(text, used, syms);
        const int nsyms = int(used.size()) + 2;
        // Lengths 1, 2, ..., n - 1, n - 1 (the longest 20 bits), and a flat code.
        std::vector<uint32_t> stair;
        for (int i = 1; i < nsyms; ++i) stair.push_back(uint32_t(i));
        stair.push_back(uint32_t(nsyms - 1));
        const int groups = int((syms.size() + 49) / 50);
        std::vector<int> grouptables(size_t(groups), 0);
        grouptables.back() = 1;
        for (int after = 1; after <= 4; ++after) {
            bitwriter bw;
            putblockwith(bw, text, 1, grouptables, {stair, flatlengths(nsyms)});
            bytes f = bw.finish();
            f.insert(f.end(), size_t(after), uint8_t(0));
            expectsame({f}, anysize, "a block then " + std::to_string(after) + " bytes, " + std::to_string(k));
        }
    }
}

// Copies of one block only: every position a block start, every chunk's first find true.
TEST(prestream, copiesofablock) {
    const bytes block = makefile({mixedtext(3000, 6)});
    bytes copies;
    for (int i = 0; i < 200; ++i) copies.insert(copies.end(), block.begin(), block.end());
    expectsame({copies}, anysize, "copies");
}

// Segments of every size from a few bytes to the whole file, so that some segment ends
// on the last byte that a block takes in: whether another block follows is then known
// only from more of the file. Blocks of 1000 entries, and hundreds of blocks of one to
// eight bytes of text in segments of a few dozen bytes, each segment holding several
// blocks that end in it.
TEST(prestream, segmentsendingonablock) {
    std::vector<std::string> tiny;
    std::mt19937 rng(8);
    for (int i = 0; i < 800; ++i) tiny.push_back(mixedtext(1 + rng() % 8, rng()));
    struct row {
        const char* what;
        bytes file;
        uint64_t least, most;  // the segment sizes
    };
    const bytes k1 = compress(mixedtext(6000, 8), "-K1");
    const row rows[] = {{"blocks of 1000 entries", k1, 16, k1.size() + 8}, {"tiny blocks", makefile(tiny), 16, 48}};
    for (const row& r : rows)
        for (bool checkonly : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (checkonly ? ", test" : ""));
            const std::vector<outcome> want = restoreall({r.file}, anysize, 0, 0, false, checkonly);
            ASSERT_EQ(want[0].fail, nullptr);
            for (uint64_t seg = r.least; seg <= r.most; ++seg) {
                const std::vector<outcome> got = restoreall({r.file}, anysize, 2, seg, false, checkonly);
                ASSERT_EQ(got[0].fail, want[0].fail) << seg;
                ASSERT_TRUE(got[0].out == want[0].out) << seg;
                ASSERT_EQ(got[0].restored, want[0].restored) << seg;
                ASSERT_EQ(got[0].taken, want[0].taken) << seg;
            }
        }
}

}  // namespace
