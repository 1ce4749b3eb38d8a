// The progress line on a terminal, and the report lines printed around it. The line
// is rewritten in place with a carriage return and blanked before any other text, so
// that reports never mix with it; the compressor's threads update it under a lock.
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
    char name[64] = "";
};
progressstate bar;

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void erase() {
    if (!bar.shown) return;
    fprintf(stderr, "\r%*s\r", bar.width, "");
    fflush(stderr);
    bar.shown = false;
    bar.width = 0;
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

}  // namespace

const char* const cannotopenread = "cannot open to read";
const char* const cannotread = "cannot read input";
const char* const cannotopenwrite = "cannot open to write ";
const char* const outputexists = "output file exists: not replaced without -f";
const char* const ending = ".vusk";

void fail(runstate* s, const char* arg, const char* text) {
    {
        const std::lock_guard<std::mutex> g(lock);
        erase();
        fprintf(stderr, "\n vusk3 fails, file %s\n%s\n", arg, text);
    }
    ++s->failures;
}

void say(FILE* f, const char* format, ...) {
    const std::lock_guard<std::mutex> g(lock);
    erase();
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
}

bool progresswanted(const options& o) { return o.printlevel != 0 && isatty(STDERR_FILENO) != 0; }

void progressbegin(const char* name, int64_t size, bool enabled) {
    const std::lock_guard<std::mutex> g(lock);
    bar.enabled = enabled;
    bar.size = size;
    bar.start = now();
    bar.drawn = 0;
    snprintf(bar.name, sizeof bar.name, "%s", name);
}

void progressupdate(void*, uint64_t in, uint64_t out) {
    const std::lock_guard<std::mutex> g(lock);
    if (!bar.enabled) return;
    const double t = now();
    const double elapsed = t - bar.start;
    // A known size waits a second (a short file shows nothing); redrawn ten times a second.
    if (bar.size >= 0 && elapsed < 1.0) return;
    if (bar.shown && t - bar.drawn < 0.1) return;
    char a[32], b[32], pct[16] = "";
    shortsize(a, sizeof a, in);
    shortsize(b, sizeof b, out);
    if (bar.size > 0) snprintf(pct, sizeof pct, " %3d%%,", int(100.0 * double(in) / double(bar.size)));
    char line[200];
    const int n = snprintf(line, sizeof line, "  %s:%s %s read, %s written, %.1f MB/s", bar.name, pct, a, b,
                           speed(in, elapsed));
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
