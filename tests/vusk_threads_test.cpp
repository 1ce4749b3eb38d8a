// vusk with threads and in a pipe. Every input of a table, at several block sizes and
// codings, compressed with -T1 to -T32 gives the same bytes and the same report; -c and
// the name "-" give those bytes on standard output, a terminal is refused, and a failed
// read, write or allocation with threads leaves the user's files as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "infolder.h"
#include "runner.h"
#include "seal.h"
#include "terminal.h"
#include "texts.h"

namespace {

// VUSK in the environment picks another build of vusk (one under the thread sanitizer,
// say); lorv is always the one built beside the test.
const std::string vusk = std::getenv("VUSK") != nullptr ? std::getenv("VUSK") : VUSKBIN;
const std::string lorv = LORVBIN;
const std::string terminaltext = "compressed data not written to a terminal";

using vusktext::failed;

// Piece k of a mixed input: each kind of data in turn.
std::string piece(size_t n, uint32_t seed, int k) {
    switch (k % 4) {
    case 0: return words(n, seed);
    case 1: return randombytes(n, seed);
    case 2: return runs(n, seed, 'A', 5, 300);  // few symbols, long run digits
    default: return words(n / 2, seed) + randombytes(n - n / 2, seed + 1);
    }
}

std::string mixed(size_t n, size_t piecesize, uint32_t seed) {
    std::string s;
    for (int k = 0; s.size() < n; ++k) s += piece(piecesize, seed * 1000 + uint32_t(k), k);
    s.resize(n);
    return s;
}

// Mostly runs, which sort and code fast, with every other kind between them: large
// blocks that still choose several codings, in little time.
std::string mostlyruns(size_t n, size_t piecesize, uint32_t seed) {
    std::string s;
    for (int k = 0; s.size() < n; ++k) s += piece(piecesize, seed * 1000 + uint32_t(k), k % 8 < 2 ? k : 2);
    s.resize(n);
    return s;
}

std::set<std::string> listdir(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}

// The bits of each block, from the -s2 report lines.
std::vector<uint64_t> blockbits(const std::string& report) {
    std::vector<uint64_t> bits;
    for (size_t at = report.find("  block "); at != std::string::npos; at = report.find("  block ", at + 1)) {
        unsigned long long p = 0, s = 0, y = 0;
        const size_t b = report.find("bits: ", at);
        if (b == std::string::npos ||
            sscanf(report.c_str() + b, "bits: %llu prologue, %llu selectors, %llu symbols", &p, &s, &y) != 3)
            return {};
        bits.push_back(p + s + y);
    }
    return bits;
}

class threads : public infolder {
protected:
    runresult run(const std::vector<std::string>& args) const { return runprogram(vusk, args, dir); }
    runresult shell(const std::string& script) const { return runprogram("bash", {"-c", script, "sh", vusk, lorv}, dir); }

    // Compresses name with the switches and -Tn; the compressed bytes and the report.
    struct packed {
        int status;
        std::string bytes, report;
    };
    packed pack(const std::string& name, const std::vector<std::string>& sw, int n) const {
        std::vector<std::string> args = sw;
        args.push_back("-T" + std::to_string(n));
        args.push_back(name);
        const runresult r = run(args);
        packed p{r.status, readfile(at(name + ".vusk")), r.err};
        EXPECT_EQ(r.out, "") << name;
        std::remove(at(name + ".vusk").c_str());
        return p;
    }

    // The input compressed with every thread count from 2 to last gives -T1's bytes and
    // report; -T1's output restores to the input.
    void sameforall(const std::string& name, const std::string& data, const std::vector<std::string>& sw,
                    int last) const {
        writefile(at(name), data);
        std::vector<std::string> args = sw;
        args.insert(args.begin(), "-s3");
        const packed one = pack(name, args, 1);
        ASSERT_EQ(one.status, 0) << name;
        ASSERT_FALSE(one.bytes.empty()) << name;
        for (int n = 2; n <= last; ++n) {
            const packed p = pack(name, args, n);
            ASSERT_EQ(p.status, 0) << name << " -T" << n;
            ASSERT_TRUE(p.bytes == one.bytes) << name << " " << sw.front() << " -T" << n << " differs from -T1";
            ASSERT_EQ(p.report, one.report) << name << " -T" << n;
        }
        // The block-size switch comes first; lorv needs it too.
        writefile(at("r.vusk"), one.bytes);
        const runresult r = runprogram(lorv, {"-s0", sw.front(), "r.vusk"}, dir);
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_TRUE(readfile(at("r")) == data) << name << " restores differently";
        std::remove(at("r").c_str());
        std::remove(at("r.vusk").c_str());
        std::remove(at(name).c_str());
    }
};

// An input of 999-entry blocks whose ends (where their seals start) fall on every bit
// offset modulo 8: mixed pieces, seed after seed, until the -s2 report's block sizes
// and the seals' show all eight.
std::string everyoffset(const std::string& dir) {
    for (uint32_t seed = 1; seed < 40; ++seed) {
        const std::string data = mixed(48 * 999 + 500, 999, seed);
        writefile(dir + "/probe", data);
        const runresult r = runprogram(vusk, {"-s2", "-K1", "-T1", "probe"}, dir);
        const std::string bytes = readfile(dir + "/probe.vusk");
        std::remove((dir + "/probe.vusk").c_str());
        if (r.status != 0) break;
        const std::vector<uint64_t> bits = blockbits(r.err);
        uint64_t total = 0;
        std::set<uint64_t> ends;
        for (size_t i = 0; i < bits.size(); ++i) {
            ends.insert((total += bits[i]) % 8);
            const uint32_t kind = i + 1 == bits.size() ? vuskformat::seallast
                                  : vuskformat::sealsummedat(uint32_t(i)) ? vuskformat::sealsummed
                                                                          : vuskformat::sealplain;
            total += uint64_t(vuskformat::sealsize(kind));
        }
        // The report and the seals account for every bit: they fill the file up to its
        // last byte.
        EXPECT_EQ((total + 7) / 8, bytes.size());
        EXPECT_EQ(bits.size(), 49u);
        if (ends.size() == 8) return data;
    }
    return "";
}

TEST_F(threads, smallinputsatK1) {
    const std::string offsets = everyoffset(dir);
    ASSERT_FALSE(offsets.empty()) << "no input found whose blocks end on all eight bit offsets";
    const struct {
        const char* name;
        std::string data;
    } table[] = {
        {"empty", ""},
        {"onebyte", "q"},
        {"oneblock", words(999, 3)},  // 999 bytes and the end of text: one full block
        {"onemore", words(1000, 4)},
        {"offsets", offsets},
    };
    for (const auto& c : table) sameforall(c.name, c.data, {"-K1"}, 32);
    // Fixed codings: one table, eight tables of 200 symbols, groups of 50 with two rounds.
    for (const char* m : {"-m0", "-m739", "-m312"}) sameforall("offsets", offsets, {"-K1", m}, 32);
    sameforall("offsets", offsets, {"-K1", "--no-check"}, 32);
}

TEST_F(threads, smallinputsatK200) {
    const struct {
        const char* name;
        std::string data;
    } table[] = {
        {"empty", ""},
        {"onebyte", "\xff"},
        {"oneblock", mixed(199999, 50000, 5)},
        {"onemore", mixed(200000, 50000, 6)},
        {"threeblocks", mixed(2 * 199999 + 4321, 30000, 7)},
    };
    for (const auto& c : table) sameforall(c.name, c.data, {"-K200"}, 32);
}

TEST_F(threads, multiblockatK900andM4) {
    // Six blocks at -K900, two at -M4 (the second of 900002 bytes).
    const std::string data = mostlyruns(3999999 + 900002, 100000, 8);
    sameforall("big", data, {"-K900"}, 32);
    sameforall("big", data, {"-M4"}, 32);
}

// -c and the name "-" give the bytes of the file that vusk makes; the input stays and
// no file is made; the report of -s goes to standard error.
TEST_F(threads, standardoutput) {
    const std::string data = mixed(5 * 999 + 17, 999, 9);
    writefile(at("in"), data);
    ASSERT_EQ(run({"-s0", "-K1", "-T1", "in"}).status, 0);
    const std::string ref = readfile(at("in.vusk"));
    ASSERT_FALSE(ref.empty());
    std::remove(at("in.vusk").c_str());
    for (const char* n : {"-T1", "-T4"}) {
        runresult r = run({"-K1", "-s1", n, "-k1", "-c", "in"});
        EXPECT_EQ(r.status, 0) << n;
        EXPECT_TRUE(r.out == ref) << n << ": -c differs from the file";
        EXPECT_NE(r.err.find("\n file in compressed as  -, "), std::string::npos) << n << r.err;
        EXPECT_EQ(listdir(dir), std::set<std::string>{"in"}) << n;
        EXPECT_TRUE(readfile(at("in")) == data) << n;

        r = shell(std::string("exec \"$1\" -K1 -s3 ") + n + " - < in");
        EXPECT_EQ(r.status, 0) << n;
        EXPECT_TRUE(r.out == ref) << n << ": - differs from the file";
        EXPECT_NE(r.err.find("\n file - compressed as  -, "), std::string::npos) << n << r.err;
        EXPECT_NE(r.err.find("  block 5: 17 bytes"), std::string::npos) << n << r.err;

        r = shell(std::string("cat in | \"$1\" -s0 -K1 ") + n + " -c -");
        EXPECT_EQ(r.status, 0) << n;
        EXPECT_TRUE(r.out == ref) << n << ": a pipe differs from the file";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listdir(dir), std::set<std::string>{"in"}) << n;
    }
}

// The forms that the usage text shows: a folder's archive through a pipe, and a large
// file through -c, restored by lorv.
TEST_F(threads, pipes) {
    ASSERT_EQ(mkdir(at("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("tree/sub").c_str(), 0755), 0);
    writefile(at("tree/a"), mixed(700000, 80000, 10));
    writefile(at("tree/sub/b"), words(300000, 11));
    writefile(at("tree/sub/empty"), "");
    writefile(at("big"), mixed(1500000, 200000, 12));
    runresult r = shell("tar cf - tree > expect.tar && tar cf - tree | \"$1\" -s0 -c - > tree.tar.vusk && "
                        "\"$1\" -s0 -c big > big.vusk && mv big big.orig && "
                        "\"$2\" -s0 tree.tar.vusk big.vusk");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readfile(at("tree.tar")) == readfile(at("expect.tar")));
    EXPECT_GT(readfile(at("tree.tar")).size(), 1000000u);
    EXPECT_TRUE(readfile(at("big")) == readfile(at("big.orig")));
}

// Compressed data is never written to a terminal: the file fails, nothing reaches the
// terminal, and the input stays without a compressed file beside it.
TEST_F(threads, terminalrefused) {
    writefile(at("in"), words(3000, 13));
    const terminal tty;
    ASSERT_GE(tty.slave, 0);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } table[] = {
        {{"-c", "in"}, 1, failed("in", terminaltext)},
        {{"-T4", "-c", "in"}, 1, failed("in", terminaltext)},
        {{"-"}, 1, failed("-", terminaltext)},
        {{"-e3", "-c", "in", "-"}, 1, failed("in", terminaltext) + failed("-", terminaltext)},
    };
    for (const auto& c : table) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0 || dup2(tty.slave, 1) < 0 || !freopen("err", "wb", stderr)) _exit(126);
            const int in = open("in", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0) _exit(126);
            std::vector<char*> argv{const_cast<char*>(vusk.c_str())};
            for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == c.status) << c.args.back();
        EXPECT_EQ(readfile(at("err")), c.err);
        std::remove(at("err").c_str());
        EXPECT_EQ(tty.drain(), "") << "bytes reached the terminal";
        EXPECT_EQ(listdir(dir), std::set<std::string>{"in"});
    }
}

// Standard output closed or full: the file fails with "cannot write output", with and
// without threads; two files under -c are one stream, and both fail with it. A pipe
// whose reader has gone ends the run by SIGPIPE, with no message.
TEST_F(threads, standardoutputfails) {
    const std::string data = randombytes(1000000, 14);
    writefile(at("in"), data);
    writefile(at("two"), words(5000, 15));
    const std::string both = failed("in", "cannot write output") + failed("two", "cannot write output");
    for (const char* n : {"-T1", "-T4"}) {
        const struct {
            std::string script;
            int status;
            std::string err;
        } table[] = {
            {std::string("exec \"$1\" -e3 ") + n + " -c in two >&-", 1, both},
            {std::string("exec \"$1\" -e3 ") + n + " -c in two > /dev/full", 1, both},
            {std::string("exec \"$1\" -e3 ") + n + " - < in > /dev/full", 1, failed("-", "cannot write output")},
            {std::string("\"$1\" ") + n + " -c in | head -c 10 > /dev/null; exit ${PIPESTATUS[0]}", 128 + SIGPIPE, ""},
        };
        for (const auto& c : table) {
            const runresult r = shell(c.script);
            EXPECT_EQ(r.status, c.status) << c.script;
            EXPECT_EQ(r.err, c.err) << c.script;
            EXPECT_EQ(listdir(dir), (std::set<std::string>{"in", "two"})) << c.script;
            EXPECT_TRUE(readfile(at("in")) == data) << c.script;
        }
    }
}

// A write that fails in the middle of a file (past the file-size limit) and a read that
// fails: the file fails, nothing but the user's files is left, and the run goes on.
TEST_F(threads, failuresinthemiddle) {
    const std::string big = randombytes(3000000, 16), small = words(4000, 17);
    writefile(at("big"), big);
    writefile(at("small"), small);
    for (const char* n : {"-T1", "-T3", "-T16"}) {
        // ulimit -f counts blocks of 1024 bytes: the limit falls in the fourth block.
        const runresult r = shell(std::string("ulimit -f 700; exec \"$1\" -s0 -e3 ") + n + " big small");
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_EQ(r.err, failed("big", "cannot write output")) << n;
        EXPECT_EQ(listdir(dir), (std::set<std::string>{"big", "small", "small.vusk"})) << n;
        EXPECT_TRUE(readfile(at("big")) == big) << n;
        std::remove(at("small.vusk").c_str());
    }
    // A file that opens but whose first read fails.
    const runresult r = run({"-T4", "-e3", "-c", "/proc/self/mem", "small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, failed("/proc/self/mem", "cannot read input").size()),
              failed("/proc/self/mem", "cannot read input"));
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"big", "small"}));
}

// Buffers that do not fit the address space, before the file is begun or in its middle:
// the file fails with the allocation's text, which ends the run; nothing is left behind.
TEST_F(threads, failedallocation) {
#ifdef VUSK_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any ulimit -v leaves";
#endif
    if (vusk != VUSKBIN) GTEST_SKIP() << "another build of vusk may need more address space";
    writefile(at("a"), mixed(300000, 100000, 18));
    writefile(at("b"), "b");
    runresult r = shell("ulimit -v 400000; exec \"$1\" -k1 -e4 -M100 -T4 a b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("a", "not enough space from malloc"));
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"a", "b"}));
    // At -M20 the buffers of one block (about 180 MB) fit in 300 MB, and a file of one
    // block is compressed; those of a second worker, taken once its block is read, do
    // not: a file of two blocks fails in the middle, and the run stops.
    r = shell("ulimit -v 300000; exec \"$1\" -s0 -M20 -T4 a");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"a", "a.vusk", "b"}));
    std::remove(at("a.vusk").c_str());
    writefile(at("c"), mostlyruns(25000000, 500000, 20));
    r = shell("ulimit -v 300000; exec \"$1\" -k1 -e4 -M20 -T4 c b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("c", "not enough space from malloc"));
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"a", "b", "c"}));
}

// The thread count's switch: 0 or no digits for the default count, at most 1024.
TEST_F(threads, threadswitch) {
    writefile(at("plain"), words(5000, 19));
    const struct {
        const char* sw;
        int status;
    } table[] = {{"-T0", 0}, {"-T", 0}, {"-T1", 0}, {"-T1024", 0}, {"-T1025", 2}, {"-T-1", 2}};
    for (const auto& c : table) {
        const runresult r = run({"-s0", c.sw, "plain"});
        EXPECT_EQ(r.status, c.status) << c.sw;
        EXPECT_EQ(exists(at("plain.vusk")), c.status == 0) << c.sw;
        std::remove(at("plain.vusk").c_str());
    }
}

} // namespace
