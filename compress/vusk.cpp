// vusk: compresses each file named on the command line into the same name with ".vusk"
// appended. Switches act on the files after them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compress.h"
#include "messages.h"
#include "parallel.h"

namespace {

const char* const usagetext =
    "usage: vusk [switches] file ...\n"
    "Compresses each file into file.vusk; a switch acts on the files after it.\n"
    "The file - is standard input, compressed to standard output.\n"
    "Kn block size of 1000 n entries (default 200, that is 200,000)\n"
    "Mn block size of 1000000 n entries\n"
    "   a block holds one entry less of text; the block size is at least 2\n"
    "   and below 2^31. lorv needs the same K or M switch to restore.\n"
    "kn n=0 keep the original file (default), otherwise delete it\n"
    "   after it was compressed without error\n"
    "sn n odd: print one line per file with its sizes (default 1)\n"
    "   n with 2 set: print the coding of each block\n"
    "mn n=d1 d2 d3, three decimals: d1 0-7 extra tables, d2 0-3 group size\n"
    "   25, 50, 100 or 200, d3 0-9 refinement rounds after the first sweep;\n"
    "   without it the best coding is chosen for each block\n"
    "wn accepted for compatibility, no effect\n"
    "en n is the error limit: after a failure the next file is tried\n"
    "   until n files have failed (default 1)\n"
    "Tn n threads compress blocks side by side, with the same output;\n"
    "   default (or n=0) one per processor, fewer where memory is short\n"
    "c  write to standard output (never to a terminal) and keep the file;\n"
    "   c0 writes files again. Reports then go to standard error\n";

using vusk::alreadyvusk, vusk::cannotopenread, vusk::cannotopenwrite, vusk::cannotread, vusk::cannotwrite,
    vusk::nomemory, vusk::optionwrong, vusk::toterminal;
const char* const ending = ".vusk";

// Settings of the run, changed by switches for the files that follow them.
vusk::settings set{fmt::defaultblocksize, -1, 1};
int32_t errorlimit = 1;
int32_t deleteinput = 0;
int32_t threads = 0;     // 0: vusk::defaultthreads
bool tostdout = false;   // -c

// Failed arguments so far; wider than the limit so that limit + 1 never overflows.
int64_t errorcount = 0;

// Permission bits of a file created under a new name: what the umask leaves of 0666.
mode_t createmode = 0666;

void report(const char* arg, const char* text) {
    fprintf(stderr, "\n vusk3 fails, file %s\n%s\n", arg, text);
    ++errorcount;
}

struct buffers {
    uint32_t cap;  // bytes of text per block
    uint8_t* text;
    int32_t* sa;
    uint16_t* syms;
    void* work;
};

buffers buf;

bool getbuffers(uint32_t blocksize) {
    const uint32_t cap = blocksize - 1;
    if (buf.text != nullptr && buf.cap == cap) return true;
    std::free(buf.text);
    std::free(buf.sa);
    std::free(buf.syms);
    std::free(buf.work);
    buf.cap = cap;
    buf.text = static_cast<uint8_t*>(std::malloc(size_t(cap) + 1));
    buf.sa = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t(cap) + 1)));
    buf.syms = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * (size_t(cap) + 2)));
    buf.work = std::malloc(vusk::worksize(cap + 2));
    if (buf.text && buf.sa && buf.syms && buf.work) return true;
    std::free(buf.text);
    std::free(buf.sa);
    std::free(buf.syms);
    std::free(buf.work);
    buf.text = nullptr;
    buf.sa = nullptr;
    buf.syms = nullptr;
    buf.work = nullptr;
    return false;
}

vusk::bitwriter writer;

// Compresses one open input into one open output on this thread, block lines to msg;
// returns nullptr or a failure text.
const char* compressfile(FILE* in, FILE* out, FILE* msg, uint64_t* nin, uint64_t* nout) {
    vusk::bitstart(&writer, out);
    *nin = 0;
    for (uint32_t block = 0;; ++block) {
        const size_t n = fread(buf.text, 1, buf.cap, in);
        if (ferror(in)) return cannotread;
        if (n == 0 && block > 0) break;
        *nin += n;
        bool used[fmt::nvalues];
        int nsym = 0;
        const uint32_t nsyms = vusk::blocksort(buf.text, uint32_t(n), buf.sa, buf.syms, used, &nsym);
        vusk::blockstats st;
        vusk::encodeblock(buf.syms, nsyms, nsym, used, set.mode, buf.work, &writer, &st);
        if (writer.failed) return cannotwrite;
        if (set.printlevel & 2) vusk::printblock(msg, block, n, st);
        if (n < buf.cap) break;
    }
    if (!vusk::bitfinish(&writer)) return cannotwrite;
    *nout = writer.total;
    return nullptr;
}

// Where a file's compressed form goes. Normally a new temporary file beside the output
// name, renamed over that name only once it is complete, so that a failure leaves
// whatever had the name (or a link's target) as it was. A pipe or a device under the
// name has no contents to lose and is written as it stands.
struct target {
    std::string name;    // the output name
    std::string temp;    // the temporary file, once made
    bool inplace;        // written under name itself
    mode_t mode;         // permission bits of the file made
    bool replaces;       // a file of that name exists: its owner carries over
    uid_t uid;
    gid_t gid;
};

// Checks the output name before anything is created: false when it is the input itself
// (under any name), a folder, or a file that could not be opened for writing.
bool checktarget(const struct stat& input, const std::string& outname, target* t) {
    t->name = outname;
    t->temp.clear();
    t->inplace = false;
    t->mode = createmode;
    t->replaces = false;
    struct stat st;
    // Nothing there, or a link to nothing: the name is free (a link is replaced).
    if (stat(outname.c_str(), &st) != 0) return errno == ENOENT;
    if (st.st_dev == input.st_dev && st.st_ino == input.st_ino) return false;
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) {
        t->inplace = true;
        return true;
    }
    if (access(outname.c_str(), W_OK) != 0) return false;
    // The new file keeps the permission bits and owner of the one it replaces, as an
    // overwrite would.
    t->mode = st.st_mode & 0777;
    t->replaces = true;
    t->uid = st.st_uid;
    t->gid = st.st_gid;
    return true;
}

// The temporary file being written, for the interrupt handler to remove.
const char* volatile pendingtemp = nullptr;

// An interrupted run leaves no temporary file behind, then ends as the signal would.
extern "C" void oninterrupt(int sig) {
    if (pendingtemp != nullptr) unlink(pendingtemp);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Creates the output: the temporary file in the output name's folder (a name of its
// own, made with O_EXCL), or the pipe or device opened as it stands. Null on failure.
FILE* opentarget(target* t) {
    if (t->inplace) return fopen(t->name.c_str(), "wb");
    const size_t slash = t->name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // At most 200 bytes of the name, so that the added letters keep it below the limit.
    t->temp = t->name.substr(0, base) + t->name.substr(base, 200) + ".XXXXXX";
    const int fd = mkstemp(t->temp.data());
    if (fd < 0) {
        t->temp.clear();
        return nullptr;
    }
    pendingtemp = t->temp.c_str();
    // The owner and group of the file replaced, where the caller may give them.
    if (t->replaces && fchown(fd, t->uid, t->gid) != 0) t->replaces = false;
    FILE* f = fchmod(fd, t->mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        close(fd);
        unlink(t->temp.c_str());
        pendingtemp = nullptr;
        t->temp.clear();
    }
    return f;
}

// Puts the written bytes on the disk; a pipe or device that cannot be synced has
// nothing to keep there.
bool syncfile(FILE* f) { return fflush(f) == 0 && (fsync(fileno(f)) == 0 || errno == EINVAL); }

// Closes the output (synced to the disk first when sync is set) and, when complete and
// every step succeeded, renames the temporary file over the output name. Otherwise the
// temporary file is removed. False when a step failed.
bool finishtarget(target* t, FILE* out, bool complete, bool sync) {
    bool ok = !sync || !complete || syncfile(out);
    ok = fclose(out) == 0 && ok;
    if (t->inplace) return ok;
    if (complete && ok) ok = rename(t->temp.c_str(), t->name.c_str()) == 0;
    if (!complete || !ok) unlink(t->temp.c_str());
    pendingtemp = nullptr;
    return ok;
}

// Compresses the file arg into arg.vusk, or to standard output under -c; the file "-"
// is standard input, to standard output. Whatever can fail before the compression is
// checked before the output exists. With the data on standard output the reports go
// to standard error.
void compress(const char* arg) {
    const bool fromstdin = std::strcmp(arg, "-") == 0;
    const bool piped = fromstdin || tostdout;
    FILE* const msg = piped ? stderr : stdout;
    FILE* in = fromstdin ? stdin : fopen(arg, "rb");
    if (in == nullptr) return report(arg, cannotopenread);
    const std::string name = arg;
    const std::string outname = piped ? "-" : name + ending;
    const int n = threads > 0 ? threads : vusk::defaultthreads(set.blocksize);
    const char* fail = nullptr;
    struct stat st;
    target t;
    if (!fromstdin && name.size() >= 5 && name.compare(name.size() - 5, 5, ending) == 0) {
        fail = alreadyvusk;
    } else if (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode)) {
        fail = cannotread;  // a folder opens, but cannot be read
    } else if (piped ? isatty(fileno(stdout)) != 0 : !checktarget(st, outname, &t)) {
        fail = piped ? toterminal : cannotopenwrite;
    } else if (!(n == 1 ? getbuffers(set.blocksize) : vusk::parallelbuffers(set.blocksize))) {
        fail = nomemory;
        errorcount = errorlimit;
    }
    if (fail != nullptr) {
        if (!fromstdin) fclose(in);
        return report(arg, fail);
    }
    FILE* out = piped ? stdout : opentarget(&t);
    if (out == nullptr) {
        fclose(in);
        return report(arg, cannotopenwrite);
    }
    uint64_t nin = 0, nout = 0;
    fail = n == 1 ? compressfile(in, out, msg, &nin, &nout)
                  : vusk::compressparallel(in, out, set, n, msg, &nin, &nout);
    if (!fromstdin) fclose(in);
    // The input goes only once its compressed form is on the disk.
    if (!piped && !finishtarget(&t, out, fail == nullptr, deleteinput != 0) && fail == nullptr) fail = cannotwrite;
    if (fail == nomemory) errorcount = errorlimit;
    if (fail != nullptr) return report(arg, fail);
    if (deleteinput != 0 && !piped) remove(arg);
    if (set.printlevel & 1)
        fprintf(msg, "\n file %s compressed as  %s, %llu to %llu bytes, %.3f bits per byte\n", arg,
                outname.c_str(), (unsigned long long)nin, (unsigned long long)nout,
                nin > 0 ? 8.0 * double(nout) / double(nin) : 0.0);
}

// The switch value as the restorer reads it: digits from the third character on,
// without a check, in wrapping 32-bit arithmetic.
int32_t switchvalue(const char* arg) {
    uint32_t v = 0;
    for (const char* c = arg + 2; *c; ++c) v = v * 10 + uint32_t(int32_t(static_cast<signed char>(*c)) - '0');
    return int32_t(v);
}

// Applies a switch; false for an unknown letter or a value out of range.
bool applyswitch(const char* arg) {
    const int32_t v = switchvalue(arg);
    switch (arg[1]) {
    case 'K':
    case 'M': {
        const int64_t size = int64_t(v) * (arg[1] == 'K' ? 1000 : 1000000);
        if (size < 2 || size >= (int64_t(1) << 31)) return false;
        set.blocksize = uint32_t(size);
        return true;
    }
    case 'e': errorlimit = v; return true;
    case 'k': deleteinput = v; return true;
    case 's': set.printlevel = v; return true;
    case 'm':
        if (v < 0 || v / 100 > 7 || (v / 10) % 10 > 3) return false;
        set.mode = v;
        return true;
    case 'w': return true;
    case 'T':
        if (v < 0 || v > vusk::maxthreads) return false;
        threads = v;
        return true;
    case 'c': tostdout = arg[2] == '\0' || v != 0; return true;
    default: return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit or into a pipe without a reader fails as any
    // other write does, and the run goes on to the next file.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        if (signal(sig, oninterrupt) == SIG_IGN) signal(sig, SIG_IGN);  // as nohup asked
    if (argc < 2) {
        printf("%s\n", usagetext);
        return 0;
    }
    // A standard stream that is closed gets /dev/null opened the wrong way round, so that
    // no file opened later takes its number: reading or writing it then fails.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (null >= 0 && null != fd) close(null);
        }
    const mode_t mask = umask(0);
    umask(mask);
    createmode = 0666 & ~mask;
    for (int i = 1; i < argc && errorcount < errorlimit; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-' && arg[1] != '\0') {
            if (!applyswitch(arg)) {
                errorcount = errorlimit;
                report(arg, optionwrong);
            }
            continue;
        }
        compress(arg);
    }
    return errorcount > 255 ? 255 : int(errorcount);
}
