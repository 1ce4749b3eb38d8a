// The restore on several threads against the one-thread restore: the same bytes, the
// same result code and the same partial output, for every input and thread count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blockwriter.h"
#include "format.h"
#include "runner.h"
#include "texts.h"
#include "vusk.h"

namespace {

using bytes = std::vector<uint8_t>;

const int threadcounts[] = {2, 3, 7, 16};

// Text with long repeats and varied runs, as real files have them (the kit's, with four
// kinds and each stretch of its own seed).
std::string mixedtext(size_t n, unsigned seed) { return ::mixedtext(n, seed, 4, true); }

struct result {
    int rc;
    size_t len;
    std::string out;
};

result restoreone(const bytes& file, uint32_t blocksize, size_t room, int threads) {
    std::string dst(room + 16, '\x5a');
    size_t len = room;
    const int rc = threads == 0 ? vusk_restore(dst.data(), &len, file.data(), file.size(), blocksize)
                                : vusk_restore_threads(dst.data(), &len, file.data(), file.size(), blocksize, threads);
    // Nothing is written past the room.
    EXPECT_EQ(dst.substr(room), std::string(16, '\x5a'));
    dst.resize(std::min(len, room));
    return {rc, len, dst};
}

// Every thread count against one thread, with room for all and with room for a part.
// The one-thread result, for the caller's own checks.
result expectsame(const bytes& file, uint32_t blocksize, const std::string& what) {
    SCOPED_TRACE(what + " at " + std::to_string(blocksize));
    size_t room = 1 << 16;
    result one = restoreone(file, blocksize, room, 0);
    while (one.rc == VUSK_E_DST_TOO_SMALL) {
        room *= 4;
        one = restoreone(file, blocksize, room, 0);
    }
    const size_t rooms[] = {room, one.out.size(), one.out.size() / 2, one.out.size() / 2 + 1, 0};
    for (size_t r : rooms) {
        const result want = r == room ? one : restoreone(file, blocksize, r, 0);
        for (int t : threadcounts) {
            const result got = restoreone(file, blocksize, r, t);
            EXPECT_EQ(got.rc, want.rc) << t << " threads, room " << r;
            EXPECT_EQ(got.len, want.len) << t << " threads, room " << r;
            EXPECT_TRUE(got.out == want.out) << t << " threads, room " << r;
        }
    }
    return one;
}

// The vusk program's compression of text at -K.
bytes compress(const std::string& text, const std::string& k) {
    const packedfile p = packfile(VUSKBIN, "x", text, {k, "-f"});
    EXPECT_EQ(p.status, 0) << p.err;
    return bytes(p.bytes.begin(), p.bytes.end());
}

bool havevusk() { return !std::string(VUSKBIN).empty(); }

TEST(prestore, corpusatseveralblocksizes) {
    struct stat st;
    if (stat(CORPUS, &st) != 0 || !havevusk()) GTEST_SKIP() << "no corpus or no vusk";
    const std::vector<std::string> names = {"cantrbry/alice29.txt", "cantrbry/kennedy.xls", "snappy/fireworks.jpeg",
                                            "snappy/urls.10K", "large/E.coli"};
    for (const std::string& name : names) {
        const std::string source = std::string(CORPUS) + "/" + name;
        if (stat(source.c_str(), &st) != 0) continue;
        const std::string original = readfile(source);
        for (const char* k : {"-K1", "-K100", "-K900"}) {
            const bytes file = compress(original, k);
            const result one = expectsame(file, VUSK_BLOCKSIZE_ANY, name + " " + k);
            EXPECT_EQ(one.rc, VUSK_OK);
            EXPECT_TRUE(one.out == original);
            // Blocks larger than the switch fail in the order of the file.
            expectsame(file, VUSK_BLOCKSIZE_DEFAULT, name + " " + k);
        }
    }
}

// Blocks of millions of entries, whose walks the threads share out: the first block's
// on every thread, and each later one's with the workers that wait (at two million
// entries only where one waits when the walk starts, at three million always).
// Intact, cut within a block, and flipped in a later block's symbols.
TEST(prestore, largeblockswalkedonthreads) {
    if (!havevusk()) GTEST_SKIP() << "no vusk";
    for (const auto& [k, size] : {std::pair<const char*, size_t>{"-M2", 4500000}, {"-M3", 7000000}}) {
        const std::string text = mixedtext(size, 4);
        const bytes file = compress(text, k);
        EXPECT_EQ(expectsame(file, VUSK_BLOCKSIZE_ANY, k).out, text);
        expectsame(bytes(file.begin(), file.begin() + long(file.size() * 3 / 4)), VUSK_BLOCKSIZE_ANY, std::string(k) + " cut");
        bytes flipped = file;
        flipped[flipped.size() * 2 / 3] ^= 0x10;
        EXPECT_NE(expectsame(flipped, VUSK_BLOCKSIZE_ANY, std::string(k) + " flipped").rc, VUSK_OK);
    }
}

// One block; thousands of blocks of 1000 entries; and the same damaged.
TEST(prestore, oneblockandtinyblocks) {
    if (!havevusk()) GTEST_SKIP() << "no vusk";
    const std::string big = mixedtext(600000, 1);
    const bytes one = compress(big, "-K900");
    EXPECT_EQ(expectsame(one, VUSK_BLOCKSIZE_ANY, "one block").out, big);
    expectsame(one, 900000, "one block");
    const std::string small = mixedtext(2500000, 2);
    const bytes tiny = compress(small, "-K1");
    EXPECT_EQ(expectsame(tiny, VUSK_BLOCKSIZE_ANY, "tiny blocks").out, small);
    expectsame(tiny, 1000, "tiny blocks");
    expectsame(tiny, 999, "tiny blocks, too small");
}

// Long runs: a few compressed bytes restore to megabytes, so that chunks stop restoring
// ahead at their share of the memory and the chain restores the rest of them.
TEST(prestore, chunksthatrestoretomegabytes) {
    if (!havevusk()) GTEST_SKIP() << "no vusk";
    std::mt19937 rng(13);
    std::string runs;
    while (runs.size() < 60000000) runs += std::string(2000 + rng() % 30000, char('a' + rng() % 26));
    const bytes file = compress(runs, "-K900");
    ASSERT_GT(file.size(), 3u * 4096);  // several chunks
    for (size_t room : {runs.size(), runs.size() / 3}) {
        const result want = restoreone(file, VUSK_BLOCKSIZE_ANY, room, 0);
        EXPECT_EQ(want.rc, room == runs.size() ? VUSK_OK : VUSK_E_DST_TOO_SMALL);
        for (int t : threadcounts) {
            const result got = restoreone(file, VUSK_BLOCKSIZE_ANY, room, t);
            EXPECT_EQ(got.rc, want.rc) << t;
            EXPECT_EQ(got.len, want.len) << t;
            EXPECT_TRUE(got.out == want.out) << t;
        }
    }
}

// Bits flipped, the file cut short, bytes put in, at places spread over the file.
TEST(prestore, damagedfiles) {
    if (!havevusk()) GTEST_SKIP() << "no vusk";
    const bytes good = compress(mixedtext(400000, 3), "-K1");
    const bytes large = compress(mixedtext(1500000, 4), "-K100");
    std::mt19937 rng(11);
    for (const bytes* base : {&good, &large}) {
        for (int k = 0; k < 6; ++k) {
            bytes f = *base;
            const size_t at = f.size() / 8 + rng() % (f.size() - f.size() / 8);
            f[at] ^= uint8_t(1u << (rng() % 8));
            expectsame(f, VUSK_BLOCKSIZE_ANY, "flip at " + std::to_string(at));
        }
        for (size_t keep : {base->size() / 3, base->size() / 2 + 7, base->size() - 1}) {
            expectsame(bytes(base->begin(), base->begin() + long(keep)), VUSK_BLOCKSIZE_ANY, "cut " + std::to_string(keep));
        }
        bytes inserted = *base;
        inserted.insert(inserted.begin() + long(inserted.size() * 2 / 3), {0x31, 0x41, 0x59});
        expectsame(inserted, VUSK_BLOCKSIZE_ANY, "inserted");
        bytes longer = *base;
        longer.push_back(0xFF);
        expectsame(longer, VUSK_BLOCKSIZE_ANY, "a byte after the end");
    }
}

// Garbage, and files whose chunks hold false starts: copies of a block that restore on
// their own, and of a block's prologue, spliced in at byte positions.
TEST(prestore, garbageandfalsestarts) {
    std::mt19937 rng(5);
    bytes garbage(300000);
    for (auto& b : garbage) b = uint8_t(rng());
    expectsame(garbage, VUSK_BLOCKSIZE_ANY, "garbage");
    expectsame(bytes(300000, 0xFF), VUSK_BLOCKSIZE_ANY, "ones");

    const bytes block = makefile({mixedtext(3000, 6)});
    const bytes prologue(block.begin(), block.begin() + 40);
    // Only copies of one block, and copies after a good start.
    bytes copies;
    for (int i = 0; i < 100; ++i) copies.insert(copies.end(), block.begin(), block.end());
    expectsame(copies, VUSK_BLOCKSIZE_ANY, "copies");
    if (!havevusk()) return;
    const bytes good = compress(mixedtext(800000, 7), "-K1");
    for (const bytes* piece : {&block, &prologue}) {
        bytes f = good;
        // From the end back, so that each place stays where it was in the good file.
        for (size_t i = 12; i >= 1; --i)
            f.insert(f.begin() + long(good.size() * i / 13), piece->begin(), piece->end());
        expectsame(f, VUSK_BLOCKSIZE_ANY, "spliced");
        // Spliced where no block of the chain reads them: after the last block.
        bytes after = good;
        for (int i = 0; i < 40; ++i) after.insert(after.end(), piece->begin(), piece->end());
        expectsame(after, VUSK_BLOCKSIZE_ANY, "after the end");
    }
}

// Eight tables whose selector code covers every pattern (the patterns 0000xxxx and
// 0001xxxx go to selector symbols 7 and 8).
void puteighttables(bitwriter& bw, const std::string& text) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    putblockwith(bw, text, 0, {0, 5, 7}, std::vector<std::vector<uint32_t>>(8, flatlengths(int(used.size()) + 2)));
}

// A block of eight tables whose selector code leaves the patterns 000xxxxx uncovered,
// and whose first selector is 0000: it restores only after a block that covered them
// (the table it switches to is one of its own), with the lookup carried.
void putcarried(bitwriter& bw, const std::string& text) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    ASSERT_LE(syms.size(), 25u);  // one group: one selector
    putheader(bw, 8, 0);
    putusage(bw, used);
    for (uint32_t m = 0; m <= 8; ++m) bw.put(vuskformat::selectordesc(3, std::min(m + 1, 7u)), 6);
    const std::vector<uint32_t> flat = flatlengths(int(used.size()) + 2);
    for (int t = 0; t < 8; ++t) putlengths(bw, flat);
    bw.put(0, 4);
    for (uint32_t s : syms) putsymbol(bw, flat, s);
}

// Chunks that start on blocks needing nothing carried restore ahead, and stop at a
// block that reads a lookup entry written before their chunk: that block is restored
// with the lookup of the whole chain.
// Blocks that need nothing carried, with blocks among them that read the entries of
// the first block; with or without that block. Its text goes to want.
bytes carriedfile(bool withfirst, std::string& want) {
    bitwriter bw;
    want.clear();
    if (withfirst) {
        const std::string first = std::string(40, 'e') + "covers all";
        puteighttables(bw, first);
        want += first;
    }
    std::mt19937 rng(9);
    for (int i = 0; i < 300; ++i) {
        const std::string t = randomtext(1500, 3 + int(rng() % 20), rng());
        putblock(bw, t);
        want += t;
        if (i % 3 == 1) {
            const std::string c = "carried" + std::to_string(i % 10);
            putcarried(bw, c);
            want += c;
        }
    }
    return bw.finish();
}

TEST(prestore, lookupcarriedacrosschunks) {
    std::string want;
    const bytes file = carriedfile(true, want);
    const result one = expectsame(file, VUSK_BLOCKSIZE_DEFAULT, "carried");
    EXPECT_EQ(one.rc, VUSK_OK);
    EXPECT_TRUE(one.out == want);
    // Without the first block, the first carried block fails.
    const bytes rest = carriedfile(false, want);
    EXPECT_NE(expectsame(rest, VUSK_BLOCKSIZE_DEFAULT, "carried, no first block").rc, VUSK_OK);
}

TEST(prestore, argumentsandsmallfiles) {
    const bytes good = makefile({"abc", "defg"});
    size_t len = 10;
    char dst[10];
    EXPECT_EQ(vusk_restore_threads(dst, nullptr, good.data(), good.size(), 0, 2), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restore_threads(nullptr, &len, good.data(), good.size(), 0, 2), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restore_threads(dst, &len, nullptr, 5, 0, 2), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restore_threads(dst, &len, good.data(), good.size(), 0, -1), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restore_threads(dst, &len, good.data(), good.size(), 0, VUSK_THREADS_MAX + 1), VUSK_E_BAD_ARGUMENT);
    len = 10;
    EXPECT_EQ(vusk_restore_threads(dst, &len, good.data(), good.size(), VUSK_BLOCKSIZE_DEFAULT, 0), VUSK_OK);
    EXPECT_EQ(std::string(dst, len), "abcdefg");
    len = 0;
    EXPECT_EQ(vusk_restore_threads(nullptr, &len, nullptr, 0, VUSK_BLOCKSIZE_DEFAULT, 4), VUSK_E_WRONG_FIRST);
    expectsame(good, VUSK_BLOCKSIZE_DEFAULT, "small");
    expectsame(good, 0, "switch of 0");
    // Every count from 0 to VUSK_THREADS_MAX is taken, by the call and by a restorer, and
    // restores as one thread does; below and past them the argument is refused.
    vusk_restorer* r = vusk_restorer_create();
    ASSERT_NE(r, nullptr);
    for (int t : {-1, 0, 1, 2, VUSK_THREADS_MAX - 1, VUSK_THREADS_MAX, VUSK_THREADS_MAX + 1}) {
        SCOPED_TRACE(std::to_string(t) + " threads");
        const int want = t < 0 || t > VUSK_THREADS_MAX ? VUSK_E_BAD_ARGUMENT : VUSK_OK;
        len = 10;
        EXPECT_EQ(vusk_restore_threads(dst, &len, good.data(), good.size(), 0, t), want);
        if (want == VUSK_OK) {
            EXPECT_EQ(std::string(dst, len), "abcdefg");
        }
        EXPECT_EQ(vusk_restorer_set_threads(r, t), want);
        if (want != VUSK_OK) continue;
        FILE* in = fmemopen(const_cast<uint8_t*>(good.data()), good.size(), "rb");
        char* mem = nullptr;
        size_t memlen = 0;
        FILE* out = open_memstream(&mem, &memlen);
        EXPECT_EQ(vusk_restore_file(r, in, out), VUSK_OK);
        fclose(in);
        fclose(out);
        EXPECT_EQ(std::string(mem, memlen), "abcdefg");
        free(mem);
    }
    vusk_restorer_free(r);
}

// An output that takes the first `room` bytes written to it and fails every write after.
struct failingout {
    size_t room;
    std::string got;
};
ssize_t takeuntilfull(void* cookie, const char* buf, size_t n) {
    failingout& o = *static_cast<failingout*>(cookie);
    const size_t left = o.room - o.got.size();
    if (left == 0) {
        errno = ENOSPC;
        return -1;
    }
    const size_t took = n < left ? n : left;
    o.got.append(buf, took);
    return ssize_t(took);
}

struct filerun {
    int rc;
    std::string out;
    uint64_t in, restored;          // the restorer's counts after the call
    uint64_t lastin, lastrestored;  // those of its last progress report
};

void lastcounts(void* user, uint64_t in, uint64_t out) {
    filerun& f = *static_cast<filerun*>(user);
    f.lastin = in;
    f.lastrestored = out;
}

// The file restored by a restorer on threads threads into an output of room bytes.
filerun restoreintofailing(const bytes& file, int threads, size_t room) {
    vusk_restorer* r = vusk_restorer_create();
    EXPECT_EQ(vusk_restorer_set_threads(r, threads), VUSK_OK);
    failingout o{room, {}};
    FILE* out = fopencookie(&o, "w", cookie_io_functions_t{nullptr, takeuntilfull, nullptr, nullptr});
    FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
    filerun got{0, "", 0, 0, 0, 0};
    EXPECT_EQ(vusk_restorer_set_progress(r, lastcounts, &got), VUSK_OK);
    got.rc = vusk_restore_file(r, in, out);
    fclose(in);
    fclose(out);
    got.out = o.got;
    EXPECT_EQ(vusk_restorer_counts(r, &got.in, &got.restored), VUSK_OK);
    vusk_restorer_free(r);
    return got;
}

// A write that fails: the result and the bytes written before it are the one thread's,
// wherever in the file it fails (in a block the chain restores itself, or in the bytes of
// a chunk restored ahead); the counts of bytes taken in and restored are those up to the
// failure, never fewer than the last progress report gave (a block reported is taken in)
// and never more than the file.
TEST(prestore, failedwrites) {
    if (!havevusk()) GTEST_SKIP() << "no vusk";
    const std::string text = mixedtext(400000, 3);
    const bytes small = compress(text, "-K1"), large = compress(text, "-K100");
    for (const bytes* file : {&small, &large})
        for (size_t room : {size_t(0), size_t(1), size_t(4096), size_t(100000), text.size() / 2 + 1, text.size() - 1}) {
            SCOPED_TRACE("room " + std::to_string(room) + ", " + std::to_string(file->size()) + " bytes");
            const filerun want = restoreintofailing(*file, 1, room);
            EXPECT_EQ(want.rc, VUSK_E_WRITE);
            EXPECT_EQ(want.out, text.substr(0, room));
            for (int t : {1, 2, 3, 7, 16}) {
                const filerun got = t == 1 ? want : restoreintofailing(*file, t, room);
                EXPECT_EQ(got.rc, want.rc) << t << " threads";
                EXPECT_TRUE(got.out == want.out) << t << " threads";
                EXPECT_GE(got.in, got.lastin) << t << " threads: bytes taken in";
                EXPECT_LE(got.in, file->size()) << t << " threads: bytes taken in";
                EXPECT_GE(got.restored, got.lastrestored) << t << " threads: bytes restored";
                EXPECT_LE(got.restored, text.size()) << t << " threads: bytes restored";
            }
        }
}

// The largest resident set of a child process that restores the file to /dev/null on
// threads threads, less its resident set at the start: the memory the restore held.
uint64_t heldbyrestore(const bytes& file, int threads) {
    int fds[2];
    if (pipe(fds) != 0) return ~uint64_t(0);
    auto kib = [](const char* field) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(strlen(field)));
        return 0ull;
    };
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const uint64_t start = kib("VmRSS:");
        vusk_restorer* r = vusk_restorer_create();
        FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
        FILE* out = fopen("/dev/null", "wb");
        const bool ok = r && vusk_restorer_set_threads(r, threads) == VUSK_OK && vusk_restore_file(r, in, out) == VUSK_OK;
        const uint64_t peak = kib("VmHWM:");
        const uint64_t held = ok ? 1024 * (peak > start ? peak - start : 0) : ~uint64_t(0);
        (void)!write(fds[1], &held, sizeof held);
        _exit(0);
    }
    close(fds[1]);
    uint64_t held = ~uint64_t(0);
    if (read(fds[0], &held, sizeof held) != sizeof held) held = ~uint64_t(0);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return held;
}

// Bytes that do not compress, then blocks of runs that restore to hundreds of megabytes
// from a few kilobytes: at the first block's rate many chunks are restored ahead, and
// each stops at its cap, so that the restore to a file holds a small part of what it
// writes (the chain restores the rest when it gets there).
TEST(prestore, restoredbytesheldatthecap) {
#ifdef VUSK_SANITIZED
    // The sanitizers' allocator keeps freed memory resident (its quarantine), so the
    // resident set is not what the restore holds.
    GTEST_SKIP() << "resident memory under the sanitizers";
#endif
    std::mt19937 rng(17);
    bitwriter bw;
    putnoiseblocks(bw, rng, 10, 100000);
    const uint64_t runblocks = 300, entries = 900000;
    for (uint64_t i = 0; i < runblocks; ++i) putrunblock(bw, entries);
    const bytes file = bw.finish();
    const uint64_t restored = 10 * 100000 + runblocks * (entries - 1);
    for (int t : {2, 4}) {
        const uint64_t held = heldbyrestore(file, t);
        EXPECT_LT(held, restored / 4) << t << " threads: " << held << " bytes held of " << restored;
    }
}

}  // namespace
