// The output window: restored bytes gather here and go to the file a window at a time.
// The inverse transform writes whole windows of text straight into buf. A failed write
// is remembered, and nothing more is written after it.
#pragma once
#include <cstdint>
#include <cstdio>

namespace lorv {

constexpr uint32_t outwindowsize = 1 << 17;

struct byteout {
    FILE* out;
    bool failed;
    uint32_t n;  // bytes held in buf
    uint8_t buf[outwindowsize];
};

void startout(byteout& bo, FILE* out);

// Writes and flushes the bytes held; false once a write has failed.
bool flushout(byteout& bo);

inline void putbyte(byteout& bo, uint8_t b) {
    if (bo.n == sizeof bo.buf) flushout(bo);
    bo.buf[bo.n++] = b;
}

}  // namespace lorv
