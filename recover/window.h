// The input of vuskrecover, read with pread into a window of memory that moves forward
// and grows as far as the block being tried needs. The file is never mapped: when it
// shrinks while it is read, a read comes back short and the file is read as ending there.
#pragma once
#include <cstdint>

struct inputwindow {
    int fd;
    uint64_t size;      // bytes of the file as far as known: less once a read came back short
    uint8_t* buf;       // bytes base..base+len-1 of the file
    uint64_t base, len;
    uint64_t capacity;  // bytes buf holds
    uint64_t most;      // bytes the window may grow to
};

enum windowstatus { windowok, windowreadfailed, windowfull };

// A window of first bytes (growing to at most most) over the open file fd of size bytes.
// False when its buffer cannot be had.
bool startwindow(inputwindow& w, int fd, uint64_t size, uint64_t first, uint64_t most);
void endwindow(inputwindow& w);

// True when the window reaches the end of the file.
inline bool atend(const inputwindow& w) { return w.base + w.len >= w.size; }

// Makes the window start at or before byte from and hold the want bytes from it on, or
// all up to the end of the file. windowfull when that takes more than w.most bytes (or
// more memory than can be had), windowreadfailed on a read error.
windowstatus needbytes(inputwindow& w, uint64_t from, uint64_t want);

// Reads up to n bytes at byte at of fd into dst, retrying short reads; the bytes read
// (fewer at the end of the file), or -1 on a read error.
int64_t readat(int fd, uint64_t at, uint64_t n, uint8_t* dst);
