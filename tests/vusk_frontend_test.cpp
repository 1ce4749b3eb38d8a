// vusk as a front end: one table of command lines (standard input a pipe or a terminal,
// standard output a file, a pipe or a terminal, an existing output or none) with the
// exact standard output, standard error, exit status and files left; restores at every
// block size vusk writes; vusk -d -Kn against lorv -Kn on damaged files; the progress
// line on a terminal and never in a pipe; the usage and version texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockwriter.h"
#include "runner.h"
#include "terminal.h"
#include "texts.h"

namespace {

const std::string vuskbin = VUSKBIN;
const std::string lorvbin = LORVBIN;

using names = std::set<std::string>;
using vusktext::failed;

const std::string wrong = " option wrong ";
const std::string exists_ = "output file exists: not replaced without -f";
const std::string toterminal = "compressed data not written to a terminal";
const std::string ttyin = "standard input is a terminal: name a file (vusk -h for help)";
const std::string vuskttyin = "compressed data not read from a terminal";
const std::string noterminator = " no .vusk terminator ";

enum class input { pipe, terminal };
enum class output { file, pipe, terminal };

// Reads what fd has until the child pid ends and fd has no more (EOF or, for a terminal,
// nothing left); appends it to *s.
void collect(int fd, pid_t pid, bool isterminal, std::string* s, int* ws) {
    bool ended = false;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, ended ? 0 : 20);
        if (ready > 0 && (p.revents & POLLIN)) {
            char buf[65536];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                s->append(buf, size_t(n));
                continue;
            }
            if (!isterminal) break;  // end of the pipe
        } else if (ready > 0 && !isterminal) {
            break;  // hung up
        }
        if (ended && ready <= 0) break;
        if (!ended && waitpid(pid, ws, WNOHANG) == pid) ended = true;
    }
    if (!ended) waitpid(pid, ws, 0);
}

struct result {
    int status;  // -1 when killed
    std::string out, err;
};

// Runs vusk in dir with standard input a pipe fed with bytes or a terminal, standard
// output a file, a pipe or a terminal, and standard error a file, or the terminal with
// errterminal (of the columns given, or of none that it tells).
result runwith(const std::vector<std::string>& args, const std::string& dir, input in, const std::string& bytes,
               output out, bool errterminal = false, const std::string& program = vuskbin,
               unsigned short columns = 0) {
    const terminal tty(columns);
    EXPECT_GE(tty.slave, 0);
    const std::string side = maketempdir();
    const std::string outfile = side + "/out", errfile = side + "/err";
    int inpipe[2] = {-1, -1}, outpipe[2] = {-1, -1};
    if (in == input::pipe && pipe(inpipe) != 0) ADD_FAILURE() << "pipe";
    if (out == output::pipe && pipe(outpipe) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        const int i = in == input::pipe ? inpipe[0] : tty.slave;
        const int o = out == output::pipe       ? outpipe[1]
                      : out == output::terminal ? tty.slave
                                                : open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = errterminal ? tty.slave : open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(dir.c_str()) != 0 || i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(126);
        for (const int fd : {inpipe[0], inpipe[1], outpipe[0], outpipe[1], tty.master, tty.slave})
            if (fd > 2) close(fd);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The writer of standard input: a process of its own, so that neither side waits.
    pid_t writer = -1;
    if (in == input::pipe) {
        close(inpipe[0]);
        writer = fork();
        if (writer == 0) {
            for (const int fd : {outpipe[0], outpipe[1], tty.master, tty.slave})
                if (fd > 2) close(fd);
            signal(SIGPIPE, SIG_IGN);
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(inpipe[1], bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            _exit(0);
        }
        close(inpipe[1]);
    }
    result r{-1, "", ""};
    int ws = 0;
    if (out == output::pipe) {
        close(outpipe[1]);
        collect(outpipe[0], pid, false, &r.out, &ws);
        close(outpipe[0]);
    } else {
        std::string shown;
        collect(tty.master, pid, true, &shown, &ws);
        if (out == output::terminal) r.out = shown;
        else r.out = readfile(outfile);
        if (errterminal) r.err = shown;
    }
    if (writer > 0) waitpid(writer, nullptr, 0);
    if (!errterminal) r.err = readfile(errfile);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    removetree(side);
    return r;
}

// What vusk makes of a text in a clean folder with the switches given.
std::string compressed(const std::string& text, std::vector<std::string> sw = {}) {
    sw.push_back("-s0");
    const packedfile p = packfile(vuskbin, "t", text, sw);
    EXPECT_EQ(p.status, 0) << p.err;
    return p.bytes;
}

// vusk's report lines.
std::string compressedline(const std::string& arg, const std::string& out, size_t nin, size_t nout,
                           const std::string& tail = "") {
    char buf[600];
    snprintf(buf, sizeof buf, "\n file %s compressed as  %s, %zu to %zu bytes, %.3f bits per byte%s\n", arg.c_str(),
             out.c_str(), nin, nout, nin > 0 ? 8.0 * double(nout) / double(nin) : 0.0, tail.c_str());
    return buf;
}
std::string intostream(const std::string& arg, size_t n) {
    return "\n file " + arg + " compressed into  -, " + std::to_string(n) + " bytes\n";
}
std::string streamline(size_t files, size_t nin, size_t nout) {
    char buf[300];
    snprintf(buf, sizeof buf, "\n %zu files compressed as  -, %zu to %zu bytes, %.3f bits per byte\n", files, nin,
             nout, 8.0 * double(nout) / double(nin));
    return buf;
}
std::string testedline(const std::string& arg) { return "\n file " + arg + " tested ok\n"; }
using lorvtext::restored;

// The texts of the table and their compressed forms.
struct fixture {
    std::string a = words(20000, 1), b = randombytes(3000, 2), big = words(250000, 3);
    std::string va = compressed(a), vb = compressed(b), vab = compressed(a + b);
    std::string vbig9 = compressed(big, {"-K900"}), vbigm1 = compressed(big, {"-M1"}), vbig1 = compressed(big, {"-1"});
    std::string bad = va.substr(0, va.size() / 2);
    std::string lorverr;  // lorv's texts for bad.vusk
    fixture() {
        const std::string d = maketempdir();
        writefile(d + "/bad.vusk", bad);
        lorverr = runprogram(lorvbin, {"-s0", "bad.vusk"}, d).err;
        removetree(d);
    }
    // vusk's failure of the damaged file under the name arg: lorv's texts in vusk's form.
    std::string badtext(const std::string& arg) const { return vusktext::fromlorv(lorverr, arg); }
};

struct row {
    std::string title;
    std::vector<std::string> args;
    std::map<std::string, std::string> have;  // the folder before
    input in;
    std::string stdinbytes;
    output out;
    int status;
    std::string stdoutbytes, stderrtext;
    names changed;
    std::map<std::string, std::string> after;  // bytes of files afterwards
};

std::vector<row> rows(const fixture& f) {
    const std::string A = f.a, B = f.b;
    const std::string la = compressedline("a", "a.vusk", A.size(), f.va.size());
    const std::string lb = compressedline("b", "b.vusk", B.size(), f.vb.size());
    const std::string big9 = compressedline("big", "big.vusk", f.big.size(), f.vbig9.size(), ", restore with lorv -K900");
    const std::string bigm1 = compressedline("big", "big.vusk", f.big.size(), f.vbigm1.size(), ", restore with lorv -M1");
    const std::string stream = intostream("a", A.size()) + intostream("b", B.size()) +
                               streamline(2, A.size() + B.size(), f.vab.size());
    const std::string unknownx = vusktext::refused("unknown option -x");
    const input P = input::pipe, T = input::terminal;
    const output F = output::file, O = output::pipe, Y = output::terminal;
    return {
        // Compression: silent on success; the filter, files, standard output, several
        // files; the report lines of -s1 on standard error.
        {"filter", {}, {}, P, A, O, 0, f.va, "", {}, {}},
        {"filterreport", {"-s1"}, {}, P, A, O, 0, f.va, compressedline("-", "-", A.size(), f.va.size()), {}, {}},
        {"filterdash", {"-q", "-"}, {}, P, A, F, 0, f.va, "", {}, {}},
        {"filterquietcompress", {"-zq"}, {}, P, A, O, 0, f.va, "", {}, {}},
        {"filtertoterminal", {}, {}, P, A, Y, 1, "", failed("-", toterminal), {}, {}},
        {"terminalin", {}, {}, T, "", O, 2, "", failed("-", ttyin), {}, {}},
        {"terminalinwithkeep", {"-k1", "-f"}, {}, T, "", F, 2, "", failed("-", ttyin), {}, {}},
        {"file", {"a"}, {{"a", A}}, T, "", Y, 0, "", "", {"+a.vusk"}, {{"a.vusk", f.va}}},
        {"filereport", {"-s1", "a"}, {{"a", A}}, T, "", Y, 0, "", la, {"+a.vusk"}, {{"a.vusk", f.va}}},
        {"existingoutput", {"a"}, {{"a", A}, {"a.vusk", "old"}}, P, "", O, 1, "", failed("a", exists_), {}, {}},
        {"forced", {"-f", "a"}, {{"a", A}, {"a.vusk", "old"}}, P, "", O, 0, "", "", {"~a.vusk"}, {{"a.vusk", f.va}}},
        {"tostdout", {"-c", "a"}, {{"a", A}}, P, "", F, 0, f.va, "", {}, {}},
        {"tostdoutreport", {"-c", "-s1", "a"}, {{"a", A}}, P, "", F, 0, f.va,
         compressedline("a", "-", A.size(), f.va.size()), {}, {}},
        {"tostdoutterminal", {"-c", "a"}, {{"a", A}}, P, "", Y, 1, "", failed("a", toterminal), {}, {}},
        {"keepandstdout", {"-kc", "a"}, {{"a", A}, {"a.vusk", "old"}}, P, "", O, 0, f.va, "", {}, {}},
        {"rm", {"--rm", "a"}, {{"a", A}}, P, "", O, 0, "", "", {"-a", "+a.vusk"}, {{"a.vusk", f.va}}},
        {"rmrefused", {"--rm", "a"}, {{"a", A}, {"a.vusk", "old"}}, P, "", O, 1, "", failed("a", exists_), {}, {}},
        {"twofilesonestream", {"-s1", "-c", "a", "b"}, {{"a", A}, {"b", B}}, P, "", O, 0, f.vab, stream, {}, {}},
        {"streamskipsmissing", {"-c", "a", "nosuch", "b"}, {{"a", A}, {"b", B}}, P, "", F, 1, f.vab,
         failed("nosuch", "cannot open to read"), {}, {}},
        // The error limit holds inside the stream: the files after the failure stay out.
        {"streamerrorlimit", {"-c", "-e1", "a", "nosuch", "b"}, {{"a", A}, {"b", B}}, P, "", F, 1, f.va,
         failed("nosuch", "cannot open to read"), {}, {}},
        {"streamwithstdin", {"-s1", "-c", "a", "-"}, {{"a", A}}, P, B, O, 0, f.vab,
         intostream("a", A.size()) + intostream("-", B.size()) + streamline(2, A.size() + B.size(), f.vab.size()), {}, {}},
        {"everyfiletried", {"-s1", "nosuch", "a", "b"}, {{"a", A}, {"b", B}}, P, "", O, 1, "",
         failed("nosuch", "cannot open to read") + la + lb, {"+a.vusk", "+b.vusk"}, {}},
        {"errorlimit", {"-e1", "nosuch", "a"}, {{"a", A}}, P, "", O, 1, "", failed("nosuch", "cannot open to read"), {}, {}},
        {"dashdash", {"--", "-x"}, {{"-x", A}}, P, "", O, 0, "", "", {"+-x.vusk"}, {{"-x.vusk", f.va}}},
        {"wrongswitch", {"-x"}, {}, P, A, O, 2, "", unknownx, {}, {}},
        {"wrongswitchafterfiles", {"-k1", "a", "-x"}, {{"a", A}}, P, A, O, 2, "", unknownx, {}, {}},
        {"wrongvalue", {"a", "-K0"}, {{"a", A}}, P, "", O, 2, "", vusktext::refused("unknown option -K0"), {}, {}},
        {"wronglong", {"a", "--nosuch"}, {{"a", A}}, P, "", O, 2, "", vusktext::refused("unknown option --nosuch"), {}, {}},
        {"helpwithfiles", {"-k1", "a", "-h"}, {{"a", A}}, T, "", O, 0, "*usage", "", {}, {}},
        {"nine", {"-s1", "-9", "big"}, {{"big", f.big}}, P, "", O, 0, "", big9, {"+big.vusk"}, {{"big.vusk", f.vbig9}}},
        {"best", {"--best", "big"}, {{"big", f.big}}, P, "", O, 0, "", "", {"+big.vusk"}, {{"big.vusk", f.vbig9}}},
        {"fast", {"big", "--fast"}, {{"big", f.big}}, P, "", O, 0, "", "", {"+big.vusk"}, {{"big.vusk", f.vbig1}}},
        {"megablocks", {"-M1", "-s1", "big"}, {{"big", f.big}}, P, "", O, 0, "", bigm1, {"+big.vusk"},
         {{"big.vusk", f.vbigm1}}},
        // Switches after the names act on every file, as they do before them; -- still
        // ends them.
        {"rmafter", {"a", "--rm"}, {{"a", A}}, P, "", O, 0, "", "", {"-a", "+a.vusk"}, {{"a.vusk", f.va}}},
        {"forceafter", {"-k", "a", "-f"}, {{"a", A}, {"a.vusk", "old"}}, P, "", O, 0, "", "", {"~a.vusk"},
         {{"a.vusk", f.va}}},
        {"levelafter", {"big", "-K900", "-s1"}, {{"big", f.big}}, P, "", O, 0, "", big9, {"+big.vusk"},
         {{"big.vusk", f.vbig9}}},
        {"stdoutafter", {"a", "b", "-c"}, {{"a", A}, {"b", B}}, P, "", O, 0, f.vab, "", {}, {}},
        {"afterdashdash", {"a", "--", "-f"}, {{"a", A}, {"a.vusk", "old"}, {"-f", B}}, P, "", O, 1, "",
         failed("a", exists_), {"+-f.vusk"}, {{"-f.vusk", f.vb}, {"a.vusk", "old"}}},
        {"lastreportlevelcounts", {"-v", "a", "-q"}, {{"a", A}}, P, "", O, 0, "", "", {"+a.vusk"}, {}},
        // -s after -v sets the level and clears -v's sizes, time and speed.
        {"reportlevelafterverbose", {"-v", "-s1", "a"}, {{"a", A}}, P, "", O, 0, "", la, {"+a.vusk"}, {{"a.vusk", f.va}}},
        // -o: the one input's output under the name given.
        {"outputnamed", {"-o", "x.vusk", "a"}, {{"a", A}}, P, "", O, 0, "", "", {"+x.vusk"}, {{"x.vusk", f.va}}},
        {"outputglued", {"a", "-ox.vusk"}, {{"a", A}}, P, "", O, 0, "", "", {"+x.vusk"}, {{"x.vusk", f.va}}},
        {"outputfromstdin", {"-o", "x.vusk"}, {}, P, A, O, 0, "", "", {"+x.vusk"}, {{"x.vusk", f.va}}},
        {"outputdash", {"-o", "-", "a"}, {{"a", A}}, P, "", O, 0, f.va, "", {}, {}},
        {"outputrm", {"--rm", "-o", "x.vusk", "a"}, {{"a", A}}, P, "", O, 0, "", "", {"-a", "+x.vusk"},
         {{"x.vusk", f.va}}},
        {"outputexisting", {"-o", "b", "a"}, {{"a", A}, {"b", B}}, P, "", O, 1, "", failed("a", exists_),
         {}, {{"b", B}}},
        {"outputisinput", {"-f", "-o", "a", "a"}, {{"a", A}}, P, "", O, 1, "", failed("a", "cannot open to write"), {},
         {{"a", A}}},
        {"outputtwoinputs", {"-o", "x", "a", "b"}, {{"a", A}, {"b", B}}, P, "", O, 2, "",
         vusktext::refused("-o: takes one input file"), {}, {}},
        {"outputwithtest", {"-t", "-o", "x", "a.vusk"}, {{"a.vusk", f.va}}, P, "", O, 2, "",
         vusktext::refused("-o: does not go with -t"), {}, {}},
        {"outputwithstdout", {"-c", "-o", "x", "a"}, {{"a", A}}, P, "", O, 2, "",
         vusktext::refused("-o: does not go with -c"), {}, {}},
        {"outputmissingname", {"a", "-o"}, {{"a", A}}, P, "", O, 2, "", vusktext::refused("-o: needs a file name"), {},
         {}},
        {"restoreoutput", {"-d", "-o", "r", "a.vusk"}, {{"a.vusk", f.va}}, P, "", O, 0, "", "", {"+r"}, {{"r", A}}},
        {"restoreoutputanyname", {"-d", "a", "-o", "r"}, {{"a", f.va}}, P, "", O, 0, "", "", {"+r"}, {{"r", A}}},
        {"restoreoutputfromstdin", {"-d", "-o", "r"}, {}, P, f.va, O, 0, "", "", {"+r"}, {{"r", A}}},
        // Restore: names, outputs, standard input and output, failures.
        {"restore", {"-d", "a.vusk"}, {{"a.vusk", f.va}}, T, "", Y, 0, "", "", {"+a"}, {{"a", A}}},
        {"restorereport", {"-s1", "-d", "a.vusk"}, {{"a.vusk", f.va}}, T, "", Y, 0, "", restored("a.vusk", "a"), {"+a"},
         {{"a", A}}},
        {"restorelong", {"--decompress", "a.vusk"}, {{"a.vusk", f.va}}, P, "", O, 0, "", "", {"+a"}, {{"a", A}}},
        {"restorelongaliases", {"--uncompress", "a.vusk", "--to-stdout"}, {{"a.vusk", f.va}}, P, "", O, 0, A, "", {}, {}},
        {"restoreafter", {"a.vusk", "-d"}, {{"a.vusk", f.va}}, P, "", O, 0, "", "", {"+a"}, {{"a", A}}},
        {"restorestdoutafter", {"-d", "ab.vusk", "-c"}, {{"ab.vusk", f.vab}}, P, "", O, 0, A + B, "", {}, {}},
        {"restoreexisting", {"-d", "a.vusk"}, {{"a.vusk", f.va}, {"a", "old"}}, P, "", O, 1, "",
         failed("a.vusk", exists_), {}, {}},
        {"restoreforced", {"-df", "a.vusk"}, {{"a.vusk", f.va}, {"a", "old"}}, P, "", O, 0, "", "", {"~a"}, {{"a", A}}},
        {"restorenoterminator", {"-d", "a"}, {{"a", A}}, P, "", O, 1, "", failed("a", noterminator), {}, {}},
        {"restoreendingonly", {"-d", ".vusk"}, {{".vusk", f.va}}, P, "", O, 1, "", failed(".vusk", noterminator), {}, {}},
        {"restoremissing", {"-d", "nosuch.vusk"}, {}, P, "", O, 1, "", failed("nosuch.vusk", "cannot open to read"), {}, {}},
        {"restorefilter", {"-d"}, {}, P, f.va, O, 0, A, "", {}, {}},
        {"restorefilterreport", {"-d", "-s1"}, {}, P, f.va, O, 0, A, restored("-", "-"), {}, {}},
        {"restorefilterdash", {"-dq", "-"}, {}, P, f.va, F, 0, A, "", {}, {}},
        {"restoreterminalin", {"-d"}, {}, T, "", O, 2, "", failed("-", vuskttyin), {}, {}},
        {"restoretoterminal", {"-dc", "a.vusk"}, {{"a.vusk", f.va}}, P, "", Y, 0, A, "", {}, {}},
        {"restorebad", {"-d", "bad.vusk"}, {{"bad.vusk", f.bad}}, P, "", O, 1, "", f.badtext("bad.vusk"), {}, {}},
        {"restorebadexisting", {"-df", "bad.vusk"}, {{"bad.vusk", f.bad}, {"bad", "old"}}, P, "", O, 1, "", f.badtext("bad.vusk"),
         {}, {}},
        {"restorebadfilter", {"-d", "-e1", "-", "a.vusk"}, {{"a.vusk", f.va}}, P, f.bad, O, 1, "*partial",
         f.badtext("-"), {}, {}},
        {"restoreseveral", {"-dc", "-s1", "a.vusk", "nosuch.vusk", "b.vusk"}, {{"a.vusk", f.va}, {"b.vusk", f.vb}}, P, "", O, 1,
         A + B, restored("a.vusk", "-") + failed("nosuch.vusk", "cannot open to read") + restored("b.vusk", "-"), {}, {}},
        {"restorerm", {"-d", "-k1", "a.vusk"}, {{"a.vusk", f.va}}, P, "", O, 0, "", "", {"-a.vusk", "+a"}, {{"a", A}}},
        {"restorermtostdout", {"-dc", "-k1", "a.vusk"}, {{"a.vusk", f.va}}, P, "", O, 0, A, "", {}, {}},
        // -c before -d: every file restored to standard output, none into a stream.
        {"restorestdoutbeforemode", {"-c", "a.vusk", "-d", "b.vusk"}, {{"a.vusk", f.va}, {"b.vusk", f.vb}}, P, "", O,
         0, A + B, "", {}, {}},
        {"restorestream", {"-d", "ab.vusk"}, {{"ab.vusk", f.vab}}, P, "", O, 0, "", "", {"+ab"}, {{"ab", A + B}}},
        {"restoreanyblocksize", {"-d", "big.vusk"}, {{"big.vusk", f.vbig9}}, P, "", O, 0, "", "", {"+big"},
         {{"big", f.big}}},
        {"restorewithtoosmallswitch", {"-d", "-K200", "big.vusk"}, {{"big.vusk", f.vbig9}}, P, "", O, 1, "",
         failed("big.vusk", "blocksize too small"), {}, {}},
        {"restorewithswitch", {"-d", "-K900", "big.vusk"}, {{"big.vusk", f.vbig9}}, P, "", O, 0, "", "", {"+big"},
         {{"big", f.big}}},
        {"modeforevery", {"a", "-d", "b.vusk"}, {{"a", A}, {"b.vusk", f.vb}}, P, "", O, 1, "", failed("a", noterminator),
         {"+b"}, {{"b", B}}},
        // Test: nothing written; a line per file with -s1, on standard error.
        {"test", {"-t", "a.vusk", "bad.vusk", "b.vusk"}, {{"a.vusk", f.va}, {"bad.vusk", f.bad}, {"b.vusk", f.vb}}, P, "",
         O, 1, "", f.badtext("bad.vusk"), {}, {}},
        {"testreport", {"-s1", "-t", "a.vusk", "bad.vusk", "b.vusk"},
         {{"a.vusk", f.va}, {"bad.vusk", f.bad}, {"b.vusk", f.vb}}, P, "", O, 1, "",
         testedline("a.vusk") + f.badtext("bad.vusk") + testedline("b.vusk"), {}, {}},
        {"testanyname", {"--test", "-s1", "a"}, {{"a", f.va}}, P, "", Y, 0, "", testedline("a"), {}, {}},
        {"testfilter", {"-t"}, {}, P, f.va, F, 0, "", "", {}, {}},
        {"testquietgrouped", {"-tq", "a.vusk"}, {{"a.vusk", f.va}}, P, "", O, 0, "", "", {}, {}},
        {"testterminalin", {"-t"}, {}, T, "", O, 2, "", failed("-", vuskttyin), {}, {}},
        {"testtoosmall", {"-t", "-K200", "big.vusk"}, {{"big.vusk", f.vbig9}}, P, "", O, 1, "",
         failed("big.vusk", "blocksize too small"), {}, {}},
    };
}

TEST(frontend, table) {
    const fixture f;
    ASSERT_NE(f.badtext("x").find("vusk: x: "), std::string::npos);
    for (const row& r : rows(f)) {
        SCOPED_TRACE(r.title);
        const std::string dir = maketempdir();
        for (const auto& [name, bytes] : r.have) writefile(dir + "/" + name, bytes);
        const tree before = snapshot(dir);
        const result got = runwith(r.args, dir, r.in, r.stdinbytes, r.out);
        EXPECT_EQ(got.status, r.status);
        if (r.stdoutbytes == "*usage") {
            EXPECT_EQ(got.out.rfind("usage: vusk", 0), 0u) << got.out;
        } else if (r.stdoutbytes == "*partial") {
            // The bytes of the blocks before the failure, as lorv writes them.
            EXPECT_TRUE(f.a.rfind(got.out, 0) == 0) << got.out.size();
        } else {
            EXPECT_TRUE(got.out == r.stdoutbytes) << got.out.size() << " bytes, not " << r.stdoutbytes.size() << "\n"
                                                  << got.out.substr(0, 300);
        }
        EXPECT_EQ(got.err, r.stderrtext);
        EXPECT_EQ(changes(before, snapshot(dir)), r.changed);
        for (const auto& [name, bytes] : r.after) EXPECT_TRUE(readfile(dir + "/" + name) == bytes) << name;
        removetree(dir);
    }
}

// Every block size that vusk writes restores with vusk -d and no switch; -9 gives the
// bytes of -K900; the switch that the report line names is the one lorv needs.
TEST(frontend, everyblocksizerestores) {
    const std::string text = words(1200000, 5) + randombytes(900000, 6);
    const std::string dir = maketempdir();
    for (const char* sw : {"-1", "-2", "-5", "-9", "-K1", "-K250", "-M1", "-M2"}) {
        SCOPED_TRACE(sw);
        writefile(dir + "/t", text);
        const runresult c = runprogram(vuskbin, {"-f", "-s1", sw, "t"}, dir);
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, "");
        const runresult d = runprogram("sh", {"-c", "exec \"$0\" -d < t.vusk", vuskbin}, dir);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(d.out == text);
        EXPECT_EQ(d.err, "");
        const size_t at = c.err.find(", restore with lorv ");
        std::string need;
        if (at != std::string::npos) need = c.err.substr(at + 20, c.err.size() - at - 21);
        // Blocks above lorv's default name a switch; lorv restores with it, and fails without.
        const bool above = std::string(sw) != "-1" && std::string(sw) != "-2" && std::string(sw) != "-K1";
        EXPECT_EQ(!need.empty(), above) << c.err;
        std::remove((dir + "/t").c_str());
        if (above) {
            EXPECT_EQ(runprogram(lorvbin, {"-s0", "t.vusk"}, dir).status, 1);
            std::remove((dir + "/t").c_str());
        }
        const std::vector<std::string> largs = need.empty() ? std::vector<std::string>{"-s0", "t.vusk"}
                                                            : std::vector<std::string>{"-s0", need, "t.vusk"};
        EXPECT_EQ(runprogram(lorvbin, largs, dir).status, 0);
        EXPECT_TRUE(readfile(dir + "/t") == text);
    }
    writefile(dir + "/t", text);
    ASSERT_EQ(runprogram(vuskbin, {"-f", "-s0", "-9", "t"}, dir).status, 0);
    const std::string nine = readfile(dir + "/t.vusk");
    ASSERT_EQ(runprogram(vuskbin, {"-f", "-s0", "-K900", "t"}, dir).status, 0);
    EXPECT_TRUE(nine == readfile(dir + "/t.vusk"));
    removetree(dir);
}

// vusk -d -Kn and lorv -Kn over damaged files (bytes changed, cut and added, of a
// hand-built file and of one vusk made): the same bytes (lorv's partial output, vusk's
// on standard output), the same failure texts and diagnostics; vusk -d to a file leaves
// it only when the restore succeeded, with lorv's bytes.
TEST(frontend, damagedfilesaslorv) {
    using bytes = std::vector<uint8_t>;
    std::vector<bytes> goods = {makefile({words(900, 7), randombytes(999, 8), "the end"})};
    const std::string made = compressed(words(6000, 9) + randombytes(1500, 10), {"-K1"});
    goods.push_back(bytes(made.begin(), made.end()));
    std::vector<bytes> files;
    std::mt19937 rng(11);
    for (const bytes& good : goods) {
        for (int k = 0; k < 16; ++k) {
            bytes f = good;
            f[rng() % f.size()] ^= uint8_t(1 + rng() % 255);
            files.push_back(f);
        }
        for (size_t cut : {size_t(1), size_t(5), good.size() / 3, good.size() / 2, good.size() - 1})
            files.push_back(bytes(good.begin(), good.begin() + long(good.size() - cut)));
        bytes longer = good;
        longer.push_back(0xFF);
        files.push_back(longer);
        files.push_back(good);
    }
    const std::string dir = maketempdir();
    int failures = 0;
    for (const char* sw : {"-K1", "-K200", "-M1"}) {
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(std::string(sw) + " file " + std::to_string(i));
            writefile(dir + "/f.vusk", files[i]);
            std::remove((dir + "/f").c_str());
            const runresult l = runprogram(lorvbin, {"-s0", sw, "f.vusk"}, dir);
            const std::string lorvout = readfile(dir + "/f");
            std::remove((dir + "/f").c_str());
            const std::string asvusk = vusktext::fromlorv(l.err, "f.vusk");
            const runresult c = runprogram(vuskbin, {"-s0", "-d", "-c", sw, "f.vusk"}, dir);
            EXPECT_EQ(c.status, l.status);
            EXPECT_TRUE(c.out == lorvout) << c.out.size() << " bytes, lorv " << lorvout.size();
            EXPECT_EQ(c.err, asvusk);
            const tree before = snapshot(dir);
            const runresult v = runprogram(vuskbin, {"-s0", "-d", sw, "f.vusk"}, dir);
            EXPECT_EQ(v.status, l.status);
            EXPECT_EQ(v.err, asvusk);
            EXPECT_EQ(changes(before, snapshot(dir)), l.status == 0 ? names{"+f"} : names{});
            if (l.status == 0) {
                EXPECT_TRUE(readfile(dir + "/f") == lorvout);
            }
            failures += l.status != 0;
        }
    }
    // The table holds both outcomes.
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, int(3 * files.size()));
    removetree(dir);
}

// The progress line: on a terminal (standard error) with -s1 or -v, rewritten with
// carriage returns, never wider than the terminal, and blanked before the report; its
// rate named (of the bytes read when compressing, restored or tested otherwise); never
// in a pipe, never by default or with -q, for compression, restore and test from a pipe
// (whose size is not known); not while restored text goes to the same terminal.
TEST(frontend, progressline) {
    const std::string text = words(1500000, 12);
    const std::string v = compressed(text, {"-K100"});
    const std::string dir = maketempdir();
    const struct {
        std::vector<std::string> args;
        std::string input, report;  // on standard error
        std::string out;            // standard output
        std::string rate;           // the rate's name
    } table[] = {
        {{"-s1", "-K100"}, text, compressedline("-", "-", text.size(), v.size()), v, " MB/s read"},
        {{"-s1", "-d"}, v, restored("-", "-"), text, " MB/s restored"},
        {{"-s1", "-t"}, v, testedline("-"), "", " MB/s tested"},
    };
    for (const auto& c : table) {
        for (const unsigned short columns : {0, 200, 30, 12}) {
            SCOPED_TRACE(c.args[1] + " on " + std::to_string(columns) + " columns");
            const result shown = runwith(c.args, dir, input::pipe, c.input, output::file, true, vuskbin, columns);
            EXPECT_EQ(shown.status, 0);
            EXPECT_TRUE(shown.out == c.out);
            // The report alone after the last carriage return; before it, the progress lines.
            const size_t last = shown.err.rfind('\r');
            ASSERT_NE(last, std::string::npos) << shown.err;
            EXPECT_EQ(shown.err.substr(last + 1), c.report);
            const std::string progress = shown.err.substr(0, last + 1);
            EXPECT_EQ(progress.rfind("\r  -: ", 0), 0u) << progress;
            EXPECT_EQ(progress.find('\n'), std::string::npos) << progress;
            // Every line (and every blanking) short of the last column; an unknown width is 80.
            const size_t room = (columns == 0 ? 80 : columns) - 1;
            for (size_t at = 0, next; at < last; at = next) {
                next = progress.find('\r', at + 1);
                EXPECT_LE(next - at - 1, room) << progress.substr(at + 1, next - at - 1);
            }
            if (columns == 0 || columns == 200) {
                EXPECT_NE(progress.find(c.rate), std::string::npos) << progress;
                EXPECT_NE(progress.find(" read, "), std::string::npos) << progress;
            }
            // The last line blanked: a carriage return, blanks, a carriage return.
            const size_t blank = progress.rfind('\r', last - 1);
            ASSERT_NE(blank, std::string::npos);
            EXPECT_EQ(progress.substr(blank + 1, last - blank - 1), std::string(last - blank - 1, ' '));
        }
        // In a pipe: the report alone.
        const result piped = runwith(c.args, dir, input::pipe, c.input, output::file, false);
        EXPECT_EQ(piped.err, c.report);
        // -q last, or no report switch, on a terminal: nothing at all.
        std::vector<std::string> quiet = c.args;
        quiet.push_back("-q");
        EXPECT_EQ(runwith(quiet, dir, input::pipe, c.input, output::file, true).err, "");
        EXPECT_EQ(runwith({c.args.begin() + 1, c.args.end()}, dir, input::pipe, c.input, output::file, true).err, "");
    }
    // Restored text on the same terminal: no progress line to break into it.
    const result same = runwith({"-s1", "-d"}, dir, input::pipe, v, output::terminal, true);
    EXPECT_EQ(same.status, 0);
    EXPECT_TRUE(same.out == text + restored("-", "-")) << same.out.size();
    removetree(dir);
}

// A restore that fails on the way (a write past the file-size limit, standard output
// full) or is ended by a signal leaves nothing under the output name, or what was there
// under -f; the input stays, under -k1 too, and the next file is restored.
TEST(frontend, failedrestoresleavenothing) {
    const std::string text = randombytes(400000, 13);
    const std::string v = compressed(text);
    const std::string dir = maketempdir();
    writefile(dir + "/next.vusk", compressed("next"));
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "fresh");
        writefile(dir + "/big.vusk", v);
        if (existing) writefile(dir + "/big", "old");
        std::remove((dir + "/next").c_str());
        tree before = snapshot(dir);
        runresult r = runprogram(vuskbin, {"-f", "-k1", "-d", "big.vusk", "next.vusk"}, dir,
                                 {"sh", "-c", "ulimit -f 100; exec \"$0\" \"$@\""});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failed("big.vusk", "cannot write output"));
        EXPECT_EQ(changes(before, snapshot(dir)), (names{"-next.vusk", "+next"}));
        writefile(dir + "/next.vusk", compressed("next"));
        std::remove((dir + "/next").c_str());
        before = snapshot(dir);
        r = runprogram(vuskbin, {"-d", "-c", "big.vusk", "next.vusk"}, dir, {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failed("big.vusk", "cannot write output") + failed("next.vusk", "cannot write output"));
        EXPECT_EQ(changes(before, snapshot(dir)), names{});
        // Ended by SIGTERM while it reads a FIFO: the temporary file goes.
        std::remove((dir + "/big.vusk").c_str());
        ASSERT_EQ(mkfifo((dir + "/big.vusk").c_str(), 0600), 0);
        before = snapshot(dir);
        signal(SIGPIPE, SIG_IGN);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            execl(vuskbin.c_str(), vuskbin.c_str(), "-s0", "-f", "-d", "big.vusk", static_cast<char*>(nullptr));
            _exit(127);
        }
        const int fd = open((dir + "/big.vusk").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, v.data(), v.size() / 2), ssize_t(v.size() / 2));
        // Once a temporary file shows beside the output, vusk is writing it.
        for (int i = 0; i < 2000 && changes(before, snapshot(dir)).empty(); ++i) usleep(5000);
        EXPECT_EQ(changes(before, snapshot(dir)).size(), 1u);
        kill(pid, SIGTERM);
        int ws = 0;
        waitpid(pid, &ws, 0);
        close(fd);
        signal(SIGPIPE, SIG_DFL);
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);
        EXPECT_EQ(changes(before, snapshot(dir)), names{});
        std::remove((dir + "/big.vusk").c_str());
        std::remove((dir + "/big").c_str());
    }
    removetree(dir);
}

// -h and --help print the usage to standard output with status 0, whatever else is on
// the line, and it names every switch; -V and --version print the versions.
TEST(frontend, helpandversion) {
    const std::string dir = maketempdir();
    writefile(dir + "/a", "text");
    const tree before = snapshot(dir);
    const runresult h = runprogram(vuskbin, {"-k1", "-h", "a"}, dir);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(runprogram(vuskbin, {"--help"}, dir).out, h.out);
    for (const char* sw : {"-c, --stdout", "-d, --decompress", "-z, --compress", "-t, --test", "-f, --force",
                           "-k, --keep", "--rm", "-q, --quiet", "-v, --verbose", "-h, --help", "-V, --version",
                           "--threads=n", "-1 ... -9", "-Kn", "-Mn", "-sn", "-mn", "-Tn", "-en", "-wn", "\n--  ",
                           "--fast", "--best", "-o FILE", "VUSK", "unvusk", "vuskcat"})
        EXPECT_NE(h.out.find(sw), std::string::npos) << sw;
    const std::string version = std::string("vusk ") + VUSK_VERSION + " (libvusk " + VUSK_VERSION + ")\n";
    for (const char* sw : {"-V", "--version"}) {
        const runresult r = runprogram(vuskbin, {sw, "a"}, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(changes(before, snapshot(dir)), names{});
    removetree(dir);
}

// Every write checked: a report, the usage, the version or the output that cannot be
// written (a full device, a closed stream) fails the run; the files are those of a run
// whose reports went through.
TEST(frontend, writesthatfail) {
    const std::string text = words(30000, 14);
    const std::string v = compressed(text);
    const std::string small = "a few words", vsmall = compressed(small);
    const std::string dir = maketempdir();
    const std::string lost = failed("-", "cannot write output");
    const struct {
        std::string title;
        std::vector<std::string> args;
        std::string redirect;
        int status;
        std::string err;
        names changed;
    } table[] = {
        {"help", {"-h"}, ">/dev/full", 1, "vusk: standard output: cannot write output\n", {}},
        {"helpclosed", {"--help"}, ">&-", 1, "vusk: standard output: cannot write output\n", {}},
        {"version", {"-V"}, ">/dev/full", 1, "vusk: standard output: cannot write output\n", {}},
        {"compressed", {"-c", "t"}, ">/dev/full", 1, failed("t", "cannot write output"), {}},
        {"compressedclosed", {"-c", "t"}, ">&-", 1, failed("t", "cannot write output"), {}},
        {"restored", {"-dc", "t.vusk"}, ">/dev/full", 1, failed("t.vusk", "cannot write output"), {}},
        {"restoredclosed", {"-dc", "t.vusk"}, ">&-", 1, failed("t.vusk", "cannot write output"), {}},
        // Less than standard output's buffer: the failure shows only when it is flushed.
        {"restoredsmall", {"-dc", "s.vusk"}, ">/dev/full", 1, failed("s.vusk", "cannot write output"), {}},
        {"restoredsmalltwice", {"-dc", "s.vusk", "s.vusk"}, ">/dev/full", 1,
         failed("s.vusk", "cannot write output") + failed("s.vusk", "cannot write output"), {}},
        // A stream that fails: each file it holds fails with it, the one left out only
        // for its own failure.
        {"streamwithafailedfile", {"-c", "-e5", "t", "nosuch", "s"}, ">/dev/full", 1,
         failed("nosuch", "cannot open to read") + failed("t", "cannot write output") +
             failed("s", "cannot write output"),
         {}},
        // The report lost: the file is made all the same, and the status says what was lost.
        {"report", {"-s1", "-o", "n.vusk", "t"}, "2>/dev/full", 1, "", {"+n.vusk"}},
        {"reportclosed", {"-v", "-d", "-o", "r", "t.vusk"}, "2>&-", 1, "", {"+r"}},
        {"testreport", {"-s1", "-t", "t.vusk"}, "2>/dev/full", 1, "", {}},
        // Nothing to write: nothing lost.
        {"silent", {"-t", "t.vusk"}, ">/dev/full", 0, "", {}},
        {"silentrestore", {"-d", "-o", "r", "t.vusk"}, ">/dev/full", 0, "", {"+r"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.title);
        writefile(dir + "/t", text);
        writefile(dir + "/t.vusk", v);
        writefile(dir + "/s", small);
        writefile(dir + "/s.vusk", vsmall);
        std::remove((dir + "/r").c_str());
        std::remove((dir + "/n.vusk").c_str());
        const tree before = snapshot(dir);
        const runresult r = runprogram(vuskbin, c.args, dir, {"sh", "-c", "exec \"$0\" \"$@\" " + c.redirect});
        EXPECT_EQ(r.status, c.status);
        if (c.redirect[0] != '2') {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(changes(before, snapshot(dir)), c.changed);
        EXPECT_TRUE(readfile(dir + "/t") == text);
        EXPECT_TRUE(readfile(dir + "/t.vusk") == v);
        EXPECT_TRUE(readfile(dir + "/s") == small && readfile(dir + "/s.vusk") == vsmall);
        if (c.changed.count("+r")) {
            EXPECT_TRUE(readfile(dir + "/r") == text);
        }
        if (c.changed.count("+n.vusk")) {
            EXPECT_TRUE(readfile(dir + "/n.vusk") == v);
        }
    }
    removetree(dir);
}

// A reader that leaves (head): vusk ends as a filter does, by SIGPIPE, with nothing on
// standard error, on one thread and on several, compressing and restoring; the input
// stays.
TEST(frontend, readerthatleaves) {
    const std::string text = words(3000000, 15);
    const std::string dir = maketempdir();
    writefile(dir + "/t", text);
    writefile(dir + "/t.vusk", compressed(text));
    const tree before = snapshot(dir);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-dc", "-T1", "t.vusk"}, {"-dc", "-T4", "t.vusk"}, {"-d", "t.vusk", "-c", "t.vusk"},
          {"-c", "--rm", "t"}, {"-s1", "-T1", "-c", "t", "t"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const runresult r = runprogram(vuskbin, args, dir,
                                       {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -c 10 >/dev/null"});
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(changes(before, snapshot(dir)), names{});
    }
    removetree(dir);
}

// The companion names: unvusk restores as vusk -d does, vuskcat as vusk -dc; their other
// switches as vusk's.
TEST(frontend, companionnames) {
    const std::string text = words(30000, 16);
    const std::string v = compressed(text);
    const std::string dir = maketempdir(), bin = maketempdir();
    for (const char* name : {"unvusk", "vuskcat"}) ASSERT_EQ(symlink(vuskbin.c_str(), (bin + "/" + name).c_str()), 0);
    writefile(dir + "/t.vusk", v);
    tree before = snapshot(dir);
    runresult r = runprogram(bin + "/vuskcat", {"t.vusk"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(changes(before, snapshot(dir)), names{});
    r = runprogram(bin + "/unvusk", {"t.vusk"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(changes(before, snapshot(dir)), names{"+t"});
    EXPECT_TRUE(readfile(dir + "/t") == text);
    // An existing output is refused, as by vusk -d; --rm removes the input after success.
    r = runprogram(bin + "/unvusk", {"t.vusk"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed("t.vusk", exists_));
    r = runprogram(bin + "/unvusk", {"-f", "--rm", "t.vusk"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(dir + "/t.vusk"));
    EXPECT_TRUE(readfile(dir + "/t") == text);
    // vuskcat takes standard input too; -z makes either compress.
    r = runprogram(bin + "/vuskcat", {"-z", "t"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == v);
    removetree(dir);
    removetree(bin);
}

// The environment variable VUSK: default switches before the command line (which
// overrides them), the level, block size and threads alone; any other word refused with
// nothing touched; its block size is not a limit on a restore.
TEST(frontend, environmentswitches) {
    const std::string big = words(250000, 3);
    const std::string v9 = compressed(big, {"-9"}), v1 = compressed(big, {"-1"}), v200 = compressed(big);
    const std::string dir = maketempdir();
    const std::string notfromenv = "not taken from the environment (only -1 ... -9, --fast, --best, -Kn, -Mn, -Tn)";
    const struct {
        std::string env;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string made;  // t.vusk afterwards, or empty when none
    } table[] = {
        {"-9", {"t"}, 0, "", v9},
        {"  --best\t-T3 ", {"t"}, 0, "", v9},
        {"-K900 --threads=2", {"t"}, 0, "", v9},
        {"-9", {"-2", "t"}, 0, "", v200},
        {"--fast", {"t"}, 0, "", v1},
        {"-M1 -T1", {"-K200", "t"}, 0, "", v200},
        {"", {"t"}, 0, "", v200},
        {"-d", {"t"}, 2, vusktext::refused("VUSK: -d: " + notfromenv), ""},
        {"-9 -f", {"t"}, 2, vusktext::refused("VUSK: -f: " + notfromenv), ""},
        {"--rm", {"t"}, 2, vusktext::refused("VUSK: --rm: " + notfromenv), ""},
        {"-c", {"t"}, 2, vusktext::refused("VUSK: -c: " + notfromenv), ""},
        {"-K0", {"t"}, 2, vusktext::refused("VUSK: -K0: " + notfromenv), ""},
        {"-9x", {"t"}, 2, vusktext::refused("VUSK: -9x: " + notfromenv), ""},
        {"t", {"-k"}, 2, vusktext::refused("VUSK: t: " + notfromenv), ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE("VUSK=" + c.env);
        writefile(dir + "/t", big);
        std::remove((dir + "/t.vusk").c_str());
        const tree before = snapshot(dir);
        const runresult r = runprogram(vuskbin, c.args, dir, {"env", "VUSK=" + c.env});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        if (c.made.empty()) EXPECT_EQ(changes(before, snapshot(dir)), names{});
        else EXPECT_TRUE(readfile(dir + "/t.vusk") == c.made);
        EXPECT_TRUE(readfile(dir + "/t") == big);
    }
    // A restore under VUSK=-K100 takes the file of -9 all the same.
    writefile(dir + "/n.vusk", v9);
    const runresult r = runprogram(vuskbin, {"-dc", "n.vusk"}, dir, {"env", "VUSK=-K100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == big);
    removetree(dir);
}

}  // namespace
