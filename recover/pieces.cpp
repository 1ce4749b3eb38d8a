/*
 * Copies a bit range of one file to the front of another in chunks, each read, shifted down to bit
 * 0 and written; on failure the chunks already written stay in the output.
 */
#include "pieces.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#define VUSK_STATIC_LINKING_ONLY
#include "vusk.h"
#include "window.h"

namespace {

bool writeall(int fd, const uint8_t* p, uint64_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= uint64_t(w);
    }
    return true;
}

}  // namespace

copystatus copypiece(int in, uint64_t from, uint64_t to, int out, uint8_t* src, uint8_t* dst) {
    // Each chunk but the last fills whole output bytes, so the next one starts on a byte boundary.
    for (uint64_t at = from; at < to; at += 8 * piecechunk) {
        const uint64_t end = to - at > 8 * piecechunk ? at + 8 * piecechunk : to;
        // The bytes that hold bits at..end-1, and the one after for the shift.
        const uint64_t first = at / 8, need = (end + 7) / 8 - first;
        const int64_t got = readat(in, first, need + 1, src);
        // The extra byte may lie past the end of the file, so its absence is no failure.
        if (got < int64_t(need)) return copyreadfailed;
        vusk_copy_bits(src, uint64_t(got), at % 8, at % 8 + (end - at), dst);
        if (!writeall(out, dst, (end - at + 7) / 8)) return copywritefailed;
    }
    return copied;
}
