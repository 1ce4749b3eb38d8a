/*
 * Keeps a movable stretch of a file in memory, which needbytes slides, grows and refills on
 * request. A call may move the bytes or reallocate the buffer, so pointers and offsets into it
 * hold only until the next one.
 */
#include "window.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int64_t readat(int fd, uint64_t at, uint64_t n, uint8_t* dst) {
    uint64_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, dst + got, size_t(n - got), off_t(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += uint64_t(r);
    }
    return int64_t(got);
}

bool startwindow(inputwindow& w, int fd, uint64_t size, uint64_t first, uint64_t most) {
    w = inputwindow{fd, size, nullptr, 0, 0, first < most ? first : most, most};
    w.buf = static_cast<uint8_t*>(malloc(size_t(w.capacity)));
    return w.buf != nullptr;
}

void endwindow(inputwindow& w) {
    free(w.buf);
    w.buf = nullptr;
}

windowstatus needbytes(inputwindow& w, uint64_t from, uint64_t want) {
    // At the end of the file this succeeds with fewer than want bytes, so callers must go by
    // w.len.
    if (from >= w.base && from - w.base <= w.len && (w.len - (from - w.base) >= want || atend(w))) return windowok;
    if (want > w.most) return windowfull;
    if (want > w.capacity) {
        uint64_t c = w.capacity;
        while (c < want) c *= 2;
        // The cap still covers want, checked against w.most above: 4 MiB asked for 10 grows to 16,
        // or to w.most if less.
        if (c > w.most) c = w.most;
        uint8_t* grown = static_cast<uint8_t*>(realloc(w.buf, size_t(c)));
        // A failed realloc leaves the old buffer valid, so the window stays as it was.
        if (!grown) return windowfull;
        w.buf = grown;
        w.capacity = c;
    }
    // The bytes from `from` that the window holds move to its front; the rest is read.
    uint64_t kept = 0;
    if (from >= w.base && from - w.base < w.len) {
        kept = w.len - (from - w.base);
        memmove(w.buf, w.buf + (from - w.base), size_t(kept));
    }
    w.base = from;
    w.len = kept;
    if (w.base >= w.size) return windowok;
    // Fills the whole capacity, not just want, so that nearby requests later need no read.
    const uint64_t ask = w.capacity - kept < w.size - w.base - kept ? w.capacity - kept : w.size - w.base - kept;
    const int64_t got = readat(w.fd, w.base + kept, ask, w.buf + kept);
    if (got < 0) return windowreadfailed;
    w.len += uint64_t(got);
    // A short read: the file has shrunk, and ends here now.
    if (uint64_t(got) < ask) w.size = w.base + w.len;
    return windowok;
}
