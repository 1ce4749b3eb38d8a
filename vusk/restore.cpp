// Restore and test: name.vusk into name (lorv's name rule), or to standard output; the
// output rules of compression hold (an existing output refused without -f, replaced
// only by a complete restore, the input's attributes carried).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cli.h"
#include "outfile.h"

namespace cli {

namespace {

const char* const noterminator = " no .vusk terminator ";
const char* const notrestored = "not a regular file: not restored without -f";
const char* const nottested = "not a regular file: not tested without -f";

// The restorer's diagnostics, on standard error as they come, under the name of the
// file being read (the restorer's user pointer is the run's state).
void diagnostic(void* user, const char* text) {
    const runstate* const s = static_cast<const runstate*>(user);
    message(s->current != nullptr ? s->current : "-", text);
}

// The run's restorer, made once (its tables carry from file to file, as in one lorv
// run), with its store for o's limit; false without memory, which ends the run.
bool setuprestorer(runstate* s, const options& o) {
    if (s->restorer == nullptr) {
        s->restorer = vusk_restorer_create();
        if (s->restorer != nullptr) {
            vusk_restorer_set_diagnostics(s->restorer, diagnostic, s);
            vusk_restorer_set_progress(s->restorer, progressupdate, nullptr);
        }
    }
    const bool ok = s->restorer != nullptr && vusk_restorer_set_blocksize(s->restorer, o.limit) == VUSK_OK &&
                    vusk_restorer_set_threads(s->restorer, o.threads) == VUSK_OK &&
                    vusk_restorer_reserve(s->restorer) == VUSK_OK;
    if (!ok) s->stop = true;
    return ok;
}

// Opens the input of a restore or test: standard input for "-". A pipe read on threads
// is widened.
FILE* openvusk(const job& j, const char* notregular, struct stat* st, const char** text) {
    *text = nullptr;
    FILE* in = stdin;
    if (std::strcmp(j.name, "-") != 0) {
        in = openinput(j.name, {j.opt.force, notregular, cannotopenread, nullptr}, st, text);
    } else if (fstat(STDIN_FILENO, st) != 0 || S_ISDIR(st->st_mode)) {
        *text = cannotopenread;
        in = nullptr;
    }
    if (in != nullptr && S_ISFIFO(st->st_mode) && j.opt.threads != 1) widenpipe(fileno(in));
    return in;
}

void closevusk(FILE* f) {
    if (f != stdin) fclose(f);
}

int64_t sizeof_(const struct stat& st) { return S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1; }

// With -v: the sizes, the time and the speed of what was restored.
std::string verbosetail(const options& o, uint64_t nin, uint64_t nout, double t) {
    if (!o.verbose) return "";
    char buf[160];
    snprintf(buf, sizeof buf, ", %llu to %llu bytes, %.3f bits per byte, %.3f s, %.2f MB/s", (unsigned long long)nin,
             (unsigned long long)nout, nout > 0 ? 8.0 * double(nin) / double(nout) : 0.0, t, speed(nout, t));
    return buf;
}

}  // namespace

void restorejob(runstate* s, const job& j) {
    const options& o = j.opt;
    const bool named = o.outname != nullptr;
    const bool piped = o.tostdout || (std::strcmp(j.name, "-") == 0 && !named);
    struct stat st;
    const char* text = nullptr;
    FILE* const in = openvusk(j, notrestored, &st, &text);
    if (in == nullptr) return fail(s, j.name, text);
    const bool fromstdin = in == stdin;
    const size_t n = std::strlen(j.name);
    const std::string outname = piped ? "-" : named ? std::string(o.outname) : std::string(j.name, n > 5 ? n - 5 : 0);
    struct stat attrs = st;
    fileio::output out;
    struct stat old;
    if (piped) {
        // Restored data may go to a terminal; only a file's name rule is lorv's.
    } else if (!named && (n <= 5 || std::strcmp(j.name + n - 5, ending) != 0)) {
        text = noterminator;
    } else if (!o.force && lstat(outname.c_str(), &old) == 0) {
        text = outputexists;
    } else if (!fileio::sourceof(fileno(in), &attrs) || !fileio::check(outname, st, true, &out)) {
        text = cannotopenwrite;
    }
    if (text == nullptr && !setuprestorer(s, o)) text = vusk_result_text(VUSK_E_NO_MEMORY);
    if (text != nullptr) {
        closevusk(in);
        return fail(s, j.name, text);
    }
    // A link under the output name is replaced by the new file, as compression does.
    out.dest = out.name;
    FILE* const f = piped ? stdout : fileio::open(&out, attrs);
    if (f == nullptr) {
        closevusk(in);
        return fail(s, j.name, cannotopenwrite);
    }
    // Restored text on the same terminal would break into the progress line.
    progressbegin(j.name, sizeof_(st), progresswanted(o) && !(piped && isatty(STDOUT_FILENO) != 0), action::restore);
    s->current = j.name;
    int r = vusk_restore_file(s->restorer, in, f);
    s->current = nullptr;
    progressend();
    const double t = progresselapsed();
    closevusk(in);
    if (piped && r == VUSK_OK && fflush(stdout) != 0) r = VUSK_E_WRITE;
    text = r == VUSK_OK ? nullptr : vusk_result_text(r);
    // The input goes only once the restored file is on the disk.
    if (!piped && !fileio::finish(&out, attrs, r == VUSK_OK, o.deleteinput != 0) && text == nullptr)
        text = vusk_result_text(VUSK_E_WRITE);
    if (r == VUSK_E_NO_MEMORY) s->stop = true;
    if (piped && r != VUSK_OK) return failstdout(s, j.name, r);
    if (text != nullptr) return fail(s, j.name, text);
    if (o.deleteinput != 0 && !piped && S_ISREG(st.st_mode) && !fromstdin) remove(j.name);
    if (!(o.printlevel & 1)) return;
    uint64_t nin = 0, nout = 0;
    vusk_restorer_counts(s->restorer, &nin, &nout);
    say("\n file %s restored as  %s%s\n", j.name, outname.c_str(), verbosetail(o, nin, nout, t).c_str());
}

void testjob(runstate* s, const job& j) {
    const options& o = j.opt;
    struct stat st;
    const char* text = nullptr;
    FILE* const in = openvusk(j, nottested, &st, &text);
    if (in == nullptr) return fail(s, j.name, text);
    if (!setuprestorer(s, o)) {
        closevusk(in);
        return fail(s, j.name, vusk_result_text(VUSK_E_NO_MEMORY));
    }
    uint64_t nout = 0;
    progressbegin(j.name, sizeof_(st), progresswanted(o), action::test);
    s->current = j.name;
    const int r = vusk_test_file(s->restorer, in, &nout);
    s->current = nullptr;
    progressend();
    const double t = progresselapsed();
    closevusk(in);
    if (r == VUSK_E_NO_MEMORY) s->stop = true;
    if (r != VUSK_OK) return fail(s, j.name, vusk_result_text(r));
    if (!(o.printlevel & 1)) return;
    uint64_t nin = 0;
    vusk_restorer_counts(s->restorer, &nin, &nout);
    say("\n file %s tested ok%s\n", j.name, verbosetail(o, nin, nout, t).c_str());
}

}  // namespace cli
