// vusk: compresses each file named on the command line into the same name with ".vusk"
// appended, restores (-d) or tests (-t) such files, or works as a filter from standard
// input to standard output when no file is named. Switches act on the files after them;
// the whole command line is checked before any file is touched.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli.h"
#include "outfile.h"

namespace {

const char* const optionwrong = " option wrong ";
const char* const terminalin = "standard input is a terminal: name a file (vusk -h for help)";
const char* const compressedterminalin = "compressed data not read from a terminal";

// Exit statuses.
const int statusok = 0, statusfailed = 1, statususage = 2;

}  // namespace

int main(int argc, char** argv) {
    cli::runstate s;
    cli::commandline cl;
    std::vector<cli::job> jobs;
    const char* wrong = nullptr;
    if (!cli::parse(argc, argv, &cl, &jobs, &wrong)) {
        cli::fail(&s, wrong, optionwrong);
        return statususage;
    }
    if (cl.help) {
        fputs(cli::usagetext, stdout);
        return statusok;
    }
    if (cl.version) {
        cli::printversion();
        return statusok;
    }
    // No file named and a person typing on standard input: nothing to read.
    if (!cl.named && isatty(STDIN_FILENO) != 0) {
        cli::fail(&s, "-", jobs[0].opt.act == cli::action::compress ? terminalin : compressedterminalin);
        return statususage;
    }
    // A write past the file-size limit or into a pipe without a reader fails as any
    // other write does, and the run goes on to the next file.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    fileio::removetemponsignal();
    // A standard stream that is closed gets /dev/null opened the wrong way round, so that
    // no file opened later takes its number: reading or writing it then fails.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (null >= 0 && null != fd) close(null);
        }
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
    fflush(stdout);
    return s.failures > 0 ? statusfailed : statusok;
}
