// vusk under address-space limits: at every limit of a table, with one thread, eight
// and the default count, a run either compresses with the exact bytes of a run without
// a limit or fails for want of memory, never by a signal, and leaves the input (under
// -k1, removed only after a success) and no temporary file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infolder.h"
#include "runner.h"
#include "texts.h"

namespace {

const std::string vusk = VUSKBIN;

using vusktext::failed;

std::vector<std::string> limited(int kib) {
    return {"sh", "-c", "ulimit -v " + std::to_string(kib) + "; exec \"$0\" \"$@\""};
}

// The lines of seq 1 n.
std::string numbers(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

class memorylimit : public infolder {
protected:
    void SetUp() override {
#ifdef VUSK_SANITIZED
        GTEST_SKIP() << "the sanitizers reserve more address space than any ulimit -v leaves";
#endif
        infolder::SetUp();
    }

    // The bytes that a run without a limit makes of text under the switches.
    std::string reference(const std::string& name, const std::string& text, const std::vector<std::string>& sw) {
        writefile(dir + "/" + name, text);
        std::vector<std::string> args = {"-s0", "-T1"};
        args.insert(args.end(), sw.begin(), sw.end());
        args.push_back(name);
        EXPECT_EQ(runprogram(vusk, args, dir).status, 0);
        const std::string bytes = readfile(dir + "/" + name + ".vusk");
        std::remove((dir + "/" + name + ".vusk").c_str());
        return bytes;
    }

    // One run under the limit: the exact bytes and the input gone, or the failure text,
    // its status and everything as it was. With tostdout the bytes come on standard
    // output and the input stays. Returns whether it succeeded.
    bool limitedrun(const std::string& name, const std::string& text, const std::string& expect,
                    std::vector<std::string> sw, int kib, bool tostdout) {
        const std::string what = name + " at " + std::to_string(kib) + " KiB with" +
                                 [&] { std::string s; for (const auto& a : sw) s += " " + a; return s; }();
        writefile(dir + "/" + name, text);
        const tree before = snapshot(dir);
        sw.insert(sw.begin(), {"-s0", "-k1", "-e5"});
        if (tostdout) sw.push_back("-c");
        sw.push_back(name);
        const runresult r = runprogram(vusk, sw, dir, limited(kib));
        const std::set<std::string> changed = changes(before, snapshot(dir));
        if (r.status == 0) {
            EXPECT_EQ(r.err, "") << what;
            if (tostdout) {
                EXPECT_TRUE(r.out == expect) << what << ": other bytes";
                EXPECT_EQ(changed, std::set<std::string>{}) << what;
            } else {
                EXPECT_TRUE(readfile(dir + "/" + name + ".vusk") == expect) << what << ": other bytes";
                EXPECT_EQ(changed, (std::set<std::string>{"-" + name, "+" + name + ".vusk"})) << what;
                std::remove((dir + "/" + name + ".vusk").c_str());
            }
            return true;
        }
        // A failed allocation ends the run with status 1.
        EXPECT_EQ(r.status, 1) << what << " (-1: killed by a signal)";
        EXPECT_EQ(r.err, failed(name, "not enough space from malloc")) << what;
        EXPECT_EQ(changed, std::set<std::string>{}) << what;
        std::remove((dir + "/" + name).c_str());
        return false;
    }
};

// Three blocks of random bytes at -M1: the limits take in the fixed buffers, the sort
// library's own, the threads' stacks and the growth of each worker's bit string.
TEST_F(memorylimit, table) {
    const std::string text = randombytes(3000000, 41);
    const std::string expect = reference("r", text, {"-M1"});
    ASSERT_FALSE(expect.empty());
    const int limits[] = {8000, 12000, 16000, 24000, 32000, 34000, 40000, 42000, 48000, 50000, 64000, 74000};
    for (const char* threads : {"-T1", "-T2", "-T8", "-T0"}) {
        int failedruns = 0;
        for (const int kib : limits)
            if (!limitedrun("r", text, expect, {"-M1", threads}, kib, false)) ++failedruns;
        // The table spans both outcomes for every count: the smallest limit is too small.
        EXPECT_GT(failedruns, 0) << threads;
    }
    // With plenty of memory every count succeeds.
    for (const char* threads : {"-T1", "-T8", "-T0"})
        EXPECT_TRUE(limitedrun("r", text, expect, {"-M1", threads}, 2000000, false)) << threads;
}

// The three runs that once wrote past the sort's buffers: the sort library's failed
// allocation, and those of threads.
TEST_F(memorylimit, sortlibraryfailure) {
    const std::string nums = numbers(8000000);
    const std::string expect = reference("nums", nums, {});
    limitedrun("nums", nums, expect, {"-T15"}, 60000, false);
    limitedrun("nums", nums, expect, {"-T8"}, 50000, false);
    const std::string text = randombytes(3000000, 42);
    const std::string bytes = reference("three", text, {"-M1"});
    // At 12000 KiB the block's buffers fit and the library's do not.
    EXPECT_FALSE(limitedrun("three", text, bytes, {"-T1", "-M1"}, 12000, true));
}

// vusk -d under the same limits: a restore either gives the exact text, the compressed
// file kept, or fails for want of memory with status 1, no signal, and every file as it
// was. A file of default blocks restores at limits where one 3,000,000-entry block cannot
// be had: the store of any block size falls back to the default size where its first,
// larger reservation is refused.
TEST_F(memorylimit, restore) {
    const std::string text = randombytes(3000000, 43);
    writefile(dir + "/small.vusk", reference("small", text, {}));
    writefile(dir + "/big.vusk", reference("big", text, {"-M3"}));
    std::remove((dir + "/small").c_str());
    std::remove((dir + "/big").c_str());
    bool fallbackshown = false;
    for (const int kib : {8000, 12000, 15000, 20000, 30000, 200000}) {
        bool ok[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            const std::string name = i == 0 ? "small" : "big";
            const std::string what = name + " at " + std::to_string(kib) + " KiB";
            const tree before = snapshot(dir);
            const runresult r = runprogram(vusk, {"-d", "-s0", name + ".vusk"}, dir, limited(kib));
            const std::set<std::string> changed = changes(before, snapshot(dir));
            ok[i] = r.status == 0;
            if (ok[i]) {
                EXPECT_EQ(r.err, "") << what;
                EXPECT_TRUE(readfile(dir + "/" + name) == text) << what << ": other bytes";
                EXPECT_EQ(changed, std::set<std::string>{"+" + name}) << what;
                std::remove((dir + "/" + name).c_str());
            } else {
                EXPECT_EQ(r.status, 1) << what << " (-1: killed by a signal)";
                EXPECT_EQ(r.err, failed(name + ".vusk", "not enough space from malloc")) << what;
                EXPECT_EQ(changed, std::set<std::string>{}) << what;
            }
        }
        if (ok[0] && !ok[1]) fallbackshown = true;
        if (kib == 200000) {
            EXPECT_TRUE(ok[0] && ok[1]);
        }
    }
    EXPECT_TRUE(fallbackshown) << "no limit where default blocks restore and the large block cannot";
}

} // namespace
