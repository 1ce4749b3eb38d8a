// The built lorv run in a temporary folder: reports, failure texts, exit status and
// the files left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "blockwriter.h"
#include "infolder.h"
#include "format.h"
#include "runner.h"
#include "texts.h"

namespace {

// Starts the program at LORV_PATH as a separate process and compares its exit status, both output
// streams and the files it leaves. The fixture gives each test a folder of its own, which is also
// where the program runs, so names on the command line are relative to it. A test writes inputs
// with the block writer, well formed or broken on purpose, runs the program with some switches,
// then checks the result. Expected messages come from restored and failed, compared as whole
// strings almost throughout.
const std::string lorv = LORV_PATH;

using lorvtext::failed;
using lorvtext::restored;

class cli : public infolder {
protected:
    void put(const std::string& name, const std::vector<uint8_t>& bytes) const { writefile(at(name), bytes); }
    void putvusk(const std::string& name, const std::vector<std::string>& texts) const { put(name, makefile(texts)); }
    runresult run(const std::vector<std::string>& args) const { return runprogram(lorv, args, dir); }
};

TEST_F(cli, usagewithoutarguments) {
    const runresult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, readfile(std::string(TESTDATA) + "/usage.txt"));
    EXPECT_EQ(r.err, "");
}

TEST_F(cli, restoresandreports) {
    // Two texts make two blocks in one file, so the expected output also shows that blocks are
    // joined with nothing between them.
    putvusk("a.vusk", {"hello", " world"});
    runresult r = run({"a.vusk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, restored("a.vusk", "a"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readfile(at("a")), "hello world");
    EXPECT_TRUE(exists(at("a.vusk")));

    // An existing output is overwritten; -k1 removes the input afterwards.
    writefile(at("a"), std::string(100, 'z'));
    // The 100 bytes put there before are longer than the 11 restored, so an output that was not
    // truncated would show a tail of z.
    r = run({"-k1", "a.vusk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readfile(at("a")), "hello world");
    EXPECT_FALSE(exists(at("a.vusk")));
}

TEST_F(cli, printlevel) {
    putvusk("a.vusk", {"x"});
    struct row { const char* sw; bool printed; };
    // The levels that print are odd and the silent ones even. The row -s2 tells a test of the low
    // bit from a comparison with zero, and -s-1 shows that a minus sign is accepted.
    for (const row& r : {row{"-s0", false}, row{"-s2", false}, row{"-s3", true}, row{"-s-1", true}, row{"-s1", true}}) {
        const runresult o = run({r.sw, "a.vusk"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, r.printed ? restored("a.vusk", "a") : "") << r.sw;
    }
}

TEST_F(cli, namesmustendinvusk) {
    putvusk(".vusk", {"x"});
    putvusk("a.VUSK", {"x"});
    for (const char* name : {".vusk", "a.VUSK"}) {
        const runresult r = run({name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failed(name, " no .vusk terminator "));
        EXPECT_EQ(r.out, "");
    }
    // These are the names left when five or four characters are cut from a.VUSK; neither may have
    // been created.
    EXPECT_FALSE(exists(at("a")));
    EXPECT_FALSE(exists(at("a.")));
    // A missing file is reported as such: the input is opened before its name is examined.
    EXPECT_EQ(run({"b.VUSK"}).err, failed("b.VUSK", "cannot open to read"));
}

TEST_F(cli, errorlimit) {
    putvusk("good.vusk", {"good"});
    put("bad.vusk", {0x00});
    // Without -e the limit is one failure, so the run ends before good.vusk is opened.
    runresult r = run({"bad.vusk", "good.vusk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("bad.vusk", "wrong first character"));
    EXPECT_FALSE(exists(at("good")));

    putvusk("w.vusk", {"w"});
    // The third missing file brings the count to the limit of 3, so w.vusk, though valid, is not
    // reached. The status is the number of failures.
    r = run({"-e3", "x.vusk", "y.vusk", "z.vusk", "w.vusk"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, failed("x.vusk", "cannot open to read") + failed("y.vusk", "cannot open to read") +
                         failed("z.vusk", "cannot open to read"));
    EXPECT_FALSE(exists(at("w")));

    // The limit is read afresh before every argument.
    r = run({"-e5", "x.vusk", "-e1", "w.vusk"});
    // After x.vusk the count is 1; -e1 then lowers the limit to 1, which is already reached when
    // w.vusk comes up.
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(at("w")));
    // A limit of 0 is reached before anything has failed, so the file is skipped without a message
    // and the status stays 0.
    r = run({"-e0", "w.vusk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(exists(at("w")));

    // Below the limit the run goes on past failures; switches after the last file change nothing.
    r = run({"-e2", "x.vusk", "w.vusk", "-K0", "-s0"});
    // Had the trailing switches taken effect earlier, -K0 would have made w.vusk fail and -s0
    // would have hidden its report.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, restored("w.vusk", "w"));
    EXPECT_EQ(readfile(at("w")), "w");
}

TEST_F(cli, unrecognisedswitchesstoptherun) {
    putvusk("a.vusk", {"a"});
    struct row { std::vector<std::string> args; std::string culprit; int status; };
    // In each row the status is the limit in force plus one: the default 1 gives 2, -e7 gives 8,
    // and 2147483647 ends at the cap of 255. A bare -k is accepted, so the culprit in that row is
    // -q.
    const row rows[] = {
        {{"-x", "a.vusk"}, "-x", 2},
        {{"-m1", "a.vusk"}, "-m1", 2},
        {{"-w0", "a.vusk"}, "-w0", 2},
        {{"-", "a.vusk"}, "-", 2},
        {{"-e7", "-k", "a.vusk", "-q"}, "-q", 8},
        {{"-e2147483647", "-x"}, "-x", 255},
    };
    for (const row& r : rows) {
        // Clears the output of the previous row, so that the check below speaks for this run
        // alone.
        removetree(at("a"));
        const runresult o = run(r.args);
        EXPECT_EQ(o.status, r.status) << r.culprit;
        EXPECT_EQ(o.err, failed(r.culprit, " option wrong ")) << r.culprit;
        // Only the row with four arguments names the file before the wrong switch; that file is
        // already restored when the run stops.
        EXPECT_EQ(exists(at("a")), r.args.size() == 4) << r.culprit;
    }
}

TEST_F(cli, blocksizeswitcharithmetic) {
    // A text of n bytes needs a block of n + 1 entries.
    struct row { std::string sw; size_t fits; };
    const row rows[] = {
        {"-K5", 5000},
        {"-K4294968", 704},            // 4294968000 wraps to 704
        {"-M4295", 32704},             // 4295000000 wraps to 32704
        {"-K9\xd7", 1000},             // 9 * 10 + (-41 - 48): characters are signed
        {"-K", 0},
        {"-M", 0},
        {"-K0", 0},
    };
    for (const row& r : rows) {
        putvusk("ok.vusk", {randombytes(r.fits ? r.fits - 1 : 0, 1)});
        putvusk("over.vusk", {randombytes(r.fits, 2)});
        runresult o = run({"-e2", r.sw, "ok.vusk", "over.vusk"});
        if (r.fits) {
            EXPECT_EQ(o.out, restored("ok.vusk", "ok")) << r.sw;
            EXPECT_EQ(o.err, failed("over.vusk", "blocksize too small")) << r.sw;
            EXPECT_EQ(o.status, 1) << r.sw;
        } else {
            EXPECT_EQ(o.err, failed("ok.vusk", "blocksize too small") + failed("over.vusk", "blocksize too small"))
                << r.sw;
            EXPECT_EQ(o.status, 2) << r.sw;
        }
    }
    // "-Kx" is (120 - 48) * 1000.
    putvusk("x.vusk", {randombytes(71999, 3)});
    EXPECT_EQ(run({"-K71", "x.vusk"}).err, failed("x.vusk", "blocksize too small"));
    EXPECT_EQ(run({"-Kx", "x.vusk"}).status, 0);
    EXPECT_EQ(readfile(at("x")), randombytes(71999, 3));
}

TEST_F(cli, storeisreallocatedforalargerblocksize) {
    putvusk("small.vusk", {"small"});
    putvusk("big.vusk", {randombytes(300000, 4)});
    const runresult r = run({"-e3", "-K10", "small.vusk", "big.vusk", "-K400", "big.vusk", "-M17", "small.vusk"});
    EXPECT_EQ(r.err, failed("big.vusk", "blocksize too small"));
    EXPECT_EQ(r.out, restored("small.vusk", "small") + restored("big.vusk", "big") + restored("small.vusk", "small"));
    EXPECT_EQ(readfile(at("big")), randombytes(300000, 4));
}

// Every failure text, with what it leaves behind.
TEST_F(cli, failuretexts) {
    for (const malformedfile& f : malformedfiles()) {
        const std::string name = f.name + ".vusk";
        put(name, f.bytes);
        const runresult o = run({"-k1", name});
        EXPECT_EQ(o.status, 1) << name;
        EXPECT_EQ(o.out, "") << name;
        EXPECT_NE(o.err.find(failed(name, f.text)), std::string::npos) << o.err;
        EXPECT_TRUE(exists(at(name))) << name;              // never removed after a failure
        EXPECT_EQ(readfile(at(f.name)), f.partial) << name;  // the partial output stays
    }
    EXPECT_EQ(run({"-k1", "tables.vusk"}).err,
              "\ngenhuffdec error in code sum ffffffff\n" + failed("tables.vusk", "decode tables wrong"));
}

TEST_F(cli, filesystemfailures) {
    putvusk("a.vusk", {"a"});
    // The output cannot be created: a folder is in the way.
    mkdir(at("a").c_str(), 0755);
    runresult r = run({"-k1", "a.vusk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("a.vusk", "cannot open to write "));
    EXPECT_TRUE(exists(at("a.vusk")));
    rmdir(at("a").c_str());

    // The output is the input itself, through a link.
    ASSERT_EQ(link(at("a.vusk").c_str(), at("a").c_str()), 0);
    // A hard link gives one file two names, so opening the output for writing would empty the
    // input. The comparison below catches that.
    const std::string before = readfile(at("a.vusk"));
    r = run({"a.vusk"});
    EXPECT_EQ(r.err, failed("a.vusk", "cannot open to write "));
    EXPECT_EQ(readfile(at("a.vusk")), before);
    unlink(at("a").c_str());

    // A full disk.
    putvusk("full.vusk", {"some text"});
    ASSERT_EQ(symlink("/dev/full", at("full").c_str()), 0);
    // /dev/full opens normally but refuses every write. A text this short can stay in a stream
    // buffer, so the error may surface only at the flush or close, which must come before the
    // report and the removal of the input.
    r = run({"-k1", "full.vusk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failed("full.vusk", "cannot write output"));
    EXPECT_TRUE(exists(at("full.vusk")));

    // A folder as input fails before the output is created.
    mkdir(at("d.vusk").c_str(), 0755);
    // On Linux a folder can be opened for reading and only the read fails, so a successful open
    // alone does not prove the input usable.
    r = run({"-k1", "d.vusk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("d.vusk", "cannot open to read"));
    EXPECT_TRUE(exists(at("d.vusk")));
    EXPECT_FALSE(exists(at("d")));
}

TEST_F(cli, allocationfailurestopstherun) {
#ifdef VUSK_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any ulimit -v leaves";
#endif
    putvusk("a.vusk", {"a"});
    putvusk("b.vusk", {"b"});
    const runresult r = runprogram("sh", {"-c", "ulimit -v 200000; exec \"$0\" -e4 -M4000 a.vusk b.vusk", lorv}, dir);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, failed("a.vusk", "not enough space from malloc"));
    EXPECT_EQ(readfile(at("a")), "");
    EXPECT_TRUE(exists(at("a")));
    EXPECT_FALSE(exists(at("b")));
}

// The bundled sample, restored from a copy: its length and a 64-bit FNV-1a checksum of
// the text it was made from.
TEST_F(cli, restoresthebundledsample) {
    // The output is written beside the input, so working on a copy keeps the examples folder
    // unchanged.
    writefile(at("sample.txt.vusk"), readfile(std::string(TESTDATA) + "/../../examples/sample.txt.vusk"));
    ASSERT_FALSE(readfile(at("sample.txt.vusk")).empty());
    const runresult r = run({"sample.txt.vusk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, restored("sample.txt.vusk", "sample.txt"));
    const std::string text = readfile(at("sample.txt"));
    uint64_t h = 0xcbf29ce484222325u;
    // The cast matters where char is signed: a byte above 127 would otherwise be sign-extended and
    // flip the upper bits of h.
    for (const char c : text) h = (h ^ uint8_t(c)) * 0x100000001b3u;
    EXPECT_EQ(text.size(), 490u);
    EXPECT_EQ(h, 0x168c1a2f5bcdbf94u);
}

TEST_F(cli, exitstatusiscappedat255) {
    std::vector<std::string> args = {"-e1000"};
    for (int i = 0; i < 300; ++i) args.push_back("missing" + std::to_string(i) + ".vusk");
    // An exit status keeps eight bits, so an uncapped 300 would appear as 44.
    EXPECT_EQ(run(args).status, 255);
}

TEST_F(cli, longandunusualnames) {
    // Paths of thousands of characters, and names with blanks and non-ASCII bytes.
    std::string deep;
    // Seventeen levels of 201 characters give 3417, still below the 4096 that Linux allows for a
    // path. mkdir makes one level at a time, hence the call in each round.
    for (int i = 0; i < 17; ++i) {
        deep += std::string(200, char('a' + i)) + "/";
        mkdir(at(deep).c_str(), 0755);
    }
    const std::vector<std::string> names = {deep + "x.vusk", "two  blanks .vusk", "caf\xc3\xa9 \xff.vusk"};
    for (const auto& name : names) {
        putvusk(name, {name});
        const std::string out = name.substr(0, name.size() - 5);
        const runresult r = run({name});
        EXPECT_EQ(r.status, 0) << name.size();
        // Compared inside EXPECT_TRUE so that a failure does not print thousands of characters.
        EXPECT_TRUE(r.out == restored(name, out)) << name.size();
        EXPECT_EQ(readfile(at(out)), name);
    }
    // Longer than any path the system opens: reported in full, nothing cut.
    const std::string toolong = deep + std::string(5000, 'q') + ".vusk";
    const runresult r = run({toolong});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == failed(toolong, "cannot open to read"));
}

}  // namespace

namespace {

// The names in a folder and the bytes of each file.
std::map<std::string, std::string> folder(const std::string& d) {
    std::map<std::string, std::string> files;
    for (const auto& [path, what] : snapshot(d)) files[path] = readfile(d + "/" + path);
    return files;
}

}  // namespace

// A report or usage text that cannot be written (a full device, a closed stream) counts
// as one more failure in the status, with nothing printed about it; the run is otherwise
// the same: every file restored whole (a report never goes into one), an existing output
// replaced, -k1 removing the input after a restore that succeeded.
TEST_F(cli, lostreports) {
    using files = std::map<std::string, std::string>;
    const std::vector<uint8_t> a = makefile({"hello", " world"});
    std::vector<uint8_t> cut = makefile({"first block", randombytes(3000, 4)});
    cut.erase(cut.end() - 3, cut.end());
    const std::string texta(a.begin(), a.end()), textcut(cut.begin(), cut.end());
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* redirect;
        int status;
        std::string err;
        files left;  // what the folder holds after the run (cut.vusk always kept)
    };
    const files none;
    const row rows[] = {
        {"usage, full", {}, ">/dev/full", 1, "", none},
        {"usage, closed", {}, ">&-", 1, "", none},
        {"report, full", {"a.vusk"}, ">/dev/full", 1, "", {{"a", "hello world"}, {"a.vusk", texta}}},
        {"report, closed", {"a.vusk"}, ">&-", 1, "", {{"a", "hello world"}, {"a.vusk", texta}}},
        {"report, closed, -k1", {"-k1", "a.vusk"}, ">&-", 1, "", {{"a", "hello world"}}},
        {"nothing to report", {"-s0", "a.vusk"}, ">/dev/full", 0, "", {{"a", "hello world"}, {"a.vusk", texta}}},
        {"a failure too", {"-e5", "cut.vusk", "a.vusk"}, ">/dev/full", 2, failed("cut.vusk", "end of file too early "),
         {{"a", "hello world"}, {"a.vusk", texta}, {"cut", "first block"}, {"cut.vusk", textcut}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string d = maketempdir();
        if (!r.args.empty()) {
            writefile(d + "/a.vusk", a);
            writefile(d + "/cut.vusk", cut);
            writefile(d + "/a", std::string(100, 'z'));  // replaced by the restore
        }
        const runresult got = runprogram(lorv, r.args, d, {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + r.redirect});
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.err, r.err);
        files want = r.left;
        if (!r.args.empty() && !want.count("cut.vusk")) want["cut.vusk"] = textcut;
        EXPECT_EQ(folder(d), want);
        removetree(d);
    }
}
