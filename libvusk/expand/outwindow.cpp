#include "outwindow.h"

#include <cstdlib>
#include <cstring>

namespace lorv {

void startout(byteout& bo, FILE* out) {
    bo.out = out;
    bo.mem = nullptr;
    bo.room = 0;
    bo.written = 0;
    bo.grows = false;
    bo.fail = ok;
    bo.n = 0;
}

void startmemout(byteout& bo, uint8_t* mem, uint64_t room, bool grows) {
    startout(bo, nullptr);
    bo.mem = mem;
    bo.room = room;
    bo.grows = grows;
}

// Takes the n bytes at p into memory after what it holds; false (bo.fail set) when they
// do not all fit.
static bool tomemory(byteout& bo, const uint8_t* p, uint64_t n) {
    if (n > bo.room - bo.written && bo.grows) {
        uint64_t want = bo.room < outwindowsize ? outwindowsize : bo.room;
        while (want - bo.written < n) want *= 2;
        void* q = want <= SIZE_MAX ? realloc(bo.mem, size_t(want)) : nullptr;
        if (!q) {
            bo.fail = nomemory;
            return false;
        }
        bo.mem = static_cast<uint8_t*>(q);
        bo.room = want;
    }
    const uint64_t fits = n < bo.room - bo.written ? n : bo.room - bo.written;
    if (fits) memcpy(bo.mem + bo.written, p, size_t(fits));
    bo.written += fits;
    if (fits < n) bo.fail = outputfull;
    return fits == n;
}

// The n bytes at p to the output, unless a write has failed; false when they did not
// all go.
static bool takebytes(byteout& bo, const uint8_t* p, uint64_t n) {
    if (n && bo.fail == ok) {
        if (!bo.out) {
            tomemory(bo, p, n);
        } else if (fwrite(p, 1, size_t(n), bo.out) != n || fflush(bo.out) != 0) {
            bo.fail = cannotwrite;
        } else {
            bo.written += n;
        }
    }
    return bo.fail == ok;
}

bool flushout(byteout& bo) {
    takebytes(bo, bo.buf, bo.n);
    bo.n = 0;
    return bo.fail == ok;
}

bool putbytes(byteout& bo, const uint8_t* p, uint64_t n) { return flushout(bo) && takebytes(bo, p, n); }

}  // namespace lorv
