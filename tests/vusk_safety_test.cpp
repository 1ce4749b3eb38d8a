// vusk and the user's files: wrong switches touch nothing, an existing output or an
// input that is not a regular file is refused without -f, no file named makes vusk a
// filter from standard input to standard output, an ignored hangup stays ignored, the
// owner of the input is carried over, and long names compress. Every row checks the
// text, the exit status and every file left in the folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "infolder.h"
#include "runner.h"
#include "terminal.h"
#include "texts.h"

namespace {

const std::string vuskbin = VUSKBIN;
const std::string lorvbin = LORVBIN;
const std::string wrong = " option wrong ";
const std::string exists_ = "output file exists: not replaced without -f";
const std::string notfile = "not a regular file: not compressed without -f";
const std::string ttyin = "standard input is a terminal: name a file (vusk -h for help)";

using vusktext::failed;

using names = std::set<std::string>;

// What vusk makes of a text under a name, in a clean folder: the bytes and the report.
using made = packedfile;
made reference(const std::string& name, const std::string& text, const std::vector<std::string>& sw = {}) {
    const made m = packfile(vuskbin, name, text, sw);
    EXPECT_EQ(m.status, 0) << name << m.err;
    return m;
}

// A shell that sets things up, then runs the program with its arguments; a run that
// would wait for ever is ended after a while (status 124).
std::vector<std::string> shell(const std::string& script) {
    return {"sh", "-c", script + "\nexec timeout 20 \"$0\" \"$@\""};
}

// Opens a FIFO for writing once the child pid has opened it for reading; -1 when the
// child ended first.
int openwriter(const std::string& fifo, pid_t pid) {
    for (;;) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) != 0) return -1;
        usleep(1000);
    }
}

class safety : public infolder {
protected:
    runresult run(const std::vector<std::string>& args, const std::string& script = "") const {
        return runprogram(vuskbin, args, dir, shell(script));
    }
    std::string mode(const std::string& name) const {
        struct stat st;
        return lstat(at(name).c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) : "none";
    }
};

// A malformed value, anywhere on the line, stops the run before any file is touched:
// -k1 before or after the file removes nothing, and no archive is made.
TEST_F(safety, wrongswitches) {
    put("plain", "some text that must stay");
    put("plain2", "more text");
    const struct {
        std::vector<std::string> args;
        std::string culprit;
        int status;
    } table[] = {
        {{"-kx", "plain"}, "-kx", 2},
        {{"-k1c", "plain"}, "-k1c", 2},
        {{"-c5", "plain"}, "-c5", 2},
        {{"-k1", "-dK", "plain"}, "-dK", 2},
        {{"-k1", "-10", "plain"}, "-10", 2},
        {{"-k1", "-9x", "plain"}, "-9x", 2},
        {{"-k1", "--threads", "plain"}, "--threads", 2},
        {{"-k1", "--threads=", "plain"}, "--threads=", 2},
        {{"-k1", "--threads=x", "plain"}, "--threads=x", 2},
        {{"-k1", "--threads=1025", "plain"}, "--threads=1025", 2},
        {{"-k1", "--stdout=1", "plain"}, "--stdout=1", 2},
        {{"-k1", "--rm1", "plain"}, "--rm1", 2},
        {{"-k1", "---", "plain"}, "---", 2},
        {{"-k1", "-K9OO", "plain"}, "-K9OO", 2},
        {{"-k2", "plain"}, "-k2", 2},
        {{"-k-1", "plain"}, "-k-1", 2},
        {{"-k1x", "plain"}, "-k1x", 2},
        {{"-k1", "-K", "plain"}, "-K", 2},
        {{"-k1", "-K0", "plain"}, "-K0", 2},
        {{"-k1", "-K2147484", "plain"}, "-K2147484", 2},
        {{"-k1", "-K99999999999999999999999", "plain"}, "-K99999999999999999999999", 2},
        {{"-k1", "-K+5", "plain"}, "-K+5", 2},
        {{"-k1", "-M", "plain"}, "-M", 2},
        {{"-k1", "-M0", "plain"}, "-M0", 2},
        {{"-k1", "-M2148", "plain"}, "-M2148", 2},
        {{"-k1", "-M1.5", "plain"}, "-M1.5", 2},
        {{"-k1", "-T1025", "plain"}, "-T1025", 2},
        {{"-k1", "-Tx", "plain"}, "-Tx", 2},
        {{"-k1", "-T-1", "plain"}, "-T-1", 2},
        {{"-k1", "-T 4", "plain"}, "-T 4", 2},
        {{"-k1", "-e", "plain"}, "-e", 2},
        {{"-k1", "-e0", "plain"}, "-e0", 2},
        {{"-k1", "-e2147483648", "plain"}, "-e2147483648", 2},
        {{"-k1", "-e2x", "plain"}, "-e2x", 2},
        {{"-k1", "-s4", "plain"}, "-s4", 2},
        {{"-k1", "-s-1", "plain"}, "-s-1", 2},
        {{"-k1", "-sx", "plain"}, "-sx", 2},
        {{"-k1", "-m740", "plain"}, "-m740", 2},
        {{"-k1", "-m049", "plain"}, "-m049", 2},
        {{"-k1", "-m1000", "plain"}, "-m1000", 2},
        {{"-k1", "-m12a", "plain"}, "-m12a", 2},
        {{"-k1", "-w1x", "plain"}, "-w1x", 2},
        {{"-k1", "-w-1", "plain"}, "-w-1", 2},
        {{"-k1", "-c2", "plain"}, "-c2", 2},
        {{"-k1", "-cx", "plain"}, "-cx", 2},
        {{"-k1", "-f0", "plain"}, "-f0", 2},
        {{"-k1", "-fK", "plain"}, "-fK", 2},
        {{"-k1", "--forc", "plain"}, "--forc", 2},
        {{"-k1", "--force=yes", "plain"}, "--force=yes", 2},
        {{"-k1", "-j", "plain"}, "-j", 2},
        {{"-k1", "-qj", "plain"}, "-qj", 2},
        // After the files: still nothing is done.
        {{"-k1", "plain", "plain2", "-kx"}, "-kx", 2},
        {{"-k1", "plain", "-T", "plain2", "-K9OO"}, "-K9OO", 2},
        // The status is 2 whatever the error limit; -h does not hide a wrong switch.
        {{"-e4", "-k1", "plain", "-m800"}, "-m800", 2},
        {{"-k1", "-kx", "-e4", "plain"}, "-kx", 2},
        {{"-h", "-k1", "-K0", "plain"}, "-K0", 2},
        // With no file named, standard input is not read either.
        {{"-kx"}, "-kx", 2},
        {{"-d", "-kx"}, "-kx", 2},
    };
    const tree before = snapshot(dir);
    for (const auto& c : table) {
        const runresult r = run(c.args, "exec < plain");
        EXPECT_EQ(r.status, c.status) << c.culprit;
        EXPECT_EQ(r.err, vusktext::refused("unknown option " + c.culprit)) << c.culprit;
        EXPECT_EQ(r.out, "") << c.culprit;
        EXPECT_EQ(changes(before, snapshot(dir)), names{}) << c.culprit;
    }
}

// The forms that are right: a value of digits alone (none is 0), within its range.
TEST_F(safety, rightswitches) {
    const std::string text = words(3000, 1);
    const made plain = reference("t", text, {"-s0"});
    const made small = reference("t", text, {"-s0", "-K1"});
    const struct {
        std::vector<std::string> args;
        names changed;
        const made* expect;
    } table[] = {
        {{"-k", "t"}, {"+t.vusk"}, &plain},
        {{"-k0", "t"}, {"+t.vusk"}, &plain},
        {{"-k1", "t"}, {"-t", "+t.vusk"}, &plain},
        {{"-k01", "t"}, {"-t", "+t.vusk"}, &plain},
        {{"-K0001", "t"}, {"+t.vusk"}, &small},
        {{"-K1", "-T", "-w", "-w99", "-e1", "-s", "t"}, {"+t.vusk"}, &small},
        {{"-K1", "-c", "-c0", "t"}, {"+t.vusk"}, &small},
        {{"-K1", "-c1", "-k1", "t"}, {}, &small},
        {{"--force", "-K1", "-M1", "-K1", "t"}, {"+t.vusk"}, &small},
        {{"-m", "t"}, {"+t.vusk"}, nullptr},
        {{"-m739", "-T1024", "t"}, {"+t.vusk"}, nullptr},
        // Value-less letters grouped: -kc keeps the input and writes to standard
        // output, as does -ck; -k1 -c keeps it too.
        {{"-K1", "-kc", "t"}, {}, &small},
        {{"-K1", "-ck", "t"}, {}, &small},
        {{"-K1", "-k1", "-fc", "t"}, {}, &small},
        {{"-K1", "--keep", "--stdout", "t"}, {}, &small},
        {{"-K1", "--rm", "t"}, {"-t", "+t.vusk"}, &small},
        {{"-K1", "-qk1", "t"}, {"-t", "+t.vusk"}, &small},
        {{"-K1", "-vq", "-f1", "-K1", "t"}, {"+t.vusk"}, &small},
        {{"-zK1", "--threads=3", "t"}, {"+t.vusk"}, &small},
    };
    for (const auto& c : table) {
        const std::string what = c.args.front() + " " + c.args[1];
        put("t", text);
        std::remove(at("t.vusk").c_str());
        const tree before = snapshot(dir);
        std::vector<std::string> args = {"-s0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const runresult r = run(args);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(changes(before, snapshot(dir)), c.changed) << what;
        const bool tostdout = c.changed.empty();
        if (c.expect != nullptr) {
            EXPECT_TRUE((tostdout ? r.out : readfile(at("t.vusk"))) == c.expect->bytes) << what;
        } else {
            std::remove(at("t").c_str());
            EXPECT_EQ(runprogram(lorvbin, {"-s0", "t.vusk"}, dir).status, 0) << what;
            EXPECT_TRUE(readfile(at("t")) == text) << what;
        }
    }
}

// What lies under the output name: refused without -f whatever it is; with -f a file or
// a link is replaced by the new file (the file a link points to is not written), a
// FIFO is written as it stands, and a folder fails.
TEST_F(safety, existingoutputs) {
    const made ref = reference("a", "the input text\n", {"-s0"});
    const struct {
        const char* title;
        void (*setup)(const std::string& dir);
        int forcedstatus;
        std::string forcedtext;
        names forcedchanges;  // under -f -k1
    } table[] = {
        {"archive", [](const std::string& d) { writefile(d + "/a.vusk", "old archive"); }, 0, "", {"-a", "~a.vusk"}},
        {"emptyfile", [](const std::string& d) { writefile(d + "/a.vusk", ""); }, 0, "", {"-a", "~a.vusk"}},
        {"danglinglink", [](const std::string& d) { EXPECT_EQ(symlink("nothing", (d + "/a.vusk").c_str()), 0); },
         0, "", {"-a", "~a.vusk"}},
        {"linktoother", [](const std::string& d) { EXPECT_EQ(symlink("other", (d + "/a.vusk").c_str()), 0); },
         0, "", {"-a", "~a.vusk"}},
        {"hardlinktoother", [](const std::string& d) { EXPECT_EQ(link((d + "/other").c_str(), (d + "/a.vusk").c_str()), 0); },
         0, "", {"-a", "~a.vusk"}},
        // Read under -f by a reader that copies it to "got".
        {"linktofifo", [](const std::string& d) {
             EXPECT_EQ(mkfifo((d + "/p").c_str(), 0600), 0);
             EXPECT_EQ(symlink("p", (d + "/a.vusk").c_str()), 0);
         }, 0, "", {"-a", "+got"}},
        {"folder", [](const std::string& d) { EXPECT_EQ(mkdir((d + "/a.vusk").c_str(), 0755), 0); },
         1, "cannot open to write ", {}},
        {"linktoinput", [](const std::string& d) { EXPECT_EQ(symlink("a", (d + "/a.vusk").c_str()), 0); },
         1, "cannot open to write ", {}},
    };
    for (const auto& c : table) {
        for (const bool force : {false, true}) {
            removetree(dir);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            put("a", "the input text\n");
            put("other", "another file");
            c.setup(dir);
            const tree before = snapshot(dir);
            std::vector<std::string> args = {"-s0", "-k1", "a"};
            if (force) args.insert(args.begin(), "-f");
            const bool reader = force && std::string(c.title) == "linktofifo";
            const runresult r = reader ? runprogram(vuskbin, args, dir,
                                                    {"sh", "-c", "cat p > got & timeout 20 \"$0\" \"$@\"; s=$?; wait; exit $s"})
                                       : run(args);
            const std::string what = std::string(c.title) + (force ? " with -f" : "");
            EXPECT_EQ(r.status, force ? c.forcedstatus : 1) << what;
            const std::string text = force ? c.forcedtext : exists_;
            EXPECT_EQ(r.err, text.empty() ? "" : failed("a", text)) << what;
            EXPECT_EQ(changes(before, snapshot(dir)), force ? c.forcedchanges : names{}) << what;
            EXPECT_EQ(readfile(at("other")), "another file") << what;
            if (reader) {
                EXPECT_TRUE(readfile(at("got")) == ref.bytes) << what;
            } else if (force && c.forcedstatus == 0) {
                struct stat st;
                ASSERT_EQ(lstat(at("a.vusk").c_str(), &st), 0) << what;
                EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
                EXPECT_EQ(st.st_nlink, 1u) << what;
                EXPECT_TRUE(readfile(at("a.vusk")) == ref.bytes) << what;
            }
        }
    }
}

// What lies under the output name of a restore: refused without -f whatever it is; with
// -f a file or a link is replaced by the restored file (the file a link points to is
// never written), under -k1 too, where the input then goes.
TEST_F(safety, existingrestoreoutputs) {
    const std::string text = "the restored text\n";
    const made ref = reference("t", text, {"-s0"});
    const struct {
        const char* title;
        void (*setup)(const std::string& dir);
    } table[] = {
        {"file", [](const std::string& d) { writefile(d + "/t", "old text"); }},
        {"linktoother", [](const std::string& d) { EXPECT_EQ(symlink("other", (d + "/t").c_str()), 0); }},
        {"danglinglink", [](const std::string& d) { EXPECT_EQ(symlink("nothing", (d + "/t").c_str()), 0); }},
        {"hardlinktoother", [](const std::string& d) { EXPECT_EQ(link((d + "/other").c_str(), (d + "/t").c_str()), 0); }},
    };
    for (const auto& c : table) {
        for (const bool force : {false, true}) {
            for (const bool rm : {false, true}) {
                const std::string what = std::string(c.title) + (force ? " -f" : "") + (rm ? " -k1" : "");
                removetree(dir);
                ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
                put("t.vusk", ref.bytes);
                put("other", "another file");
                c.setup(dir);
                const tree before = snapshot(dir);
                std::vector<std::string> args = {"-d", "t.vusk"};
                if (force) args.insert(args.begin(), "-f");
                if (rm) args.insert(args.begin(), "-k1");
                const runresult r = run(args);
                EXPECT_EQ(r.status, force ? 0 : 1) << what;
                EXPECT_EQ(r.err, force ? "" : failed("t.vusk", exists_)) << what;
                const names changed = !force ? names{} : rm ? names{"-t.vusk", "~t"} : names{"~t"};
                EXPECT_EQ(changes(before, snapshot(dir)), changed) << what;
                EXPECT_EQ(readfile(at("other")), "another file") << what;
                EXPECT_FALSE(exists(at("nothing"))) << what;
                struct stat st {};
                if (force && lstat(at("t").c_str(), &st) == 0) {
                    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << what;
                    EXPECT_EQ(readfile(at("t")), text) << what;
                }
            }
        }
    }
}

// An input that is not a regular file, named or through a link, is refused without -f
// before it is opened (a FIFO without a writer would be waited for). With -f it is read:
// the output gets the bits of a new file, and -k1 leaves the input. /dev/null itself is
// named only under -c and without -k1, so that no build of vusk can make
// /dev/null.vusk or remove /dev/null.
TEST_F(safety, inputsthatarenotfiles) {
    const made piped = reference("x", "piped text", {"-s0"});
    const made empty = reference("x", "", {"-s0"});
    ASSERT_EQ(mkfifo(at("f").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", at("nul").c_str()), 0);
    ASSERT_EQ(symlink("f", at("linktofifo").c_str()), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(at("s").size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, at("s").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const struct {
        std::vector<std::string> args;
        std::string culprit;
        std::string script;  // a writer for the FIFO
        int status;
        std::string text;
        names changed;
        std::string out;  // under -c
        std::string bytes;  // of the output made
    } table[] = {
        {{"-k1", "f"}, "f", "", 1, notfile, {}, "", ""},
        {{"-k1", "linktofifo"}, "linktofifo", "", 1, notfile, {}, "", ""},
        {{"-k1", "nul"}, "nul", "", 1, notfile, {}, "", ""},
        {{"-c", "/dev/null"}, "/dev/null", "", 1, notfile, {}, "", ""},
        {{"-k1", "s"}, "s", "", 1, notfile, {}, "", ""},
        {{"-k1", "-f", "f"}, "f", "printf 'piped text' > f &", 0, "", {"+f.vusk"}, "", piped.bytes},
        {{"-k1", "-f", "linktofifo"}, "linktofifo", "printf 'piped text' > f &", 0, "", {"+linktofifo.vusk"}, "", piped.bytes},
        {{"-k1", "-f", "nul"}, "nul", "", 0, "", {"+nul.vusk"}, "", empty.bytes},
        {{"-f", "-c", "/dev/null"}, "/dev/null", "", 0, "", {}, empty.bytes, ""},
        {{"-k1", "-f", "s"}, "s", "", 1, "cannot open to read", {}, "", ""},
    };
    for (const auto& c : table) {
        const tree before = snapshot(dir);
        std::vector<std::string> args = {"-s0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const runresult r = run(args, "umask 022; " + c.script);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.culprit;
        EXPECT_EQ(r.err, c.text.empty() ? "" : failed(c.culprit, c.text)) << c.culprit;
        EXPECT_TRUE(r.out == c.out) << c.culprit;
        EXPECT_EQ(changes(before, snapshot(dir)), c.changed) << c.args[1] << " " << c.culprit;
        if (!c.bytes.empty()) {
            const std::string made = c.culprit + ".vusk";
            EXPECT_TRUE(readfile(at(made)) == c.bytes) << c.culprit;
            EXPECT_EQ(mode(made), std::to_string(0644)) << c.culprit;
            std::remove(at(made).c_str());
        }
    }
    close(sock);
}

// No file named: standard input, a file or a pipe, compressed to standard output with
// the switches given, silent but for the report of -s1 on standard error; lorv restores the bytes. Nothing
// in the folder changes, -k1 or not. A terminal on standard output is refused.
TEST_F(safety, filter) {
    const std::string text = words(250000, 2) + randombytes(50000, 3);
    put("in", text);
    const made ref = reference("in", text, {"-s0"});
    const made small = reference("in", text, {"-s0", "-K1"});
    const std::string report = "\n file - compressed as  -, " + std::to_string(text.size()) + " to " +
                               std::to_string(ref.bytes.size());
    const struct {
        bool pipe;  // else standard input is the file
        std::vector<std::string> args;
        const made* expect;
        std::string err;  // its start
    } table[] = {
        {false, {}, &ref, ""},
        {false, {"-s1"}, &ref, report},
        {false, {"-s0", "-k1"}, &ref, ""},
        {false, {"-K1", "-s0", "-T4"}, &small, ""},
        {false, {"-T1", "-s0", "-f"}, &ref, ""},
        {true, {"-s0"}, &ref, ""},
        {true, {"-s0", "-T1", "-k1"}, &ref, ""},
        {true, {}, &ref, ""},
        {true, {"-s1"}, &ref, report},
    };
    const tree before = snapshot(dir);
    for (const auto& c : table) {
        const std::vector<std::string> prefix = {
            "sh", "-c", c.pipe ? "cat in | timeout 20 \"$0\" \"$@\"" : "exec timeout 20 \"$0\" \"$@\" < in"};
        const runresult r = runprogram(vuskbin, c.args, dir, prefix);
        const std::string what = std::string(c.pipe ? "pipe" : "file") + (c.args.empty() ? "" : " " + c.args.back());
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_TRUE(r.out == c.expect->bytes) << what;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << what;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << what;
        }
        EXPECT_EQ(changes(before, snapshot(dir)), names{}) << what;
    }
    // lorv restores what the filter wrote.
    const runresult r = runprogram("sh", {"-c", "\"$0\" -s0 < in > back.vusk && \"$1\" -s0 back.vusk", vuskbin, lorvbin}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readfile(at("back")) == text);
}

// The forms tar and make rules use: tar's compressor switch, and a pipe into vusk
// without a name; none of them prints anything on success.
TEST_F(safety, tar) {
    if (runprogram("tar", {"--version"}, dir).status != 0) GTEST_SKIP() << "needs tar";
    ASSERT_EQ(mkdir(at("small").c_str(), 0755), 0);
    put("small/a", words(20000, 4));
    put("small/b", randombytes(3000, 5));
    const runresult r = runprogram(
        "sh",
        {"-c",
         "tar cf expect.tar small && tar -I \"$0\" -cf x.tar.vusk small && tar cf - small | \"$0\" > y.tar.vusk && "
         "mkdir x y z && tar -I \"$0\" -tf x.tar.vusk > /dev/null && tar -I \"$0\" -xf x.tar.vusk -C z && "
         "mv x.tar.vusk x/ && mv y.tar.vusk y/ && \"$1\" -s0 x/x.tar.vusk y/y.tar.vusk",
         vuskbin, lorvbin},
        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(readfile(at("z/small/a")) == readfile(at("small/a")));
    EXPECT_TRUE(readfile(at("x/x.tar")) == readfile(at("expect.tar")));
    EXPECT_TRUE(readfile(at("y/y.tar")) == readfile(at("expect.tar")));
    EXPECT_GT(readfile(at("expect.tar")).size(), 20000u);
}

// A terminal on standard input with no file named: refused with status 2 (-h prints
// the usage text), nothing read or made. A terminal on standard output with no file named:
// refused, nothing reaches it.
TEST_F(safety, terminals) {
    put("in", "some text");
    const terminal tty;
    ASSERT_GE(tty.slave, 0);
    const struct {
        std::vector<std::string> args;
        bool ttyin;  // else the terminal is standard output, standard input the file
        int status;
        std::string out, err;
    } table[] = {
        {{}, true, 2, "", failed("-", ttyin)},
        {{"-K1", "-k1"}, true, 2, "", failed("-", ttyin)},
        {{"-d"}, true, 2, "", failed("-", "compressed data not read from a terminal")},
        {{"-t"}, true, 2, "", failed("-", "compressed data not read from a terminal")},
        {{"-h"}, true, 0, "usage: vusk", ""},
        {{"-kx"}, true, 2, "", vusktext::refused("unknown option -kx")},
        {{}, false, 1, "", failed("-", "compressed data not written to a terminal")},
        {{"-T4"}, false, 1, "", failed("-", "compressed data not written to a terminal")},
    };
    const tree before = snapshot(dir);
    const std::string side = maketempdir();
    const std::string out = side + "/out", err = side + "/err";
    for (const auto& c : table) {
        const std::string what = (c.args.empty() ? "no switch" : c.args.front()) + (c.ttyin ? " tty in" : " tty out");
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0 || !freopen(err.c_str(), "wb", stderr)) _exit(126);
            const int i = c.ttyin ? tty.slave : open("in", O_RDONLY);
            const int o = c.ttyin ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : tty.slave;
            if (i < 0 || o < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0) _exit(126);
            std::vector<char*> argv{const_cast<char*>(vuskbin.c_str())};
            for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == c.status) << what;
        const std::string printed = c.ttyin ? readfile(out) : "";
        EXPECT_EQ(printed.substr(0, c.out.size()), c.out) << what;
        if (c.out.empty()) {
            EXPECT_EQ(printed, "") << what;
        }
        EXPECT_EQ(readfile(err), c.err) << what;
        std::remove(out.c_str());
        std::remove(err.c_str());
        EXPECT_EQ(tty.drain(), "") << what << ": bytes reached the terminal";
        EXPECT_EQ(changes(before, snapshot(dir)), names{}) << what;
    }
    removetree(side);
}

// Started with SIGHUP ignored (as nohup starts it), vusk keeps it ignored: a hangup in
// the middle of a file does not end the run. The input is a FIFO whose writer is this
// test: once its open returns, vusk has set up its signals and is reading.
TEST_F(safety, ignoredhangup) {
    ASSERT_EQ(mkfifo(at("f").c_str(), 0600), 0);
    const std::string text = words(300000, 6);
    const made ref = reference("f", text, {"-s0"});
    // A writer whose reader died gets an error, not the signal.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGHUP, SIG_IGN);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(vuskbin.c_str(), vuskbin.c_str(), "-s0", "-f", "f", static_cast<char*>(nullptr));
        _exit(127);
    }
    const int fd = openwriter(at("f"), pid);
    ASSERT_GE(fd, 0);
    const size_t half = text.size() / 2;
    ASSERT_EQ(write(fd, text.data(), half), ssize_t(half));
    EXPECT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_EQ(write(fd, text.data() + half, text.size() - half), ssize_t(text.size() - half));
    close(fd);
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "ended by signal " << (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    EXPECT_TRUE(readfile(at("f.vusk")) == ref.bytes);
    // Not ignored, a hangup ends the run and removes the temporary file.
    std::remove(at("f.vusk").c_str());
    const tree before = snapshot(dir);
    const pid_t second = fork();
    if (second == 0) {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(vuskbin.c_str(), vuskbin.c_str(), "-s0", "-f", "f", static_cast<char*>(nullptr));
        _exit(127);
    }
    const int fd2 = openwriter(at("f"), second);
    ASSERT_GE(fd2, 0);
    ASSERT_EQ(write(fd2, text.data(), half), ssize_t(half));
    EXPECT_EQ(kill(second, SIGHUP), 0);
    waitpid(second, &ws, 0);
    close(fd2);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGHUP);
    EXPECT_EQ(changes(before, snapshot(dir)), names{});
    signal(SIGPIPE, SIG_DFL);
}

// As root, the input's owner and group are carried over to a new archive and to one
// that replaces an archive of root's, and with them setuid and setgid.
TEST_F(safety, ownercarriedover) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    for (const bool replace : {false, true}) {
        for (const mode_t m : {mode_t(0640), mode_t(06750)}) {
            const std::string what = std::string(replace ? "replacing" : "new") + " mode " + std::to_string(m);
            put("a", "text of nobody's");
            ASSERT_EQ(chown(at("a").c_str(), nobody, nogroup), 0);
            ASSERT_EQ(chmod(at("a").c_str(), m), 0);
            if (replace) {
                put("a.vusk", "root's archive");
                ASSERT_EQ(chmod(at("a.vusk").c_str(), 0600), 0);
            }
            const runresult r = run({"-s0", "-f", "a"});
            EXPECT_EQ(r.status, 0) << what << r.err;
            struct stat st;
            ASSERT_EQ(stat(at("a.vusk").c_str(), &st), 0) << what;
            EXPECT_EQ(st.st_uid, nobody) << what;
            EXPECT_EQ(st.st_gid, nogroup) << what;
            EXPECT_EQ(st.st_mode & 07777, m) << what;
            std::remove(at("a.vusk").c_str());
        }
    }
}

// A name as long as a name may be once .vusk is added: the temporary name is cut to fit.
TEST_F(safety, longname) {
    const std::string name(250, 'n');
    const std::string text = words(5000, 7);
    put(name, text);
    const tree before = snapshot(dir);
    const runresult r = run({"-s0", "-k1", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(changes(before, snapshot(dir)), (names{"-" + name, "+" + name + ".vusk"}));
    EXPECT_EQ(runprogram(lorvbin, {"-s0", name + ".vusk"}, dir).status, 0);
    EXPECT_TRUE(readfile(at(name)) == text);
}

} // namespace
