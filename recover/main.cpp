// vuskrecover: gets the readable blocks of damaged .vusk files back out as pieces, each a
// .vusk file of its own that lorv restores. The input is only read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pieces.h"
#define VUSK_STATIC_LINKING_ONLY
#include "outfile.h"
#include "vusk.h"
#include "search.h"
#include "window.h"

namespace {

const char* const usagetext =
    "vuskrecover [switches] name.vusk ...\n"
    "Reads each file as lorv does and, where a block cannot be read, searches bit by bit\n"
    "for the next readable one. A damaged file's readable blocks are written as pieces\n"
    "name.1.vusk, name.2.vusk, ... beside it, for lorv to restore; an intact file is only\n"
    "reported. The input is never changed.\n"
    "Switches:\n"
    "sn n odd: the report on standard output (default 1); n=0 only failures\n"
    "Kn, Mn: blocks of more than n thousand (million) entries are skipped (default: what\n"
    "   fits in half the physical memory)\n"
    "Exit status: 0 every file intact, 1 damage found and pieces written,\n"
    "2 a file could not be read or nothing of it recovered, or the report could not be\n"
    "   written (the pieces written stay).\n";

// Exit statuses, the largest that applies to the run.
constexpr int allintact = 0;
constexpr int recovered = 1;
constexpr int failed = 2;

int32_t printlevel = 1;
uint64_t blocklimit = 0;  // entries; 0 for the default

const char* const ending = ".vusk";

// The pieces of the file being recovered, for the signal handler to remove: their
// names are pendingbase + "." + k + ".vusk" for k = 1..pendingcount.
char pendingbase[PATH_MAX];
volatile sig_atomic_t pendingcount = 0;

void removepending() {
    char name[PATH_MAX + 32];
    const size_t n = strlen(pendingbase);
    for (sig_atomic_t k = 1; k <= pendingcount; ++k) {
        memcpy(name, pendingbase, n);
        char digits[24];
        int d = 0;
        for (uint64_t v = uint64_t(k); v; v /= 10) digits[d++] = char('0' + v % 10);
        size_t at = n;
        name[at++] = '.';
        while (d) name[at++] = digits[--d];
        memcpy(name + at, ".vusk", 6);
        unlink(name);
    }
    pendingcount = 0;
}

void onsignal(int sig) {
    removepending();
    signal(sig, SIG_DFL);
    raise(sig);
}

int fail(const std::string& name, const std::string& text) {
    fprintf(stderr, "vuskrecover: %s: %s\n", name.c_str(), text.c_str());
    return failed;
}

// The lorv switch that blocks of this many entries need.
std::string lorvswitch(uint64_t entries) {
    if (entries <= VUSK_BLOCKSIZE_DEFAULT) return "lorv needs no block size switch";
    const uint64_t k = (entries + 999) / 1000;
    if (k % 1000 == 0) return "restore with lorv -M" + std::to_string(k / 1000);
    return "restore with lorv -K" + std::to_string(k);
}

std::string bits(uint64_t from, uint64_t to) { return "bits " + std::to_string(from) + "-" + std::to_string(to); }
std::string piecename(uint64_t k) { return "piece " + std::to_string(k); }

// What the report of one damaged file has said so far, and where its pieces go.
struct report {
    std::string name, base;
    int in;
    mode_t mode;
    bool damagesaid = false;
    uint64_t pieces = 0, largest = 0;
    uint64_t blocks = 0, checked = 0;  // data blocks of the pieces, and of them checked against seals
    bool sealed = false;      // a seal was met
    uint64_t prevend = 0;     // bit after the last piece
    foundblock prevlast{};    // its last block
    std::string failure;      // why writing stopped
    std::vector<uint8_t> src, dst;
};

void say(const report& r, const std::string& line) {
    if (printlevel & 1) printf("%s: %s\n", r.name.c_str(), line.c_str());
}

void damaged(report& r) {
    if (!r.damagesaid)
        say(r, r.sealed ? "damaged; a block is judged by its seal where it has one, by its structure otherwise"
                        : "damaged; the format has no checksum, so a block is judged by its structure alone");
    r.damagesaid = true;
}

// How many of n data blocks were checked against their seals.
std::string checkedtext(uint64_t checked, uint64_t n) {
    if (checked == n) return n == 1 ? "checked against its seal" : "all checked against their seals";
    if (checked == 0) return n == 1 ? "not checked: no seal after it" : "none checked: no seals after them";
    return std::to_string(checked) + " of them checked against their seals";
}

// The damaged stretch from the last piece's end (or the start) to bit to.
void stretch(report& r, uint64_t to, bool toend) {
    std::string line = "damaged stretch: " + bits(r.prevend, to);
    const std::string next = piecename(r.pieces + 1);
    if (r.pieces == 0 && toend) line += ", the whole file: no readable block";
    else if (r.pieces == 0) line += ", before " + next;
    else if (toend) line += ", after " + piecename(r.pieces) + " to the end of the file";
    else line += ", between " + piecename(r.pieces) + " and " + next;
    if (r.pieces > 0 && !r.prevlast.checked)
        line += "; check the last block of " + piecename(r.pieces) + " (" + bits(r.prevlast.start, r.prevlast.end) +
                "): its end may have been hit";
    say(r, line);
}

std::string piecefile(const report& r, uint64_t k) { return r.base + "." + std::to_string(k) + ending; }

bool writepiece(void* ctx, const piecerun& p) {
    report& r = *static_cast<report*>(ctx);
    r.sealed = r.sealed || p.sealed;
    damaged(r);
    if (p.from > r.prevend) stretch(r, p.from, false);
    const std::string file = piecefile(r, r.pieces + 1);
    // Created new, never over a file or link of that name, and never more readable
    // than the input: its permission bits are the input's.
    const mode_t bits9 = r.mode & 0777;
    // Termination signals wait while the piece is made and counted: one that came
    // between the two would leave it behind.
    sigset_t held, termination;
    sigemptyset(&termination);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&termination, sig);
    sigprocmask(SIG_BLOCK, &termination, &held);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, bits9 & 0600);
    const int openerror = errno;
    if (fd >= 0) pendingcount = sig_atomic_t(r.pieces + 1);
    sigprocmask(SIG_SETMASK, &held, nullptr);
    if (fd < 0) {
        r.failure = openerror == EEXIST ? "a file named " + file + " exists: no piece written"
                                        : "cannot write " + file + ": no piece written";
        return false;
    }
    copystatus st = fchmod(fd, bits9) == 0 ? copypiece(r.in, p.from, p.to, fd, r.src.data(), r.dst.data()) : copywritefailed;
    if (close(fd) != 0 && st == copied) st = copywritefailed;
    if (st != copied) {
        r.failure = st == copyreadfailed ? "cannot read input: no piece written" : "cannot write " + file + ": no piece written";
        return false;
    }
    ++r.pieces;
    if (p.largest > r.largest) r.largest = p.largest;
    std::string line = piecename(r.pieces) + " " + file + ": " + bits(p.from, p.to) + ", " + std::to_string(p.blocks) +
                       (p.blocks == 1 ? " block, " : " blocks, ") + std::to_string(p.entries) + " entries";
    if (r.sealed) {
        line += ", " + checkedtext(p.checked, p.blocks) + ", restored offset " +
                (p.offsetknown ? std::to_string(p.offset) : "not known");
        r.blocks += p.blocks;
        r.checked += p.checked;
    }
    say(r, line);
    r.prevend = p.to;
    r.prevlast = p.last;
    return true;
}

void skipped(void* ctx, skipreason why, uint64_t at, uint64_t end, uint64_t entries) {
    report& r = *static_cast<report*>(ctx);
    damaged(r);
    std::string line = "block at bit " + std::to_string(at);
    if (why == nomemory)
        line += " (" + bits(at, end) + ", " + std::to_string(entries) + " entries): no memory for its store, skipped";
    else if (why == overlimit)
        line += ": more than " + std::to_string(blocklimit) + " entries, the limit, skipped";
    else if (why == overwindow)
        line += ": more bits than a block within the limit of " + std::to_string(blocklimit) + " entries has, skipped";
    else
        line += " (" + bits(at, end) + ", " + std::to_string(entries) + " entries): its text disagrees with its seal, skipped";
    say(r, line);
}

// Entries that fit in the library's memory budget: a store entry (up to 5 bytes) and up
// to 4 bytes of its block's bits in the window.
uint64_t defaultlimit() {
    const uint64_t n = vusk_memory_budget() / 9;
    return n < uint64_t(VUSK_BLOCKSIZE_MAX) ? (n > 0 ? n : 1) : uint64_t(VUSK_BLOCKSIZE_MAX);
}

// The window may hold the bits of a block within the limit: at most 4 bytes an entry.
constexpr uint64_t firstwindow = 4 << 20;
uint64_t windowmost(uint64_t limit) { return 4 * limit + firstwindow; }

int recoverfile(const std::string& name) {
    const size_t len = name.size();
    if (len <= 5 || name.compare(len - 5, 5, ending) != 0) return fail(name, "the name does not end in .vusk");
    // A FIFO, device or socket is refused before it is opened (an open of a FIFO would
    // wait for a writer); the open does not wait either, and what it opened is checked
    // again.
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return fail(name, "cannot open to read");
    if (!S_ISREG(st.st_mode)) return fail(name, "cannot open to read: not a file");
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(name, "cannot open to read");
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(name, "cannot open to read: not a file");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    report r;
    r.name = name;
    r.base = name.substr(0, len - 5);
    r.in = fd;
    r.mode = st.st_mode;
    inputwindow w;
    vusk_scanner* s = nullptr;
    int status = allintact;
    const uint64_t limit = blocklimit;
    r.src.resize(piecechunk + 8);
    r.dst.resize(piecechunk);
    if (!startwindow(w, fd, uint64_t(st.st_size), firstwindow, windowmost(limit)) || (s = vusk_scanner_create(limit)) == nullptr) {
        status = fail(name, "not enough memory for a block store");
    } else {
        snprintf(pendingbase, sizeof pendingbase, "%s", r.base.c_str());
        const recoversink sink{&r, writepiece, skipped};
        const recoverresult res = recoverblocks(w, s, sink);
        if (res.failure || res.stopped) {
            removepending();
            status = fail(name, res.failure ? std::string(res.failure) + (r.pieces ? ": no piece written" : "") : r.failure);
        } else if (res.intact) {
            say(r, "intact: " + std::to_string(res.blocks) + (res.blocks == 1 ? " block" : " blocks") +
                       (res.sealed ? ", " + checkedtext(res.checked, res.blocks) : std::string()) + ", the largest of " +
                       std::to_string(res.largest) + " entries (" + lorvswitch(res.largest) + "); nothing written");
        } else {
            r.sealed = r.sealed || res.sealed;
            damaged(r);
            if (!res.endsfile || r.pieces == 0) stretch(r, res.nbits, true);
            if (r.pieces == 0) {
                status = fail(name, "nothing readable, nothing written");
            } else {
                say(r, std::to_string(r.pieces) + (r.pieces == 1 ? " piece" : " pieces") + " written, the largest block of " +
                           std::to_string(r.largest) + " entries (" + lorvswitch(r.largest) + ")" +
                           (r.sealed ? "; " + (r.checked == r.blocks ? "all " : std::to_string(r.checked) + " of their ") +
                                           std::to_string(r.blocks) + (r.blocks == 1 ? " block" : " blocks") +
                                           " checked against their seals"
                                     : std::string()));
                status = recovered;
            }
        }
        pendingcount = 0;
    }
    vusk_scanner_free(s);
    endwindow(w);
    close(fd);
    return status;
}

// The value of a -K or -M switch: all decimal digits, 1 up to the largest block size.
bool limitvalue(const std::string& arg, uint64_t unit, uint64_t& entries) {
    if (arg.size() < 3 || arg.size() > 12 || arg.find_first_not_of("0123456789", 2) != std::string::npos) return false;
    const uint64_t v = std::stoull(arg.substr(2));
    if (v == 0 || v * unit > uint64_t(VUSK_BLOCKSIZE_MAX)) return false;
    entries = v * unit;
    return true;
}

// The run's status once everything meant for standard output was handed to it: a report
// (or usage text) that could not be written fails the run.
int reported(int status) {
    if (fflush(stdout) == 0 && ferror(stdout) == 0) return status;
    fail("standard output", "cannot write the report");
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit or onto a full disk fails as a write, reported.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal that was ignored (nohup) stays so.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        signal(sig, onsignal);
    }
    // No piece created later may take a closed standard stream's number.
    fileio::holdclosedstreams();
    if (argc < 2) {
        fputs(usagetext, stdout);
        return reported(allintact);
    }
    // Every switch is checked before any file is read.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-') continue;
        uint64_t e = 0;
        const bool ok = (arg.size() > 1 && arg[1] == 's' && arg.find_first_not_of("0123456789", 2) == std::string::npos) ||
                        (arg.size() > 1 && arg[1] == 'K' && limitvalue(arg, 1000, e)) ||
                        (arg.size() > 1 && arg[1] == 'M' && limitvalue(arg, 1000000, e));
        if (!ok) return fail(arg, "unknown switch");
    }
    blocklimit = defaultlimit();
    int status = allintact;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') {
            if (arg[1] == 's') {
                uint32_t v = 0;
                for (size_t k = 2; k < arg.size(); ++k) v = v * 10 + uint32_t(arg[k] - '0');
                printlevel = int32_t(v);
            } else {
                limitvalue(arg, arg[1] == 'K' ? 1000 : 1000000, blocklimit);
            }
            continue;
        }
        const int s = recoverfile(arg);
        fflush(stdout);
        if (s > status) status = s;
    }
    return reported(status);
}
