// The output window: restored bytes gather here and go to the file a window at a time.
// The inverse transform writes whole windows of text straight into buf. A failed write
// is remembered as its failure, and nothing more is written after it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "failures.h"

namespace lorv {

constexpr uint32_t outwindowsize = 1 << 17;

// The bytes go to a file, or into memory: a buffer of fixed room, or one that grows
// (realloc'd, owned by the caller once the restore ends).
struct byteout {
    FILE* out;
    uint8_t* mem;
    uint64_t room;     // bytes mem holds (fixed) or has allocated (growing)
    uint64_t written;  // bytes that reached the file or mem
    bool grows;
    // ok until a write fails: cannotwrite (the file), outputfull (the fixed room ran
    // out; it holds the first bytes that fit) or nomemory (a growing buffer could not grow).
    failure fail;
    uint32_t n;  // bytes held in buf
    uint8_t buf[outwindowsize];
};

void startout(byteout& bo, FILE* out);
// Into the room bytes at mem; or, with grows, into mem (null or malloc'd) grown as needed.
void startmemout(byteout& bo, uint8_t* mem, uint64_t room, bool grows);

// Writes and flushes the bytes held; false once a write has failed (bo.fail says how).
bool flushout(byteout& bo);

// The bytes held, then the n bytes at p straight to the file or memory (no copy through
// the window); false once a write has failed or the bytes do not all fit.
bool putbytes(byteout& bo, const uint8_t* p, uint64_t n);

inline void putbyte(byteout& bo, uint8_t b) {
    if (bo.n == sizeof bo.buf) flushout(bo);
    bo.buf[bo.n++] = b;
}

}  // namespace lorv
