// The built vusk run in a temporary folder: its failure texts, reports and exit status,
// and a table of hostile environments. Every row checks the text, the status, that the
// run goes on to the next file, and that every file that was there before is as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <cstdio>
#include <random>

#include "infolder.h"
#include "runner.h"
#include "seal.h"
#include "texts.h"

namespace {

const std::string vuskbin = VUSKBIN;
const std::string lorvbin = LORVBIN;

using vusktext::failed;

const std::string nexttext = "the next file on the command line\n";

// What vusk makes of a text in a clean folder: the .vusk file and the report.
using made = packedfile;
made reference(const std::string& text) {
    const made m = packfile(vuskbin, "next", text);
    EXPECT_EQ(m.status, 0);
    return m;
}

bool isroot() { return geteuid() == 0; }

const std::vector<std::string> asnobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

// A shell that sets a limit or starts a helper, then runs the program with its arguments.
std::vector<std::string> shell(const std::string& script) { return {"sh", "-c", script + "\nexec \"$0\" \"$@\""}; }

class vuskcli : public infolder {
protected:
    std::string bin, prog;
    void SetUp() override {
        infolder::SetUp();
        // A copy of the program that an unprivileged user can surely run.
        bin = maketempdir();
        prog = bin + "/vusk";
        writefile(prog, readfile(vuskbin));
        chmod(prog.c_str(), 0755);
    }
    void TearDown() override {
        infolder::TearDown();
        removetree(bin);
    }
    runresult run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) const {
        return runprogram(prog, args, dir, prefix);
    }
};

TEST_F(vuskcli, failuretexts) {
    put("plain", "some text");
    put("done.vusk", "x");
    mkdir(at("sub.vusk").c_str(), 0755);
    put("sub", "text whose output name is a folder");
    struct row { std::vector<std::string> args; std::string culprit, text; int status; };
    const row rows[] = {
        {{"-e2", "missing", "plain"}, "missing", "cannot open to read", 1},
        {{"-e2", "done.vusk", "plain"}, "done.vusk", " already a .vusk file ", 1},
        {{"-e2", "sub", "plain"}, "sub", "output file exists: not replaced without -f", 1},
        {{"-e2", "-f", "sub", "plain"}, "sub", "cannot open to write ", 1},
        {{"-e2", "-j", "plain"}, "-j", "", 2},
        {{"-e4", "-m800", "plain"}, "-m800", "", 2},
        {{"-e2", "-K0", "plain"}, "-K0", "", 2},
    };
    for (const row& r : rows) {
        removetree(at("plain.vusk"));
        const runresult o = run(r.args);
        EXPECT_EQ(o.status, r.status) << r.culprit;
        // Below the limit the next file is compressed; a wrong switch ends the run.
        const bool goeson = !r.text.empty();
        EXPECT_EQ(o.err, goeson ? failed(r.culprit, r.text) : vusktext::refused("unknown option " + r.culprit))
            << r.culprit;
        EXPECT_EQ(exists(at("plain.vusk")), goeson) << r.culprit;
        EXPECT_EQ(o.out, "") << r.culprit;
    }
    EXPECT_FALSE(exists(at("done.vusk.vusk")));
    EXPECT_EQ(readfile(at("done.vusk")), "x");
}

// With the bit of 2 in -s, a line per block on standard error; the bits it reports and
// the blocks' seals make up the file, and without seals the bits alone.
TEST_F(vuskcli, blockreport) {
    const std::string text = randombytes(2500, 3) + std::string(3000, 'a');
    put("t", text);
    const runresult r = run({"-s3", "-K2", "-m210", "t"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Each block line, parsed and printed again: what is read back must be the line.
    std::string rest = r.err;
    uint64_t blocks = 0, bytes = 0, bits = 0;
    while (rest.rfind("  block ", 0) == 0) {
        const std::string line = rest.substr(0, rest.find('\n') + 1);
        unsigned block = 0, tables = 0, groups = 0, rounds = 0;
        unsigned long long n = 0, prologue = 0, selectors = 0, symbols = 0;
        ASSERT_EQ(sscanf(line.c_str(), "  block %u: %llu bytes, %u tables, groups of %u, %u rounds, bits: %llu prologue, %llu selectors, %llu symbols",
                         &block, &n, &tables, &groups, &rounds, &prologue, &selectors, &symbols), 8) << line;
        char again[300];
        snprintf(again, sizeof again, "  block %u: %llu bytes, 3 tables, groups of 50, 0 rounds, bits: %llu prologue, %llu selectors, %llu symbols\n",
                 unsigned(blocks), n, prologue, selectors, symbols);
        EXPECT_EQ(line, again);
        EXPECT_GT(selectors, 0u);
        ++blocks;
        bytes += n;
        bits += prologue + selectors + symbols;
        rest = rest.substr(line.size());
    }
    EXPECT_EQ(blocks, 3u);  // 1999 + 1999 + 1502 bytes
    EXPECT_EQ(bytes, text.size());
    const uint64_t size = readfile(at("t.vusk")).size();
    const uint64_t seals = 2 * vuskformat::sealsize(vuskformat::sealplain) + vuskformat::sealsize(vuskformat::seallast);
    EXPECT_EQ((bits + seals + 7) / 8, size);
    ASSERT_EQ(run({"-f", "--no-check", "-K2", "-m210", "t"}).status, 0);
    EXPECT_EQ((bits + 7) / 8, readfile(at("t.vusk")).size());
    char tail[200];
    snprintf(tail, sizeof tail, "\n file t compressed as  t.vusk, %zu to %llu bytes, %.3f bits per byte\n",
             text.size(), (unsigned long long)size, 8.0 * double(size) / double(text.size()));
    EXPECT_EQ(rest, tail);
    // Even values print nothing but the block lines; -s0 prints nothing.
    EXPECT_EQ(run({"-f", "-s2", "-K2", "-m210", "t"}).err, r.err.substr(0, r.err.size() - rest.size()));
    const runresult quiet = run({"-f", "-s0", "t"});
    EXPECT_EQ(quiet.out + quiet.err, "");
}

// The status says whether any file failed, whatever their count: 1 for 300 failures
// as for one, each of them reported; 2 for a wrong switch.
TEST_F(vuskcli, exitstatusisoneforanyfailure) {
    put("a", "a");
    EXPECT_EQ(run({"-e2147483647", "-x"}).status, 2);
    for (const bool limit : {false, true}) {
        std::vector<std::string> args;
        if (limit) args.push_back("-e1000");
        std::string expect;
        for (int i = 0; i < 300; ++i) {
            args.push_back("missing" + std::to_string(i));
            expect += failed(args.back(), "cannot open to read");
        }
        args.push_back("a");
        const runresult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expect);
        EXPECT_TRUE(exists(at("a.vusk")));
        std::remove(at("a.vusk").c_str());
    }
#ifndef VUSK_SANITIZED
    const runresult r = run({"-e2147483647", "-M2000", "a"}, shell("ulimit -v 200000"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("a", "not enough space from malloc"));
#endif
}

// A file made or replaced gets the input's permission bits whatever the umask, and its
// owner, group and modification time; a file replaced under -f takes the input's bits,
// not its own, and another hard link to it keeps the old bytes.
TEST_F(vuskcli, modes) {
    const struct {
        const char* umask;
        mode_t mode;
        bool replace;
    } table[] = {
        {"022", 0600, false}, {"022", 0640, false}, {"022", 0755, false},
        {"077", 0600, false}, {"077", 0640, false}, {"077", 0755, false},
        {"022", 0600, true},  {"077", 0640, true},  {"022", 0755, true},
    };
    for (const auto& c : table) {
        const std::string what = std::string("umask ") + c.umask + " mode " + std::to_string(c.mode) +
                                 (c.replace ? " replacing" : "");
        put("in", "the text of the input");
        chmod(at("in").c_str(), c.mode);
        const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, at("in").c_str(), times, 0), 0);
        if (c.replace) {
            put("in.vusk", "old archive");
            chmod(at("in.vusk").c_str(), 0604);
            ASSERT_EQ(link(at("in.vusk").c_str(), at("keep").c_str()), 0);
        }
        const runresult r = run({"-f", "in"}, shell(std::string("umask ") + c.umask));
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        struct stat in, out;
        ASSERT_EQ(stat(at("in").c_str(), &in), 0);
        ASSERT_EQ(stat(at("in.vusk").c_str(), &out), 0) << what;
        EXPECT_EQ(out.st_mode & 07777, c.mode) << what;
        EXPECT_EQ(out.st_uid, in.st_uid) << what;
        EXPECT_EQ(out.st_gid, in.st_gid) << what;
        EXPECT_EQ(out.st_mtim.tv_sec, 1234567890) << what;
        EXPECT_EQ(out.st_mtim.tv_nsec, 123456789) << what;
        EXPECT_EQ(out.st_nlink, 1u) << what;
        if (c.replace) {
            EXPECT_EQ(readfile(at("keep")), "old archive") << what;
            std::remove(at("keep").c_str());
        }
        std::remove(at("in").c_str());
        EXPECT_EQ(runprogram(lorvbin, {"-s0", "in.vusk"}, dir).status, 0) << what;
        EXPECT_EQ(readfile(at("in")), "the text of the input") << what;
        std::remove(at("in").c_str());
        std::remove(at("in.vusk").c_str());
    }
}

// A file that replaces another is synced before it is renamed (and, under -k1, before
// the input goes); when the sync fails, the run fails as any write does and leaves the
// input and the old archive. A new file without -k1 is not synced: it replaces nothing.
TEST_F(vuskcli, syncbeforeremovingtheinput) {
    const std::string trace = bin + "/trace";
    if (traced(trace, "fsync").empty()) GTEST_SKIP() << "needs strace";
    put("a", "text");
    put("a.vusk", "old archive");
    const tree before = snapshot(dir);
    runresult r = run({"-f", "-k1", "a"}, traced(trace, "fsync", "fsync:error=EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("a", "cannot write output"));
    EXPECT_EQ(changes(before, snapshot(dir)), std::set<std::string>{});

    r = run({"-f", "a"}, traced(trace, "fsync"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(readfile(trace), "");  // a file replaced is synced before the rename
    EXPECT_EQ(changes(before, snapshot(dir)), std::set<std::string>{"~a.vusk"});
    unlink(at("a.vusk").c_str());
    r = run({"a"}, traced(trace, "fsync"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readfile(trace), "");

    r = run({"-f", "-k1", "a"}, traced(trace, "fsync,rename,unlink"));
    EXPECT_EQ(r.status, 0);
    const std::string calls = readfile(trace);
    const size_t sync = calls.find("fsync("), rename = calls.find("rename("), unlink = calls.find("unlink(\"a\")");
    EXPECT_NE(sync, std::string::npos) << calls;
    EXPECT_LT(sync, rename) << calls;
    EXPECT_LT(rename, unlink) << calls;
    EXPECT_NE(unlink, std::string::npos) << calls;
    EXPECT_FALSE(exists(at("a")));

    // A restore under -k1: its new file synced before the rename and before the input
    // goes; a sync that fails leaves the input and no output. Without -k1 a new file
    // is not synced.
    const tree restorebefore = snapshot(dir);
    r = run({"-d", "-k1", "a.vusk"}, traced(trace, "fsync", "fsync:error=EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("a.vusk", "cannot write output"));
    EXPECT_EQ(changes(restorebefore, snapshot(dir)), std::set<std::string>{});
    r = run({"-d", "a.vusk"}, traced(trace, "fsync"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readfile(trace), "");
    EXPECT_EQ(readfile(at("a")), "text");
    std::remove(at("a").c_str());
    r = run({"-d", "-k1", "a.vusk"}, traced(trace, "fsync,rename,unlink"));
    EXPECT_EQ(r.status, 0);
    const std::string restorecalls = readfile(trace);
    const size_t rsync = restorecalls.find("fsync("), rrename = restorecalls.find("rename("),
                 runlink = restorecalls.find("unlink(\"a.vusk\")");
    EXPECT_NE(rsync, std::string::npos) << restorecalls;
    EXPECT_LT(rsync, rrename) << restorecalls;
    EXPECT_LT(rrename, runlink) << restorecalls;
    EXPECT_NE(runlink, std::string::npos) << restorecalls;
    EXPECT_EQ(readfile(at("a")), "text");
    EXPECT_FALSE(exists(at("a.vusk")));
}

// One hostile environment: what is set up, how vusk is started, and what it must say.
struct hostile {
    std::string title;
    std::function<void(const std::string& dir)> setup;
    std::string arg;                     // the file that fails
    std::vector<std::string> switches;   // before it
    std::vector<std::string> prefix;     // a limit, a helper, another user
    std::string text;                    // its failure text ("" when killed)
    int status;
    bool goeson;                         // the next file is compressed
    enum { none, root, mount, addressspace } needs;
};

std::string name(const hostile& h) { return h.title; }
void PrintTo(const hostile& h, std::ostream* os) { *os << h.title; }

// What lies under the output name of a failing file: an archive of its own, a link to
// another file, or a link to nothing.
enum class underoutput { archive, linktoother, danglinglink };
const char* const undernames[] = {"_archive", "_linktoother", "_danglinglink"};

void putunder(const std::string& dir, const std::string& outname, underoutput u) {
    writefile(dir + "/other", "another file");
    const std::string at = dir + "/" + outname;
    if (u == underoutput::archive) writefile(at, "old archive");
    const std::string target = dir + (u == underoutput::linktoother ? "/other" : "/nothing");
    if (u != underoutput::archive) {
        EXPECT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    }
}

std::vector<hostile> hostilerows() {
    using setupfn = std::function<void(const std::string&)>;
    // Each way a compression can fail, with an existing file under the output name.
    struct way { std::string title, arg; setupfn setup; std::vector<std::string> switches, prefix;
                 std::string text; int status; bool goeson; decltype(hostile::none) needs; };
    // The writer opens the pipe for reading too, so that it never waits for vusk.
    const std::string timeoutscript = "sleep 3 1<>f & exec timeout 1 \"$0\" \"$@\"";
    const way ways[] = {
        {"folderinput", "d", [](const std::string& d) { mkdir((d + "/d").c_str(), 0755); },
         {}, {}, "cannot read input", 1, true, hostile::none},
        {"linktofolderinput", "e", [](const std::string& d) {
             mkdir((d + "/folder").c_str(), 0755);
             EXPECT_EQ(symlink("folder", (d + "/e").c_str()), 0);
         }, {}, {}, "cannot read input", 1, true, hostile::none},
        {"unreadableinput", "locked", [](const std::string& d) {
             writefile(d + "/locked", "secret");
             chmod((d + "/locked").c_str(), 0);
         }, {}, isroot() ? asnobody : std::vector<std::string>{}, "cannot open to read", 1, true, hostile::none},
        {"readerror", "mem", [](const std::string& d) {
             EXPECT_EQ(symlink("/proc/self/mem", (d + "/mem").c_str()), 0);
         }, {}, {}, "cannot read input", 1, true, hostile::none},
        {"failedallocation", "h", [](const std::string& d) { writefile(d + "/h", "h"); },
         {"-M100"}, shell("ulimit -v 200000"), "not enough space from malloc", 1, false, hostile::addressspace},
        {"fulldisk", "small/h", [](const std::string& d) {
             writefile(d + "/small/h", randombytes(160000, 5));
         }, {}, {}, "cannot write output", 1, true, hostile::mount},
        {"filesizelimit", "big", [](const std::string& d) { writefile(d + "/big", randombytes(200000, 6)); },
         {}, shell("ulimit -f 100"), "cannot write output", 1, true, hostile::none},
        // Killed while it reads a pipe that never ends: no text, the temporary file goes.
        {"interrupted", "f", [](const std::string& d) { EXPECT_EQ(mkfifo((d + "/f").c_str(), 0644), 0); },
         {}, {"sh", "-c", timeoutscript}, "", 124, false, hostile::none},
    };
    std::vector<hostile> rows;
    for (const way& w : ways) {
        for (const underoutput u : {underoutput::archive, underoutput::linktoother, underoutput::danglinglink}) {
            const std::string outname = w.arg + ".vusk";
            const setupfn setup = w.setup;
            rows.push_back({w.title + undernames[int(u)],
                            [setup, outname, u](const std::string& d) {
                                setup(d);
                                putunder(d, outname, u);
                            },
                            w.arg, w.switches, w.prefix, w.text, w.status, w.goeson, w.needs});
        }
    }
    // The output name is the input itself, or a device or pipe that fails to take it.
    const hostile others[] = {
        {"outputsymlinktoinput", [](const std::string& d) {
             writefile(d + "/a", "precious data");
             EXPECT_EQ(symlink("a", (d + "/a.vusk").c_str()), 0);
         }, "a", {}, {}, "cannot open to write ", 1, true, hostile::none},
        {"outputhardlinktoinput", [](const std::string& d) {
             writefile(d + "/a", "precious data");
             EXPECT_EQ(link((d + "/a").c_str(), (d + "/a.vusk").c_str()), 0);
         }, "a", {}, {}, "cannot open to write ", 1, true, hostile::none},
        {"outputlinktoalinkoftheinput", [](const std::string& d) {
             writefile(d + "/a", "precious data");
             EXPECT_EQ(link((d + "/a").c_str(), (d + "/alias").c_str()), 0);
             EXPECT_EQ(symlink("alias", (d + "/a.vusk").c_str()), 0);
         }, "a", {}, {}, "cannot open to write ", 1, true, hostile::none},
        {"outputlinktodevfull", [](const std::string& d) {
             writefile(d + "/full", randombytes(1000, 7));
             EXPECT_EQ(symlink("/dev/full", (d + "/full.vusk").c_str()), 0);
         }, "full", {}, {}, "cannot write output", 1, true, hostile::none},
        {"fifooutputwhosereaderquits", [](const std::string& d) {
             writefile(d + "/p", randombytes(1000000, 8));
             EXPECT_EQ(mkfifo((d + "/p.vusk").c_str(), 0644), 0);
         }, "p", {}, shell("timeout 10 head -c 1 p.vusk >/dev/null &"), "cannot write output", 1, true, hostile::none},
        {"readonlyarchive", [](const std::string& d) {
             writefile(d + "/r", "text");
             writefile(d + "/r.vusk", "old archive");
             chmod((d + "/r.vusk").c_str(), 0444);
         }, "r", {}, asnobody, "cannot open to write ", 1, true, hostile::root},
        {"readonlyfolder", [](const std::string& d) {
             mkdir((d + "/ro").c_str(), 0755);
             writefile(d + "/ro/x", "text");
             writefile(d + "/ro/x.vusk", "old archive");
             chmod((d + "/ro/x.vusk").c_str(), 0666);
             chmod((d + "/ro").c_str(), 0555);
         }, "ro/x", {}, asnobody, "cannot open to write ", 1, true, hostile::root},
    };
    rows.insert(rows.end(), std::begin(others), std::end(others));
    return rows;
}

class hostileenv : public vuskcli, public testing::WithParamInterface<hostile> {
protected:
    bool mounted = false;
    void TearDown() override {
        if (mounted) runprogram("umount", {at("small")}, "/");
        vuskcli::TearDown();
    }
};

// Under -k1 the failing file stays with everything else that was there; the next file
// is compressed and removed, and nothing else is added, a temporary file least of all.
TEST_P(hostileenv, nothingislost) {
    const hostile& h = GetParam();
    if (h.needs == hostile::root && !isroot()) GTEST_SKIP() << "becoming nobody needs root";
#ifdef VUSK_SANITIZED
    if (h.needs == hostile::addressspace) GTEST_SKIP() << "the sanitizers reserve more address space than any ulimit -v leaves";
#endif
    if (h.needs == hostile::mount) {
        mkdir(at("small").c_str(), 0777);
        mounted = isroot() && runprogram("mount", {"-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs", at("small")}, "/").status == 0;
        if (!mounted) GTEST_SKIP() << "a small tmpfs needs root";
    }
    h.setup(dir);
    put("next", nexttext);
    static const made ref = reference(nexttext);
    const tree before = snapshot(dir);

    // -f: an existing output is replaced only by a complete file.
    std::vector<std::string> args = {"-f", "-k1", "-e2"};
    args.insert(args.end(), h.switches.begin(), h.switches.end());
    args.push_back(h.arg);
    args.push_back("next");
    const runresult r = run(args, h.prefix);

    EXPECT_EQ(r.status, h.status);
    EXPECT_EQ(r.err, h.text.empty() ? "" : failed(h.arg, h.text));
    EXPECT_EQ(r.out, h.goeson ? ref.out : "");
    const std::set<std::string> expected =
        h.goeson ? std::set<std::string>{"-next", "+next.vusk"} : std::set<std::string>{};
    EXPECT_EQ(changes(before, snapshot(dir)), expected);
    if (h.goeson) {
        EXPECT_TRUE(readfile(at("next.vusk")) == ref.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(rows, hostileenv, testing::ValuesIn(hostilerows()),
                         [](const testing::TestParamInfo<hostile>& p) { return name(p.param); });

}  // namespace
