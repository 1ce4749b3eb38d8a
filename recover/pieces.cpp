#include "pieces.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bigendian.h"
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

void copybits(const uint8_t* src, uint64_t nbytes, uint64_t from, uint64_t to, uint8_t* dst) {
    const uint64_t n = to - from;
    const uint64_t out = (n + 7) / 8;
    const unsigned s = unsigned(from % 8);
    const uint64_t b = from / 8;
    uint64_t i = 0;
    if (s == 0) {
        memcpy(dst, src + b, out);
    } else {
        // Seven whole bytes of each load are written; the eighth comes with the next.
        for (; i + 8 <= out; i += 7) {
            uint8_t word[8];
            vuskformat::storebe64(word, vuskformat::loadbe64(src, nbytes, b + i) << s);
            memcpy(dst + i, word, 7);
        }
        for (; i < out; ++i) {
            const uint32_t hi = src[b + i];
            const uint32_t lo = b + i + 1 < nbytes ? src[b + i + 1] : 0;
            dst[i] = uint8_t((hi << s) | (lo >> (8 - s)));
        }
    }
    if (n % 8) dst[out - 1] &= uint8_t(0xFF00 >> (n % 8));
}

copystatus copypiece(int in, uint64_t from, uint64_t to, int out, uint8_t* src, uint8_t* dst) {
    for (uint64_t at = from; at < to; at += 8 * piecechunk) {
        const uint64_t end = to - at > 8 * piecechunk ? at + 8 * piecechunk : to;
        // The bytes that hold bits at..end-1, and the one after for the shift.
        const uint64_t first = at / 8, need = (end + 7) / 8 - first;
        const int64_t got = readat(in, first, need + 1, src);
        if (got < int64_t(need)) return copyreadfailed;
        copybits(src, uint64_t(got), at % 8, at % 8 + (end - at), dst);
        if (!writeall(out, dst, (end - at + 7) / 8)) return copywritefailed;
    }
    return copied;
}
