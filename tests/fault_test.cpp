// Faults at the command line: file-system failures, unprivileged access, failed
// allocation, and damaged files (cut at every byte, every single bit flipped). Each
// case checks what is printed, the exit status, and that nothing of the user's is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "blockwriter.h"
#include "infolder.h"
#include "runner.h"
#include "texts.h"

namespace {

const std::string lorv = LORV_PATH;

const std::set<std::string> failuretexts = {
    " option wrong ",           "cannot open to read",    " no .vusk terminator ",
    "cannot open to write ",    "not enough space from malloc", "cannot read input",
    "cannot write output",      "wrong first character",  "wrong usage table",
    "decode tables wrong",      "blocksize too small",    "not exactly one end of text in block",
    "end of file too early ",   "block transform wrong",
};

using lorvtext::failed;
using lorvtext::restored;

// What one run printed, file by file: the restored ones and the failure text of the
// others. Anything else on either stream (a sanitizer report, say) fails the test.
struct outcomes {
    std::set<std::string> restored;
    std::map<std::string, std::string> failed;
};

bool skip(const std::string& s, size_t& at, const std::string& lit) {
    if (s.compare(at, lit.size(), lit) != 0) return false;
    at += lit.size();
    return true;
}

std::string upto(const std::string& s, size_t& at, char end) {
    const size_t e = s.find(end, at);
    if (e == std::string::npos) return at = s.size() + 1, "";
    const std::string v = s.substr(at, e - at);
    at = e + 1;
    return v;
}

outcomes parse(const runresult& r) {
    outcomes o;
    for (size_t at = 0; at < r.out.size();) {
        if (!skip(r.out, at, "\n file ")) {
            ADD_FAILURE() << "unexpected standard output: " << r.out.substr(at, 200);
            break;
        }
        const std::string name = upto(r.out, at, ' ');
        const std::string rest = upto(r.out, at, '\n');
        EXPECT_EQ(rest, "restored as  " + name.substr(0, name.size() - 5));
        o.restored.insert(name);
    }
    for (size_t at = 0; at < r.err.size();) {
        if (skip(r.err, at, "\ngenhuffdec error in code sum ")) {
            const std::string hex = upto(r.err, at, '\n');
            EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
            continue;
        }
        if (!skip(r.err, at, "\n lorv3 fails, file ")) {
            ADD_FAILURE() << "unexpected standard error: " << r.err.substr(at, 400);
            break;
        }
        const std::string name = upto(r.err, at, '\n');
        const std::string text = upto(r.err, at, '\n');
        EXPECT_TRUE(failuretexts.count(text)) << name << ": " << text;
        o.failed[name] = text;
    }
    return o;
}

class fault : public infolder {
protected:
    std::string prog;
    void SetUp() override {
        infolder::SetUp();
        // A copy of the program that an unprivileged user can surely run.
        prog = at("lorv");
        writefile(prog, readfile(lorv));
        chmod(prog.c_str(), 0755);
    }
    void put(const std::string& name, const std::vector<uint8_t>& bytes) const { writefile(at(name), bytes); }
    runresult run(const std::vector<std::string>& args) const { return runprogram(prog, args, dir); }
    // As an unprivileged user, for whom permission bits count.
    runresult runasnobody(const std::vector<std::string>& args) const {
        return runprogram(prog, args, dir, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
};

// Under -k1 every kind of failure leaves the input as it was, and the run goes on to
// the next file below the error limit.
TEST_F(fault, everyfailurekeepstheinput) {
    const std::vector<uint8_t> good = makefile({"good text"});
    put("good.vusk", good);
    put("a.VUSK", good);
    put("bad.vusk", {0xe0, 0xff});
    put("same.vusk", good);
    ASSERT_EQ(link(at("same.vusk").c_str(), at("same").c_str()), 0);
    put("full.vusk", makefile({"text for a full disk"}));
    ASSERT_EQ(symlink("/dev/full", at("full").c_str()), 0);
    put("dangling.vusk", good);
    ASSERT_EQ(symlink("nosuchfolder/target", at("dangling").c_str()), 0);
    put("nowhere.vusk", good);  // a link to nothing is not followed to make a file
    ASSERT_EQ(symlink("madethroughalink", at("nowhere").c_str()), 0);
    put("sub.vusk", good);
    mkdir(at("sub").c_str(), 0755);  // a folder where the output would go
    mkdir(at("folder.vusk").c_str(), 0755);
    mkdir(at("nested").c_str(), 0755);
    put("nested/.vusk", good);  // the output name is the folder itself

    struct row { std::string name, text; };
    const row rows[] = {
        {"missing.vusk", "cannot open to read"},
        {"a.VUSK", " no .vusk terminator "},
        {"same.vusk", "cannot open to write "},
        {"dangling.vusk", "cannot open to write "},
        {"nowhere.vusk", "cannot open to write "},
        {"sub.vusk", "cannot open to write "},
        {"nested/.vusk", "cannot open to write "},
        {"folder.vusk", "cannot open to read"},
        {"full.vusk", "cannot write output"},
        {"bad.vusk", "wrong usage table"},
    };
    for (const row& r : rows) {
        const bool isfile = r.name != "missing.vusk" && r.name != "folder.vusk";
        const std::string before = isfile ? readfile(at(r.name)) : "";
        const runresult o = run({"-k1", "-e2", r.name, "good.vusk"});
        EXPECT_EQ(o.status, 1) << r.name;
        EXPECT_EQ(o.err, failed(r.name, r.text)) << r.name;
        EXPECT_EQ(o.out, restored("good.vusk", "good")) << r.name;
        if (isfile) {
            EXPECT_EQ(readfile(at(r.name)), before) << r.name;
        }
        EXPECT_EQ(exists(at(r.name)), r.name != "missing.vusk") << r.name;
        EXPECT_FALSE(exists(at("good.vusk"))) << r.name;  // restored, so removed
        EXPECT_EQ(readfile(at("good")), "good text");
        put("good.vusk", good);
    }
    EXPECT_FALSE(exists(at("nosuchfolder")));
    EXPECT_FALSE(exists(at("madethroughalink")));
    EXPECT_FALSE(exists(at("folder")));  // a folder as input creates no output
    EXPECT_EQ(readfile(at("same")), std::string(good.begin(), good.end()));
}

// Hostile environments, one row each, every run under -k1 and followed by a file that
// restores: the text, the status, that the run goes on, and that every entry that was
// there before is as it was; the only new entry is a failed file's partial output.
TEST_F(fault, hostileenvironments) {
    using setupfn = std::function<void(const std::string&)>;
    const std::string big = randomtext(100000, 26, 9) + randomtext(100000, 26, 10);
    const std::vector<uint8_t> bigfile = makefile({big.substr(0, 100000), big.substr(100000)});
    const std::vector<uint8_t> good = makefile({"good text"});
    auto shell = [](const std::string& script) {
        return std::vector<std::string>{"sh", "-c", script + "\nexec \"$0\" \"$@\""};
    };
    struct row {
        std::string title, arg;
        setupfn setup;
        std::vector<std::string> prefix;
        std::string text;        // "" when the file restores
        std::string partial;     // the output left behind, "" for none
        std::string restores;    // what the file restores to, of which partial holds a start
    };
    const row rows[] = {
        {"a folder as input, with a file of the output name", "d.vusk", [](const std::string& d) {
             mkdir((d + "/d.vusk").c_str(), 0755);
             writefile(d + "/d", "precious");
         }, {}, "cannot open to read", "", ""},
        {"a link to a folder as input", "e.vusk", [](const std::string& d) {
             mkdir((d + "/folder").c_str(), 0755);
             EXPECT_EQ(symlink("folder", (d + "/e.vusk").c_str()), 0);
             writefile(d + "/e", "precious");
         }, {}, "cannot open to read", "", ""},
        {"the output name a symbolic link to the input", "a.vusk", [&](const std::string& d) {
             writefile(d + "/a.vusk", good);
             EXPECT_EQ(symlink("a.vusk", (d + "/a").c_str()), 0);
         }, {}, "cannot open to write ", "", ""},
        {"the output name a hard link to the input", "a.vusk", [&](const std::string& d) {
             writefile(d + "/a.vusk", good);
             EXPECT_EQ(link((d + "/a.vusk").c_str(), (d + "/a").c_str()), 0);
         }, {}, "cannot open to write ", "", ""},
        {"the file-size limit in a run of several files", "big.vusk", [&](const std::string& d) {
             writefile(d + "/big.vusk", bigfile);
         }, shell("ulimit -f 100"), "cannot write output", "big", big},
        {"a FIFO output whose reader quits", "p.vusk", [&](const std::string& d) {
             writefile(d + "/p.vusk", bigfile);
             EXPECT_EQ(mkfifo((d + "/p").c_str(), 0644), 0);
         }, shell("timeout 10 head -c 1 p >/dev/null &"), "cannot write output", "", ""},
        {"a read error", "mem.vusk", [](const std::string& d) {
             EXPECT_EQ(symlink("/proc/self/mem", (d + "/mem.vusk").c_str()), 0);
         }, {}, "cannot read input", "mem", ""},
        // Pipes are read as before; this one restores, and -k1 removes its name.
        {"a FIFO as input", "q.vusk", [&](const std::string& d) {
             writefile(d + "/src", good);
             EXPECT_EQ(mkfifo((d + "/q.vusk").c_str(), 0644), 0);
         }, shell("timeout 10 dd if=src of=q.vusk status=none &"), "", "", ""},
    };
    // (The helpers that open a pipe give up after a while, should the program never
    // open its end.)
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        const std::string d = maketempdir();
        r.setup(d);
        writefile(d + "/next.vusk", good);
        const tree before = snapshot(d);
        const runresult o = runprogram(prog, {"-k1", "-e2", r.arg, "next.vusk"}, d, r.prefix);
        const std::string out = r.arg.substr(0, r.arg.size() - 5);
        std::set<std::string> expected = {"-next.vusk", "+next"};
        if (r.text.empty()) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out, restored(r.arg, out) + restored("next.vusk", "next"));
            expected.insert({"-" + r.arg, "+" + out});
            EXPECT_EQ(readfile(d + "/" + out), "good text");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, failed(r.arg, r.text));
            EXPECT_EQ(o.out, restored("next.vusk", "next"));
        }
        if (!r.partial.empty()) {
            expected.insert("+" + r.partial);
            const std::string part = readfile(d + "/" + r.partial);
            EXPECT_LE(part.size(), r.restores.size());
            EXPECT_TRUE(r.restores.compare(0, part.size(), part) == 0) << "not the start of the text";
        }
        EXPECT_EQ(changes(before, snapshot(d)), expected);
        EXPECT_EQ(readfile(d + "/next"), "good text");
        removetree(d);
    }
}

// Under -k1 the restored file is synced before the input is removed; when the sync
// fails, the run fails as any write does, and the input and the output stay. A file
// that replaces another is synced before the rename whatever -k says, and the folder
// after it; a new file without -k1 is not synced.
TEST_F(fault, syncbeforeremovingtheinput) {
    if (traced("/dev/null", "fsync").empty()) GTEST_SKIP() << "needs strace";
    const std::string tracedir = maketempdir(), trace = tracedir + "/trace";
    const std::vector<uint8_t> file = makefile({"text"});
    put("a.vusk", file);
    runresult r = runprogram(prog, {"-k1", "a.vusk"}, dir, traced(trace, "fsync", "fsync:error=EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("a.vusk", "cannot write output"));
    EXPECT_TRUE(exists(at("a.vusk")));
    EXPECT_EQ(readfile(at("a")), "text");

    // Over that file: synced, renamed, then the folder synced; a failed sync replaces
    // nothing.
    writefile(at("a"), "old");
    r = runprogram(prog, {"a.vusk"}, dir, traced(trace, "fsync", "fsync:error=EIO"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("a.vusk", "cannot write output"));
    EXPECT_EQ(readfile(at("a")), "old");
    r = runprogram(prog, {"a.vusk"}, dir, traced(trace, "fsync,rename"));
    EXPECT_EQ(r.status, 0);
    std::string calls = readfile(trace);
    const size_t filesync = calls.find("fsync("), rename = calls.find("rename("), foldersync = calls.rfind("fsync(");
    EXPECT_LT(filesync, rename) << calls;
    EXPECT_LT(rename, foldersync) << calls;
    EXPECT_NE(foldersync, std::string::npos) << calls;
    EXPECT_EQ(readfile(at("a")), "text");

    unlink(at("a").c_str());
    r = runprogram(prog, {"a.vusk"}, dir, traced(trace, "fsync"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readfile(trace), "");

    r = runprogram(prog, {"-k1", "a.vusk"}, dir, traced(trace, "fsync,unlink"));
    EXPECT_EQ(r.status, 0);
    calls = readfile(trace);
    const size_t sync = calls.find("fsync("), unlink = calls.find("unlink(\"a.vusk\")");
    EXPECT_NE(sync, std::string::npos) << calls;
    EXPECT_NE(unlink, std::string::npos) << calls;
    EXPECT_LT(sync, unlink) << calls;
    EXPECT_FALSE(exists(at("a.vusk")));
    EXPECT_EQ(readfile(at("a")), "text");
    removetree(tracedir);
}

// A full disk fails whatever amount is written: a window's worth within one block, or
// a few bytes in the last block. A file that restores to nothing writes nothing and
// so restores even there.
TEST_F(fault, fulldisk) {
    put("big.vusk", makefile({randomtext(150000, 26, 1)}));
    put("late.vusk", makefile({"", "", "x"}));
    put("empty.vusk", makefile({"", ""}));
    for (const char* name : {"big", "late", "empty"}) ASSERT_EQ(symlink("/dev/full", at(name).c_str()), 0);
    const runresult r = run({"-k1", "-e3", "big.vusk", "late.vusk", "empty.vusk"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failed("big.vusk", "cannot write output") + failed("late.vusk", "cannot write output"));
    EXPECT_EQ(r.out, restored("empty.vusk", "empty"));
    EXPECT_TRUE(exists(at("big.vusk")));
    EXPECT_TRUE(exists(at("late.vusk")));
    EXPECT_FALSE(exists(at("empty.vusk")));
}

// Permission bits, as a user whom they bind.
TEST_F(fault, unprivileged) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    const std::vector<uint8_t> good = makefile({"some text"});
    mkdir(at("ro").c_str(), 0755);
    put("ro/a.vusk", good);
    chmod(at("ro").c_str(), 0555);  // the output cannot be created there
    put("secret.vusk", good);
    chmod(at("secret.vusk").c_str(), 0);
    mkdir(at("locked.vusk").c_str(), 0);
    mkdir(at("open.vusk").c_str(), 0755);
    put("mine.vusk", good);
    put("mine", {});  // an output that exists but cannot be overwritten
    chmod(at("mine").c_str(), 0444);
    put("ok.vusk", good);

    struct row { std::string name, text; };
    const row rows[] = {
        {"ro/a.vusk", "cannot open to write "},
        {"secret.vusk", "cannot open to read"},
        {"locked.vusk", "cannot open to read"},
        {"open.vusk", "cannot open to read"},
        {"mine.vusk", "cannot open to write "},
    };
    for (const row& r : rows) {
        const runresult o = runasnobody({"-k1", "-e2", r.name, "ok.vusk"});
        EXPECT_EQ(o.status, 1) << r.name;
        EXPECT_EQ(o.err, failed(r.name, r.text)) << r.name;
        EXPECT_EQ(o.out, restored("ok.vusk", "ok")) << r.name;
        EXPECT_TRUE(exists(at(r.name))) << r.name;
        EXPECT_EQ(readfile(at("ok")), "some text");
        put("ok.vusk", good);
    }
    EXPECT_FALSE(exists(at("ro/a")));
    EXPECT_FALSE(exists(at("open")));
    EXPECT_EQ(readfile(at("mine")), "");
    EXPECT_TRUE(exists(at("ro/a.vusk")));
}

// A restored file whose input cannot be removed is still restored: removal is asked
// for, not promised. (The output is a link out of the read-only folder, so that the
// file it names can be replaced.) An existing output in that folder itself cannot be
// replaced, since no file can be made beside it: that fails before anything is written.
TEST_F(fault, inputthatcannotberemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    mkdir(at("ro").c_str(), 0777);
    mkdir(at("rw").c_str(), 0777);
    chmod(at("rw").c_str(), 0777);
    put("ro/a.vusk", makefile({"text"}));
    put("rw/a", {});
    chmod(at("rw/a").c_str(), 0666);
    ASSERT_EQ(symlink("../rw/a", at("ro/a").c_str()), 0);
    put("ro/b.vusk", makefile({"text"}));
    put("ro/b", {});
    chmod(at("ro/b").c_str(), 0666);
    chmod(at("ro").c_str(), 0555);
    const runresult r = runasnobody({"-k1", "-e2", "ro/a.vusk", "ro/b.vusk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, restored("ro/a.vusk", "ro/a"));
    EXPECT_EQ(r.err, failed("ro/b.vusk", "cannot open to write "));
    EXPECT_EQ(readfile(at("rw/a")), "text");
    EXPECT_TRUE(exists(at("ro/a.vusk")));
    EXPECT_EQ(readfile(at("ro/b")), "");
    EXPECT_TRUE(exists(at("ro/b.vusk")));
}

// The store cannot be had: the run stops, the input stays, the empty output stays.
TEST_F(fault, failedallocationkeepstheinput) {
#ifdef VUSK_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any ulimit -v leaves";
#endif
    put("a.vusk", makefile({"a"}));
    put("b.vusk", makefile({"b"}));
    const runresult r = runprogram("sh", {"-c", "ulimit -v 200000; exec \"$0\" -k1 -e4 -M4000 a.vusk b.vusk", prog}, dir);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, failed("a.vusk", "not enough space from malloc"));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(exists(at("a.vusk")));
    EXPECT_TRUE(exists(at("b.vusk")));
    EXPECT_EQ(readfile(at("a")), "");
    EXPECT_FALSE(exists(at("b")));
}

// A small file of several blocks, one of them with several tables, and where each
// block's bits end.
struct blockfile {
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;
    std::vector<uint64_t> ends;  // bit where each block ends
};

blockfile smallfile() {
    blockfile f;
    f.texts = {"first block", randomtext(160, 9, 7), "banana", "", "last"};
    bitwriter bw;
    for (size_t b = 0; b < f.texts.size(); ++b) {
        if (b == 1) {
            std::vector<uint32_t> used, syms;
            blocksymbols(f.texts[b], used, syms);
            const std::vector<uint32_t> flat = flatlengths(int(used.size()) + 2);
            std::vector<uint32_t> other = flat;
            std::reverse(other.begin(), other.end() - 1);
            putblockwith(bw, f.texts[b], 0, {0, 1, 2, 1, 0, 0, 2, 1}, {flat, other, flat});
        } else {
            putblock(bw, f.texts[b]);
        }
        f.ends.push_back(bw.total);
    }
    f.bytes = bw.finish();
    return f;
}

// The restored bytes of the first k blocks.
std::string firstblocks(const blockfile& f, size_t k) {
    std::string s;
    for (size_t b = 0; b < k; ++b) s += f.texts[b];
    return s;
}

// Cut at every byte: a cut file either fails with a fixed text or, when it holds every
// bit of its first blocks and the restorer cannot tell it from a shorter file, restores
// exactly those blocks. Either way the output holds only whole first blocks.
TEST_F(fault, cutateverybyte) {
    const blockfile f = smallfile();
    ASSERT_GE(f.bytes.size(), 40u);
    std::vector<std::string> args = {"-k1", "-e100000"};
    for (size_t n = 0; n < f.bytes.size(); ++n) {
        const std::string name = "cut" + std::to_string(n) + ".vusk";
        put(name, std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + long(n)));
        args.push_back(name);
    }
    const runresult r = run(args);
    const outcomes o = parse(r);
    EXPECT_EQ(o.restored.size() + o.failed.size(), f.bytes.size());
    EXPECT_EQ(r.status, std::min<size_t>(o.failed.size(), 255));
    size_t restores = 0;
    for (size_t n = 0; n < f.bytes.size(); ++n) {
        const std::string name = "cut" + std::to_string(n) + ".vusk";
        const std::string out = readfile(at("cut" + std::to_string(n)));
        // Blocks whose every bit survives the cut.
        size_t whole = 0;
        while (whole < f.ends.size() && f.ends[whole] <= 8 * n) ++whole;
        size_t k = 0;
        while (k <= whole && firstblocks(f, k) != out) ++k;
        EXPECT_LE(k, whole) << name << " holds bytes of no whole first blocks";
        if (o.restored.count(name)) {
            ++restores;
            EXPECT_EQ(out, firstblocks(f, whole)) << name;
            EXPECT_FALSE(exists(at(name))) << name;
            // Only the look-ahead after the last whole block (one refill of at most 24
            // bits from the start of its end-of-block code) may be missing; a cut any
            // later lies inside a block that was started, which fails.
            ASSERT_GT(whole, 0u) << name;
            EXPECT_LT(8 * n, f.ends[whole - 1] + 32) << name;
        } else {
            EXPECT_TRUE(o.failed.count(name)) << name;
            EXPECT_TRUE(exists(at(name))) << name;
        }
    }
    // Some cuts fall on the byte where a block ends and restore its first blocks.
    EXPECT_GT(restores, 0u);
}

// Every single bit flipped: each damaged file restores or fails with one of the fixed
// texts; nothing crashes, hangs or reports anything else, and only restored inputs go.
TEST_F(fault, everysinglebitflip) {
    const blockfile f = smallfile();
    std::vector<std::string> args = {"-k1", "-e100000"};
    for (size_t bit = 0; bit < 8 * f.bytes.size(); ++bit) {
        std::vector<uint8_t> b = f.bytes;
        b[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        const std::string name = "flip" + std::to_string(bit) + ".vusk";
        put(name, b);
        args.push_back(name);
    }
    const runresult r = run(args);
    ASSERT_GE(r.status, 0) << "lorv did not exit normally";
    const outcomes o = parse(r);
    EXPECT_EQ(o.restored.size() + o.failed.size(), 8 * f.bytes.size());
    EXPECT_EQ(r.status, std::min<size_t>(o.failed.size(), 255));
    EXPECT_GT(o.failed.size(), 0u);
    for (const auto& name : o.restored) EXPECT_FALSE(exists(at(name))) << name;
    for (const auto& [name, text] : o.failed) EXPECT_TRUE(exists(at(name))) << name;
}

}  // namespace
