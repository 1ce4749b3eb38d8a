/*
 * Empties the window into a file or, when out is null, into memory. startout or startmemout has to
 * run before putbyte and flushout, which share the fill count n. A failure stays set until the
 * next start, and later windows are dropped.
 */
#include "outwindow.h"

#include <cstdlib>
#include <cstring>

namespace lorv {

void startout(byteout& bo, FILE* out) {
    bo.out = out;
    bo.mem = nullptr;
    bo.room = 0;
    bo.written = 0;
    bo.grows = bo.full = bo.nomem = bo.failed = false;
    bo.n = 0;
}

void startmemout(byteout& bo, uint8_t* mem, uint64_t room, bool grows) {
    startout(bo, nullptr);
    bo.mem = mem;
    bo.room = room;
    bo.grows = grows;
}

// Takes the n bytes of buf into memory; false when they do not all fit.
static bool tomemory(byteout& bo) {
    if (bo.n > bo.room - bo.written && bo.grows) {
        // Doubling starts from at least one window: with 131072 bytes written and 131072 more
        // held, want becomes 262144.
        uint64_t want = bo.room < outwindowsize ? outwindowsize : bo.room;
        while (want - bo.written < bo.n) want *= 2;
        void* p = want <= SIZE_MAX ? realloc(bo.mem, size_t(want)) : nullptr;
        // After a failed realloc the old block is still valid, so mem and room stay unchanged.
        if (!p) {
            bo.nomem = true;
            return false;
        }
        bo.mem = static_cast<uint8_t*>(p);
        bo.room = want;
    }
    const uint64_t fits = bo.n < bo.room - bo.written ? bo.n : bo.room - bo.written;
    if (fits) memcpy(bo.mem + bo.written, bo.buf, size_t(fits));
    bo.written += fits;
    if (fits < bo.n) bo.full = true;
    return fits == bo.n;
}

bool flushout(byteout& bo) {
    if (bo.n && !bo.failed) {
        if (!bo.out) {
            if (!tomemory(bo)) bo.failed = true;
        } else if (fwrite(bo.buf, 1, bo.n, bo.out) != bo.n || fflush(bo.out) != 0) {
            bo.failed = true;
        } else {
            bo.written += bo.n;
        }
    }
    // Reset even after a failure, because putbyte ignores the result and stores at buf[n] next.
    bo.n = 0;
    return !bo.failed;
}

}  // namespace lorv
