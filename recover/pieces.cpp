#include "pieces.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The 64 bits from byte b on, most significant first; zeros past the end.
inline uint64_t load64(const uint8_t* src, uint64_t nbytes, uint64_t b) {
    uint64_t v = 0;
    if (b + 8 <= nbytes) {
        memcpy(&v, src + b, 8);
        return __builtin_bswap64(v);
    }
    for (uint64_t i = 0; i < 8; ++i) v = (v << 8) | (b + i < nbytes ? src[b + i] : 0);
    return v;
}

constexpr uint64_t chunkbytes = 1 << 20;  // bytes of a piece written at once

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

bool writepiece(int fd, const uint8_t* data, uint64_t nbytes, const piecespan& s, uint8_t* buf) {
    for (uint64_t at = s.from; at < s.to; at += 8 * chunkbytes) {
        const uint64_t to = s.to - at > 8 * chunkbytes ? at + 8 * chunkbytes : s.to;
        copybits(data, nbytes, at, to, buf);
        if (!writeall(fd, buf, (to - at + 7) / 8)) return false;
        // The input's pages copied go back to the system (they are read again from the
        // file if needed), so that a large input is never held whole.
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        const uint64_t first = (at / 8 + page - 1) / page * page, last = to / 8 / page * page;
        if (last > first) madvise(const_cast<uint8_t*>(data) + first, size_t(last - first), MADV_DONTNEED);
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
            const uint64_t v = __builtin_bswap64(load64(src, nbytes, b + i) << s);
            memcpy(dst + i, &v, 7);
        }
        for (; i < out; ++i) {
            const uint32_t hi = src[b + i];
            const uint32_t lo = b + i + 1 < nbytes ? src[b + i + 1] : 0;
            dst[i] = uint8_t((hi << s) | (lo >> (8 - s)));
        }
    }
    if (n % 8) dst[out - 1] &= uint8_t(0xFF00 >> (n % 8));
}

const std::string* writepieces(const uint8_t* data, uint64_t nbytes, const std::vector<piecespan>& pieces, bool* exists) {
    *exists = false;
    // No piece is written while any of their names is taken.
    for (const piecespan& s : pieces) {
        struct stat st;
        if (lstat(s.name.c_str(), &st) == 0) {
            *exists = true;
            return &s.name;
        }
    }
    std::vector<uint8_t> buf(chunkbytes);
    size_t made = 0;
    const std::string* failed = nullptr;
    for (; made < pieces.size(); ++made) {
        const piecespan& s = pieces[made];
        const int fd = open(s.name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            *exists = errno == EEXIST;
            failed = &s.name;
            break;
        }
        const bool ok = writepiece(fd, data, nbytes, s, buf.data());
        if (close(fd) != 0 || !ok) {
            ++made;
            failed = &s.name;
            break;
        }
    }
    if (failed)
        for (size_t k = 0; k < made; ++k) unlink(pieces[k].name.c_str());
    return failed;
}
