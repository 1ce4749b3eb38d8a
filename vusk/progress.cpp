// The progress line on a terminal, and the messages printed around it. The line is
// rewritten in place with a carriage return and blanked before any other text, so
// that messages never mix with it; the compressor's threads update it under a lock.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "cli.h"

namespace cli {

namespace {

std::mutex lock;

struct progressstate {
    bool enabled = false;
    bool shown = false;     // a line is on the terminal
    int width = 0;          // its length, to be blanked
    int64_t size = -1;      // of the input, -1 unknown
    double start = 0;       // seconds, monotonic
    double drawn = 0;       // when the line was last drawn
    action act = action::compress;
    int columns = 0;        // of the terminal, 0 not yet read
    bool lost = false;      // a message could not be written
    char name[256] = "";
};
progressstate bar;

// Set by SIGWINCH: the terminal's width is read again before the next line.
volatile sig_atomic_t resized = 0;
void onresize(int) { resized = 1; }

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The terminal's width in columns (80 where it cannot be read).
int terminalcolumns() {
    struct winsize w;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    return 80;
}

void erase() {
    if (!bar.shown) return;
    fprintf(stderr, "\r%*s\r", bar.width, "");
    fflush(stderr);
    bar.shown = false;
    bar.width = 0;
}

// Writes a message to standard error and notes when it is lost.
void emit(const char* format, va_list ap) {
    if (vfprintf(stderr, format, ap) < 0 || fflush(stderr) != 0) bar.lost = true;
}

// Bytes in a short form: 123 B, 45.6 kB, 7.8 MB, 9.0 GB.
void shortsize(char* buf, size_t n, uint64_t bytes) {
    const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
    double v = double(bytes);
    int u = 0;
    while (v >= 1000 && u < 4) {
        v /= 1000;
        ++u;
    }
    if (u == 0) snprintf(buf, n, "%llu B", (unsigned long long)bytes);
    else snprintf(buf, n, "%.1f %s", v, units[u]);
}

// A name as the terminal may show it: control characters (which could move the cursor
// or change the terminal) as '?'.
void printablename(char* dst, size_t n, const char* name) {
    size_t k = 0;
    for (; name[k] != '\0' && k + 1 < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(name[k]);
        dst[k] = c < 0x20 || c == 0x7f ? '?' : char(c);
    }
    dst[k] = '\0';
}

// The first bytes of s that fit in room columns, never cutting a character of several
// bytes (each byte counted as a column, which a wide character never exceeds).
size_t fitting(const char* s, size_t room) {
    size_t n = std::strlen(s);
    if (n <= room) return n;
    n = room;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The line: "  name: 12%, 1.2 MB read, 4.5 MB restored, 80.2 MB/s restored", cut to less
// than the terminal's width (the last column would wrap on some terminals); a long name
// is shortened first, keeping its end, then the line is cut.
int composeline(char* line, size_t n, uint64_t in, uint64_t out, double elapsed) {
    const char* const outword = bar.act == action::compress ? "written" : bar.act == action::restore ? "restored" : "tested";
    const char* const rateword = bar.act == action::compress ? "read" : outword;
    char a[32], b[32], pct[16] = "", tail[160];
    shortsize(a, sizeof a, in);
    shortsize(b, sizeof b, out);
    if (bar.size > 0) snprintf(pct, sizeof pct, " %3d%%,", int(100.0 * double(in) / double(bar.size)));
    snprintf(tail, sizeof tail, ":%s %s read, %s %s, %.1f MB/s %s", pct, a, b, outword,
             speed(bar.act == action::compress ? in : out, elapsed), rateword);
    const size_t room = size_t(bar.columns > 1 ? bar.columns - 1 : 1);
    const size_t tailn = std::strlen(tail), namen = std::strlen(bar.name);
    std::string s = "  ";
    if (2 + namen + tailn <= room || namen <= 11) {
        s += bar.name;
    } else if (2 + 3 + 8 + tailn <= room) {
        // "...", then as much of the name's end as fits.
        const size_t keep = room - 2 - 3 - tailn;
        size_t from = namen - keep;
        while (from < namen && (static_cast<unsigned char>(bar.name[from]) & 0xC0) == 0x80) ++from;
        s += "...";
        s += bar.name + from;
    }
    s += tail;
    const size_t len = fitting(s.c_str(), room);
    snprintf(line, n, "%.*s", int(len), s.c_str());
    return int(std::strlen(line));
}

}  // namespace

const char* const cannotopenread = "cannot open to read";
const char* const cannotread = "cannot read input";
const char* const cannotopenwrite = "cannot open to write ";
const char* const outputexists = "output file exists: not replaced without -f";
const char* const ending = ".vusk";

void message(const char* arg, const char* text) {
    // The restorer's texts carry blanks at their ends; a message has none.
    while (*text == ' ') ++text;
    int n = int(std::strlen(text));
    while (n > 0 && text[n - 1] == ' ') --n;
    const std::lock_guard<std::mutex> g(lock);
    erase();
    if (fprintf(stderr, "vusk: %s: %.*s\n", arg, n, text) < 0 || fflush(stderr) != 0) bar.lost = true;
}

void fail(runstate* s, const char* arg, const char* text) {
    message(arg, text);
    ++s->failures;
}

void failstdout(runstate* s, const char* arg, int result) {
    if (result == VUSK_E_WRITE) s->stdoutfailed = true;
    if (result == VUSK_E_WRITE && readerleft()) {
        s->readerleft = true;
        s->stop = true;
        ++s->failures;
        return;
    }
    fail(s, arg, vusk_result_text(result));
}

void complain(const char* format, ...) {
    const std::lock_guard<std::mutex> g(lock);
    erase();
    if (fputs("vusk: ", stderr) < 0) bar.lost = true;
    va_list ap;
    va_start(ap, format);
    emit(format, ap);
    va_end(ap);
}

void say(const char* format, ...) {
    const std::lock_guard<std::mutex> g(lock);
    erase();
    va_list ap;
    va_start(ap, format);
    emit(format, ap);
    va_end(ap);
}

bool reportlost() {
    const std::lock_guard<std::mutex> g(lock);
    return bar.lost;
}

bool readerleft() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    // A pipe without a reader polls as an error for its writer; a socket as hung up.
    struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool progresswanted(const options& o) { return o.printlevel != 0 && isatty(STDERR_FILENO) != 0; }

void progressbegin(const char* name, int64_t size, bool enabled, action act) {
    const std::lock_guard<std::mutex> g(lock);
    bar.enabled = enabled;
    bar.size = size;
    bar.start = now();
    bar.drawn = 0;
    bar.act = act;
    printablename(bar.name, sizeof bar.name, name);
    if (enabled && bar.columns == 0) {
        struct sigaction sa {};
        sa.sa_handler = onresize;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, nullptr);
        bar.columns = terminalcolumns();
    }
}

void progressupdate(void*, uint64_t in, uint64_t out) {
    const std::lock_guard<std::mutex> g(lock);
    if (!bar.enabled) return;
    const double t = now();
    const double elapsed = t - bar.start;
    // A known size waits a second (a short file shows nothing); redrawn ten times a second.
    if (bar.size >= 0 && elapsed < 1.0) return;
    if (bar.shown && t - bar.drawn < 0.1) return;
    if (resized != 0) {
        resized = 0;
        bar.columns = terminalcolumns();
        // A line wider than the new width has wrapped: blanks no wider than the terminal.
        if (bar.width > bar.columns - 1) bar.width = bar.columns > 1 ? bar.columns - 1 : 1;
    }
    char line[320];
    const int n = composeline(line, sizeof line, in, out, elapsed);
    fprintf(stderr, "\r%s%*s", line, bar.width > n ? bar.width - n : 0, "");
    fflush(stderr);
    if (n > bar.width) bar.width = n;
    bar.shown = true;
    bar.drawn = t;
}

void progressend() {
    const std::lock_guard<std::mutex> g(lock);
    erase();
    bar.enabled = false;
}

double progresselapsed() { return now() - bar.start; }

double speed(uint64_t n, double t) { return t > 0 ? double(n) / t / 1e6 : 0.0; }

}  // namespace cli
