// vusk: compresses each file named on the command line into the same name with ".vusk"
// appended, restores (-d) or tests (-t) such files, or works as a filter from standard
// input to standard output when no file is named. Silent on success unless asked; the
// switches, wherever they stand, act on every file; the whole command line is checked
// before any file is touched.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "outfile.h"

namespace {

const char* const terminalin = "standard input is a terminal: name a file (vusk -h for help)";
const char* const compressedterminalin = "compressed data not read from a terminal";
const char* const helphint = "Try 'vusk --help' for more information.\n";

// Exit statuses.
const int statusok = 0, statusfailed = 1, statususage = 2;

// The message of a refused command line, and the hint to the help text.
int refused(const cli::refusal& why, const char* where) {
    if (why.text == nullptr) cli::complain("%sunknown option %s\n", where, why.arg.c_str());
    else cli::complain("%s%s: %s\n", where, why.arg.c_str(), why.text);
    fputs(helphint, stderr);
    return statususage;
}

// Ends the process as a filter does whose reader has gone: by SIGPIPE, which the shell
// reports as such and does not take for a failure to print.
[[noreturn]] void endbypipe() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGPIPE);
    _exit(statusfailed);
}

// Writes a text to standard output; false (with a message) where it cannot.
bool printout(const char* text) {
    if (fputs(text, stdout) >= 0 && fflush(stdout) == 0) return true;
    if (cli::readerleft()) endbypipe();
    cli::complain("standard output: %s\n", vusk_result_text(VUSK_E_WRITE));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    fileio::holdclosedstreams();
    cli::runstate s;
    cli::commandline cl;
    std::vector<cli::job> jobs;
    cli::options start = cli::defaultsfor(argc > 0 ? argv[0] : "vusk");
    cli::refusal why;
    if (!cli::parseenv(std::getenv("VUSK"), &start, &why)) return refused(why, "VUSK: ");
    if (!cli::parse(argc, argv, start, &cl, &jobs, &why)) return refused(why, "");
    if (cl.help) return printout(cli::usagetext) ? statusok : statusfailed;
    if (cl.version) return printout(cli::versiontext().c_str()) ? statusok : statusfailed;
    // No file named and a person typing on standard input: nothing to read.
    const cli::options& o = jobs[0].opt;
    if (!cl.named && isatty(STDIN_FILENO) != 0) {
        cli::fail(&s, "-", o.act == cli::action::compress ? terminalin : compressedterminalin);
        return statususage;
    }
    // A write past the file-size limit or into a pipe without a reader fails as any
    // other write does: the first goes on to the next file, the second ends the run
    // quietly.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    fileio::removetemponsignal();
    std::vector<bool> done(jobs.size(), false);
    for (size_t i = 0; i < jobs.size() && !s.stop; ++i) {
        if (done[i]) continue;
        const cli::job& j = jobs[i];
        if (s.failures >= j.opt.errorlimit) break;
        switch (j.opt.act) {
        case cli::action::compress: cli::compressjobs(&s, jobs, i, &done); break;
        case cli::action::restore: cli::restorejob(&s, j); break;
        case cli::action::test: cli::testjob(&s, j); break;
        }
    }
    vusk_compressor_free(s.compressor);
    vusk_restorer_free(s.restorer);
    if (s.readerleft) endbypipe();
    // What is still held for standard output must get there too.
    if ((fflush(stdout) != 0 || ferror(stdout) != 0) && !s.stdoutfailed) {
        if (cli::readerleft()) endbypipe();
        cli::fail(&s, "-", vusk_result_text(VUSK_E_WRITE));
    }
    return s.failures > 0 || cli::reportlost() ? statusfailed : statusok;
}
