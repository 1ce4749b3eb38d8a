// lorv's output files: a file that exists under the output name is replaced only by a
// restore that succeeded, and what lorv writes takes the input's permission bits, owner,
// group and modification time. Each case checks the text, the exit status and every
// file left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <set>

#include "blockwriter.h"
#include "infolder.h"
#include "runner.h"
#include "texts.h"

namespace {

const std::string lorv = LORV_PATH;

using lorvtext::failed;
using lorvtext::restored;

struct stat statof(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

void setmtime(const std::string& path, time_t sec) {
    const struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A prefix that runs the program under a umask.
std::vector<std::string> withumask(const std::string& mask, const std::string& more = "") {
    return {"sh", "-c", "umask " + mask + "; " + more + "exec \"$0\" \"$@\""};
}

const std::string first = randomtext(3000, 26, 1), second = randomtext(100000, 26, 2);

// Two blocks: a good one, then the text that the row breaks.
std::vector<uint8_t> twoblocks() { return makefile({first, second}); }

class output : public infolder {
protected:
    runresult run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) const {
        return runprogram(lorv, args, dir, prefix);
    }
    runresult runasnobody(const std::vector<std::string>& args) const {
        return runprogram(lorv, args, dir, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    // The input a.vusk with mode 0640 and an old time.
    void putinput(const std::vector<uint8_t>& bytes, mode_t mode = 0640) const {
        writefile(at("a.vusk"), bytes);
        chmod(at("a.vusk").c_str(), mode);
        setmtime(at("a.vusk"), 1000000000);
    }
    // The precious file under the output name.
    void putexisting(mode_t mode = 0604) const {
        writefile(at("a"), "precious, the only copy");
        chmod(at("a").c_str(), mode);
        setmtime(at("a"), 1200000000);
    }
};

// Every way a restore fails, over an existing file and over no file. Over a file, the
// run leaves every file exactly as it was (no temporary file either); over no file, the
// blocks restored before the failure stay under the output name, with the input's bits
// but not its time, so that they never look like a finished restore.
TEST_F(output, failedrestores) {
    std::vector<uint8_t> damaged = twoblocks();
    damaged[damaged.size() / 2] ^= 0x10;
    std::vector<uint8_t> cut = twoblocks();
    cut.resize(cut.size() - 3);
    struct row {
        std::string title;
        std::vector<uint8_t> input;
        std::vector<std::string> args, prefix;
        std::string text;
    };
    const row rows[] = {
        {"too small a block size", twoblocks(), {"-K1", "a.vusk"}, {}, "blocksize too small"},
        {"a damaged block", damaged, {"a.vusk"}, {}, "block transform wrong"},
        {"a cut file", cut, {"a.vusk"}, {}, "end of file too early "},
        {"a write failure", twoblocks(), {"a.vusk"}, withumask("022", "ulimit -f 40; "), "cannot write output"},
        // The store cannot be had: the run stops with the error limit plus one.
        {"no memory for the store", twoblocks(), {"-M4000", "a.vusk"}, withumask("022", "ulimit -v 200000; "),
         "not enough space from malloc"},
    };
    for (const row& r : rows) {
#ifdef VUSK_SANITIZED
        if (r.text == "not enough space from malloc") continue;  // the sanitizers reserve more address space
#endif
        const int status = r.text == "not enough space from malloc" ? 2 : 1;
        for (const bool existed : {true, false}) {
            SCOPED_TRACE(r.title + (existed ? ", over a file" : ", over no file"));
            removetree(dir);
            dir = maketempdir();
            putinput(r.input);
            if (existed) putexisting();
            const tree before = snapshot(dir);
            const runresult o = run(r.args, r.prefix);
            EXPECT_EQ(o.status, status);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, failed("a.vusk", r.text));
            const tree after = snapshot(dir);
            if (existed) {
                EXPECT_EQ(changes(before, after), std::set<std::string>{});
                continue;
            }
            ASSERT_EQ(changes(before, after), std::set<std::string>{"+a"});
            const std::string part = readfile(at("a"));
            EXPECT_EQ(part, (first + second).substr(0, part.size()));
            const struct stat st = statof(at("a"));
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_NE(st.st_mtim.tv_sec, 1000000000);
        }
    }
}

// A restore that succeeds replaces the file under the output name: the new file has the
// input's bits and time, not the old file's; a link stays a link and its target is
// replaced; a hard-linked output is replaced for its name alone; a name as long as the
// system allows is replaced too, its temporary name kept within the limit.
TEST_F(output, replacedonsuccess) {
    const std::string text = randomtext(5000, 26, 3);
    putinput(makefile({text}), 0600);
    putexisting(0644);
    ASSERT_EQ(link(at("a").c_str(), at("other").c_str()), 0);
    runresult r = run({"a.vusk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, restored("a.vusk", "a"));
    EXPECT_EQ(readfile(at("a")), text);
    struct stat st = statof(at("a"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(readfile(at("other")), "precious, the only copy");
    EXPECT_EQ(statof(at("other")).st_mode & 07777, 0644u);

    // Through a link: the link stays, its target is replaced, nothing else is made.
    unlink(at("a").c_str());
    mkdir(at("sub").c_str(), 0755);
    writefile(at("sub/target"), "old");
    ASSERT_EQ(symlink("sub/target", at("a").c_str()), 0);
    const tree before = snapshot(dir);
    r = run({"a.vusk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(changes(before, snapshot(dir)), std::set<std::string>{"~sub/target"});
    EXPECT_EQ(readfile(at("sub/target")), text);
    EXPECT_EQ(statof(at("sub/target")).st_mode & 07777, 0600u);

    const std::string longname(250, 'n');
    writefile(at(longname + ".vusk"), makefile({text}));
    writefile(at(longname), "old");
    r = run({longname + ".vusk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readfile(at(longname)), text);
}

// The input's permission bits, whatever the umask, over no file and over a file whose
// own bits differ.
TEST_F(output, modescarried) {
    for (const mode_t mode : {0600, 0640, 0755}) {
        for (const char* mask : {"022", "077"}) {
            for (const bool existed : {false, true}) {
                SCOPED_TRACE(std::to_string(mode) + " umask " + mask + (existed ? " over a file" : ""));
                putinput(makefile({"text"}), mode);
                unlink(at("a").c_str());
                if (existed) putexisting(0666);
                const runresult r = run({"a.vusk"}, withumask(mask));
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(readfile(at("a")), "text");
                const struct stat st = statof(at("a"));
                EXPECT_EQ(st.st_mode & 07777, mode);
                EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
            }
        }
    }
}

// Permission bits as a user whom they bind, and the owner carried where the process
// may: an existing output that cannot be written, or that lies in a folder where no
// file can be made, fails before anything is written; setuid and setgid go only with
// their owner and group.
TEST_F(output, ownersandpermissions) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners and becoming nobody needs root";
    const std::vector<uint8_t> good = makefile({"text"});
    chmod(dir.c_str(), 0777);
    struct row {
        std::string title, arg, text;
        std::function<void()> setup;
    };
    const row rows[] = {
        {"a read-only existing file", "a.vusk", "cannot open to write ", [&] {
             putinput(good, 0644);
             putexisting(0444);
         }},
        {"an existing file in a read-only folder", "ro/a.vusk", "cannot open to write ", [&] {
             mkdir(at("ro").c_str(), 0777);
             writefile(at("ro/a.vusk"), good);
             writefile(at("ro/a"), "precious");
             chmod(at("ro/a").c_str(), 0666);
             chmod(at("ro").c_str(), 0555);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        removetree(dir);
        dir = maketempdir();
        r.setup();
        const tree before = snapshot(dir);
        const runresult o = runasnobody({"-k1", r.arg});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, failed(r.arg, r.text));
        EXPECT_EQ(changes(before, snapshot(dir)), std::set<std::string>{});
    }

    // Root gives the output the input's owner, group and setuid bit.
    putinput(good, 04755);
    ASSERT_EQ(chown(at("a.vusk").c_str(), 65534, 65534), 0);
    chmod(at("a.vusk").c_str(), 04755);
    putexisting(0644);
    EXPECT_EQ(run({"a.vusk"}).status, 0);
    struct stat st = statof(at("a"));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);

    // Nobody cannot give root's file away: the output is nobody's, without setuid and
    // setgid.
    removetree(dir);
    dir = maketempdir();
    putinput(good, 06755);
    const runresult o = runasnobody({"a.vusk"});
    EXPECT_EQ(o.status, 0);
    st = statof(at("a"));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Interrupted while it replaces a file: the temporary file, readable by its owner
// alone while it exists, is removed and the file it would have replaced is as it was.
// A name in dir that starts with "a." and is not a.vusk: the temporary file; empty
// when there is none yet.
std::string temporaryin(const std::string& dir) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("a.", 0) == 0 && n != "a.vusk") found = n;
        }
        closedir(d);
    }
    return found;
}

// A restore of two blocks from the FIFO a.vusk over the existing file a, stopped
// half-way: the restore waits for the rest once its temporary file is made.
class waiting : public output {
protected:
    const std::vector<uint8_t> bytes = makefile({randomtext(100000, 26, 4), randomtext(100000, 26, 5)});
    pid_t pid = -1;
    int fd = -1;
    void SetUp() override {
        output::SetUp();
        ASSERT_EQ(mkfifo(at("a.vusk").c_str(), 0644), 0);
        putexisting(0644);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        output::TearDown();
    }
    // Starts lorv and feeds it half the file.
    void start() {
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(lorv.c_str(), lorv.c_str(), "a.vusk", static_cast<char*>(nullptr));
            _exit(127);
        }
        fd = ::open(at("a.vusk").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    }
    // The temporary file's name once it shows: looked for without a pause at first, so
    // that it is seen as soon as it is made.
    std::string temporary() const {
        std::string temp;
        for (int tries = 0; tries < 20000 && temp.empty(); ++tries) {
            temp = temporaryin(dir);
            if (temp.empty() && tries > 10000) usleep(1000);
        }
        return temp;
    }
    // Closes the FIFO (the end of the input, where the restore still reads) and waits.
    int wait() {
        close(fd);
        fd = -1;
        int ws = 0;
        waitpid(pid, &ws, 0);
        return ws;
    }
};

// Interrupted while it replaces a file: the temporary file is removed and the file it
// would have replaced is as it was. Each signal many times, sent the moment the
// temporary file shows: one that comes while the file is being made must not leave it
// behind either.
TEST_F(waiting, interruptedreplacement) {
    const tree before = snapshot(dir);
    for (int round = 0; round < 60; ++round) {
        const int sig = std::array{SIGINT, SIGTERM, SIGHUP}[round % 3];
        SCOPED_TRACE(testing::Message() << "signal " << sig << ", round " << round);
        start();
        ASSERT_FALSE(temporary().empty()) << "no temporary file seen";
        kill(pid, sig);
        const int ws = wait();
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig);
        ASSERT_EQ(changes(before, snapshot(dir)), std::set<std::string>{});
    }
}

// While the restore waits, the temporary file can be read by its owner alone; the rest
// of the file completes the restore, which replaces the old file.
TEST_F(waiting, temporaryisprivate) {
    start();
    const std::string temp = temporary();
    ASSERT_FALSE(temp.empty()) << "no temporary file seen";
    EXPECT_EQ(statof(at(temp)).st_mode & 077, 0u);
    const size_t half = bytes.size() / 2;
    ASSERT_EQ(write(fd, bytes.data() + half, bytes.size() - half), ssize_t(bytes.size() - half));
    const int ws = wait();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_EQ(readfile(at("a")), randomtext(100000, 26, 4) + randomtext(100000, 26, 5));
    EXPECT_EQ(temporaryin(dir), "");
}

}  // namespace
