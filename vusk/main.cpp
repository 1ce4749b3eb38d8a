// vusk: compresses each file named on the command line into the same name with ".vusk"
// appended, or standard input to standard output when no file is named. Switches act on
// the files after them; every switch is checked before any file is touched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "outfile.h"
#include "vusk.h"

namespace {

const char* const usagetext =
    "usage: vusk [switches] file ...\n"
    "Compresses each file into file.vusk; a switch acts on the files after it.\n"
    "The file - is standard input, compressed to standard output; so is standard\n"
    "input when no file is named and it is not a terminal.\n"
    "Kn block size of 1000 n entries, n 1 to 2147483 (default 200, that is 200,000)\n"
    "Mn block size of 1000000 n entries, n 1 to 2147\n"
    "   a block holds one entry less of text. lorv needs the same K or M\n"
    "   switch to restore.\n"
    "kn n=0 keep the original file (default), n=1 delete it\n"
    "   after it was compressed without error\n"
    "f  replace an existing file.vusk, and compress an input that is not a\n"
    "   regular file (also --force)\n"
    "sn n 0 to 3; n odd: print one line per file with its sizes (default 1)\n"
    "   n with 2 set: print the coding of each block\n"
    "mn n=d1 d2 d3, three decimals: d1 0-7 extra tables, d2 0-3 group size\n"
    "   25, 50, 100 or 200, d3 0-9 refinement rounds after the first sweep;\n"
    "   without it the best coding is chosen for each block\n"
    "wn accepted for compatibility, no effect\n"
    "en n 1 to 2147483647 is the error limit: after a failure the next file\n"
    "   is tried until n files have failed (default 1)\n"
    "Tn n threads (0 to 1024) compress blocks side by side, with the same\n"
    "   output; default (or n=0) one per processor, fewer where memory is short\n"
    "c  write to standard output (never to a terminal) and keep the file;\n"
    "   c0 writes files again. Reports then go to standard error\n"
    "Each value is decimal digits alone (none stands for 0); anything else,\n"
    "or a value out of range, is a wrong switch and nothing is done.\n";

const char* const optionwrong = " option wrong ";
const char* const cannotopenread = "cannot open to read";
const char* const alreadyvusk = " already a .vusk file ";
const char* const cannotopenwrite = "cannot open to write ";
const char* const cannotread = "cannot read input";
const char* const toterminal = "compressed data not written to a terminal";
const char* const outputexists = "output file exists: not replaced without -f";
const char* const notregular = "not a regular file: not compressed without -f";
const char* const ending = ".vusk";

// Settings of the run, changed by switches for the files that follow them.
struct options {
    uint32_t blocksize;
    int32_t mode;         // -1: the coding chosen per block
    int32_t printlevel;   // 1: a line per file, 2: a line per block
    int32_t errorlimit;
    int32_t deleteinput;  // -k1
    int32_t threads;      // 0: vusk_default_threads
    bool tostdout;        // -c
    bool force;           // -f: existing outputs replaced, inputs of any kind read
};

const options defaults{VUSK_BLOCKSIZE_DEFAULT, -1, 1, 1, 0, 0, false, false};
options opt = defaults;

// Failed arguments so far; wider than the limit so that limit + 1 never overflows.
int64_t errorcount = 0;

void report(const char* arg, const char* text) {
    fprintf(stderr, "\n vusk3 fails, file %s\n%s\n", arg, text);
    ++errorcount;
}

// The block lines of -s2, to the stream of the file's reports.
void printblock(void* msg, const char* line) { fprintf(static_cast<FILE*>(msg), "%s\n", line); }

// The run's compressor, made before the first file; null when it could not be had.
vusk_compressor* compressor = nullptr;

// The compressor set for the current switches, its buffers there; false without memory.
bool setup(FILE* msg) {
    return compressor != nullptr && vusk_compressor_set_blocksize(compressor, opt.blocksize) == VUSK_OK &&
           vusk_compressor_set_mode(compressor, opt.mode) == VUSK_OK &&
           vusk_compressor_set_threads(compressor, opt.threads) == VUSK_OK &&
           vusk_compressor_set_block_report(compressor, (opt.printlevel & 2) ? printblock : nullptr, msg) ==
               VUSK_OK &&
           vusk_compressor_reserve(compressor) == VUSK_OK;
}

// Opens a named input. Anything but a regular file (after links) is refused without
// -f before it is opened, and checked again once open, so that a FIFO put in its place
// meanwhile is not waited for. Null with *fail set on failure; *st is the open file's.
FILE* openinput(const char* arg, struct stat* st, const char** fail) {
    struct stat named;
    const std::string name = arg;
    *fail = nullptr;
    if (stat(arg, &named) != 0) *fail = cannotopenread;
    else if (name.size() >= 5 && name.compare(name.size() - 5, 5, ending) == 0) *fail = alreadyvusk;
    else if (S_ISDIR(named.st_mode)) *fail = cannotread;  // a folder opens, but cannot be read
    else if (!S_ISREG(named.st_mode) && !opt.force) *fail = notregular;
    if (*fail != nullptr) return nullptr;
    const int fd = open(arg, O_RDONLY | O_NOCTTY | O_CLOEXEC | (opt.force ? 0 : O_NONBLOCK));
    if (fd < 0) {
        *fail = cannotopenread;
        return nullptr;
    }
    if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode)) *fail = cannotread;
    else if (!S_ISREG(st->st_mode) && !opt.force) *fail = notregular;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) *fail = cannotread;
    FILE* const in = *fail == nullptr ? fdopen(fd, "rb") : nullptr;
    if (in == nullptr) {
        close(fd);
        if (*fail == nullptr) *fail = cannotopenread;
    }
    return in;
}

// Compresses the file arg into arg.vusk, or to standard output under -c; the file "-"
// is standard input, to standard output. Whatever can fail before the compression is
// checked before the output exists. With the data on standard output the reports go
// to standard error.
void compress(const char* arg) {
    const bool fromstdin = std::strcmp(arg, "-") == 0;
    const bool piped = fromstdin || opt.tostdout;
    FILE* const msg = piped ? stderr : stdout;
    const std::string outname = piped ? "-" : std::string(arg) + ending;
    const char* fail = nullptr;
    struct stat st;
    FILE* in = stdin;
    if (!fromstdin) {
        in = openinput(arg, &st, &fail);
    } else if (fstat(fileno(stdin), &st) != 0 || S_ISDIR(st.st_mode)) {
        fail = cannotread;
    }
    if (fail != nullptr) return report(arg, fail);
    // The attributes the output takes: the input's, or a new file's for a pipe or device.
    struct stat attrs = st;
    fileio::output o;
    struct stat old;
    if (piped) {
        if (isatty(fileno(stdout)) != 0) fail = toterminal;
    } else if (!opt.force && lstat(outname.c_str(), &old) == 0) {
        fail = outputexists;  // a link to nothing included: the name is taken
    } else if (!fileio::sourceof(fileno(in), &attrs) || !fileio::check(outname, st, true, &o)) {
        fail = cannotopenwrite;
    }
    if (fail == nullptr && !setup(msg)) {
        fail = vusk_result_text(VUSK_E_NO_MEMORY);
        errorcount = opt.errorlimit;
    }
    if (fail != nullptr) {
        if (!fromstdin) fclose(in);
        return report(arg, fail);
    }
    // A link under the output name is replaced by the new file; what it points to is
    // never written.
    o.dest = o.name;
    FILE* out = piped ? stdout : fileio::open(&o, attrs);
    if (out == nullptr) {
        fclose(in);
        return report(arg, cannotopenwrite);
    }
    uint64_t nin = 0, nout = 0;
    const int r = vusk_compress_file(compressor, in, out, &nin, &nout);
    fail = r == VUSK_OK ? nullptr : vusk_result_text(r);
    if (!fromstdin) fclose(in);
    // The input goes only once its compressed form is on the disk.
    if (!piped && !fileio::finish(&o, attrs, fail == nullptr, opt.deleteinput != 0) && fail == nullptr)
        fail = vusk_result_text(VUSK_E_WRITE);
    if (r == VUSK_E_NO_MEMORY) errorcount = opt.errorlimit;
    if (fail != nullptr) return report(arg, fail);
    // Only a file is removed: a pipe or device read under -f stays.
    if (opt.deleteinput != 0 && !piped && S_ISREG(st.st_mode)) remove(arg);
    if (opt.printlevel & 1)
        fprintf(msg, "\n file %s compressed as  %s, %llu to %llu bytes, %.3f bits per byte\n", arg,
                outname.c_str(), (unsigned long long)nin, (unsigned long long)nout,
                nin > 0 ? 8.0 * double(nout) / double(nin) : 0.0);
}

// The value of a switch: the decimal digits after its letter, none standing for 0;
// false when another character is there or the value passes max.
bool switchvalue(const char* arg, int64_t max, int32_t* v) {
    int64_t x = 0;
    for (const char* c = arg + 2; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        x = x * 10 + (*c - '0');
        if (x > max) return false;
    }
    *v = int32_t(x);
    return true;
}

// Applies a switch to o; false for an unknown letter, a value that is not all digits,
// or one outside the switch's range.
bool applyswitch(const char* arg, options* o) {
    if (std::strcmp(arg, "--force") == 0) {
        o->force = true;
        return true;
    }
    int32_t v = 0;
    switch (arg[1]) {
    case 'K':
    case 'M': {
        const int64_t unit = arg[1] == 'K' ? 1000 : 1000000;
        if (!switchvalue(arg, ((int64_t(1) << 31) - 1) / unit, &v) || v < 1) return false;
        o->blocksize = uint32_t(v * unit);
        return true;
    }
    case 'e':
        if (!switchvalue(arg, INT32_MAX, &v) || v < 1) return false;
        o->errorlimit = v;
        return true;
    case 'k': return switchvalue(arg, 1, &o->deleteinput);
    case 's': return switchvalue(arg, 3, &o->printlevel);
    case 'm':
        if (!switchvalue(arg, 739, &v) || (v / 10) % 10 > 3) return false;
        o->mode = v;
        return true;
    case 'w': return switchvalue(arg, INT32_MAX, &v);
    case 'T': return switchvalue(arg, VUSK_THREADS_MAX, &o->threads);
    case 'c':
        if (!switchvalue(arg, 1, &v)) return false;
        o->tostdout = arg[2] == '\0' || v != 0;
        return true;
    case 'f':
        o->force = true;
        return arg[2] == '\0';
    default: return false;
    }
}

bool isswitch(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

} // namespace

int main(int argc, char** argv) {
    // The whole command line is checked first: a wrong switch anywhere stops the run
    // before any file is read, written or removed.
    options check = defaults;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        if (!isswitch(argv[i])) {
            named = true;
        } else if (!applyswitch(argv[i], &check)) {
            errorcount = check.errorlimit;
            report(argv[i], optionwrong);
            return errorcount > 255 ? 255 : int(errorcount);
        }
    }
    // With no file named, standard input is compressed to standard output, unless a
    // person is typing there: then the usage text.
    if (!named && isatty(STDIN_FILENO) != 0) {
        printf("%s\n", usagetext);
        return 0;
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
    compressor = vusk_compressor_create();
    for (int i = 1; i < argc && errorcount < opt.errorlimit; ++i) {
        if (isswitch(argv[i])) applyswitch(argv[i], &opt);
        else compress(argv[i]);
    }
    if (!named) compress("-");
    vusk_compressor_free(compressor);
    return errorcount > 255 ? 255 : int(errorcount);
}
