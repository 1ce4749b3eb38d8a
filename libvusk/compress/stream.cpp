// The compressor's input and output: a stream, a file descriptor or a buffer.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compress.h"

namespace vusk {

// The sink's kind is told by its fields alone: a non-null file first, then an fd of 0 or more,
// else the buffer. The unused ones must therefore stay null and -1.
sink filesink(FILE* f) { return {f, -1, nullptr, 0, 0, vuskformat::ok}; }
sink fdsink(int fd) { return {nullptr, fd, nullptr, 0, 0, vuskformat::ok}; }
sink memsink(void* mem, size_t cap) { return {nullptr, -1, static_cast<uint8_t*>(mem), cap, 0, vuskformat::ok}; }

// A failure sticks: later calls write nothing and return false.
bool sinkwrite(sink* s, const uint8_t* p, size_t n) {
    if (s->fail) return false;
    if (s->file != nullptr) {
        if (fwrite(p, 1, n, s->file) != n) s->fail = vuskformat::cannotwrite;
    } else if (s->fd >= 0) {
        while (n > 0) {
            const ssize_t k = write(s->fd, p, n);
            if (k < 0 && errno == EINTR) continue;
            // As n is above 0 here, a write of 0 bytes made no progress; counting it as a failure
            // keeps the loop from spinning.
            if (k <= 0) {
                s->fail = vuskformat::cannotwrite;
                break;
            }
            p += k;
            n -= size_t(k);
            // Counted per write, so after a failure len still tells how much the descriptor took;
            // a stream's len grows by whole calls only.
            s->len += size_t(k);
        }
        return !s->fail;
    } else {
        // What fits is kept even when the rest does not: with cap 10, len 8 and n 5, 2 bytes are
        // copied, len becomes 10 and the sink fails as outputfull.
        const size_t room = s->cap - s->len, take = n < room ? n : room;
        if (take > 0) std::memcpy(s->mem + s->len, p, take);
        s->len += take;
        if (take < n) s->fail = vuskformat::outputfull;
        return !s->fail;
    }
    if (!s->fail) s->len += n;
    return !s->fail;
}

bool sinkflush(sink* s) {
    if (s->file != nullptr && fflush(s->file) != 0) s->fail = vuskformat::cannotwrite;
    return !s->fail;
}

source filesource(FILE* f) { return {f, -1, nullptr, 0, 0, false, nullptr, nullptr}; }
source fdsource(int fd) { return {nullptr, fd, nullptr, 0, 0, false, nullptr, nullptr}; }
source memsource(const void* mem, size_t len) {
    return {nullptr, -1, static_cast<const uint8_t*>(mem), len, 0, false, nullptr, nullptr};
}
source readersource(readfn read, void* user) { return {nullptr, -1, nullptr, 0, 0, false, read, user}; }

// Fewer than n bytes means the end of input or a failure, and the block loop ends on a short
// block, so failed has to be checked before the count is believed.
size_t sourceread(source* s, uint8_t* p, size_t n) {
    if (s->file != nullptr) {
        const size_t k = fread(p, 1, n, s->file);
        if (ferror(s->file)) s->failed = true;
        return k;
    }
    if (s->fd >= 0) {
        size_t got = 0;
        while (got < n) {
            const ssize_t k = read(s->fd, p + got, n - got);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) s->failed = true;
            if (k <= 0) break;
            got += size_t(k);
        }
        return got;
    }
    if (s->read != nullptr) {
        // The reader is asked again until n bytes are there: a block's bytes do not depend on
        // how the reader's own input is cut.
        size_t got = 0;
        while (got < n) {
            const ptrdiff_t k = s->read(s->user, p + got, n - got);
            // A count above the room asked for is refused before it reaches got, where n - got
            // would wrap around.
            if (k < 0 || size_t(k) > n - got) s->failed = true;
            if (k <= 0 || s->failed) break;
            got += size_t(k);
        }
        return got;
    }
    const size_t left = s->len - s->pos, take = n < left ? n : left;
    if (take > 0) std::memcpy(p, s->mem + s->pos, take);
    s->pos += take;
    return take;
}

} // namespace vusk
