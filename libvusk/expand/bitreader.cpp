// The bit reader's window, its byte-at-a-time refills and the end-of-file rule.
#include "bitreader.h"

#include <cstdlib>

#include "failures.h"

namespace lorv {

void startreader(bitreader& br, FILE* in) {
    br.s = bitstate{};
    br.eofcount = 0;
    br.narrow = 0;
    br.in = in;
    br.mem = nullptr;
    br.memfail = false;
    br.fail = ok;
    br.ateof = false;
    br.kept = nullptr;
}

void startkeeping(bitreader& br, keptbytes& k) {
    k.len = k.pos = 0;
    k.ended = k.failed = false;
    br.kept = &k;
}

void keepfromhere(keptbytes& k) {
    if (k.pos) memmove(k.data, k.data + k.pos, size_t(k.len - k.pos));
    k.len -= k.pos;
    k.pos = 0;
}

constexpr uint32_t firstmemwindow = 256;  // bytes of a memory source's first window

void startmemreader(bitreader& br, const uint8_t* data, uint64_t n) {
    startreader(br, nullptr);
    br.mem = data;
    br.memleft = n;
    br.memwindow = firstmemwindow;
}

// The next window of a memory source, each twice the one before up to a whole one.
static bool memwindow(bitreader& br) {
    const uint32_t n = uint32_t(br.memleft < br.memwindow ? br.memleft : br.memwindow);
    br.s.pos = 0;
    br.s.len = n;
    if (n == 0) {
        if (br.memfail) br.fail = cannotread;
        else br.ateof = true;
        return false;
    }
    memcpy(br.buf, br.mem, n);
    br.mem += n;
    br.memleft -= n;
    if (br.memwindow < inwindow) br.memwindow *= 2;
    return true;
}

// Appends n bytes at p to k; false when it cannot grow.
static bool keep(keptbytes& k, const uint8_t* p, uint64_t n) {
    if (k.cap - k.len < n) {
        uint64_t cap = k.cap ? k.cap : 4 * uint64_t(inwindow);
        while (cap - k.len < n) cap *= 2;
        void* grown = cap <= SIZE_MAX ? realloc(k.data, size_t(cap)) : nullptr;
        if (!grown) return false;
        k.data = static_cast<uint8_t*>(grown);
        k.cap = cap;
    }
    memcpy(k.data + k.len, p, size_t(n));
    k.len += n;
    k.pos = k.len;
    return true;
}

// The next window of a file whose bytes are kept: kept bytes not yet served again, else
// the file's next bytes, appended. The file's end or failure holds when met again.
static bool keptwindow(bitreader& br) {
    keptbytes& k = *br.kept;
    br.s.pos = 0;
    if (k.pos < k.len) {
        const uint64_t left = k.len - k.pos;
        const uint32_t n = uint32_t(left < inwindow ? left : inwindow);
        memcpy(br.buf, k.data + k.pos, n);
        k.pos += n;
        br.s.len = n;
        return true;
    }
    br.s.len = 0;
    const size_t got = k.ended || k.failed ? 0 : fread(br.buf, 1, sizeof br.buf, br.in);
    if (got == 0) {
        if (!k.ended && !k.failed) (ferror(br.in) ? k.failed : k.ended) = true;
        if (k.failed) br.fail = cannotread;
        else br.ateof = true;
        return false;
    }
    if (!keep(k, br.buf, got)) {
        br.fail = nomemory;
        return false;
    }
    br.s.len = uint32_t(got);
    return true;
}

// Fetches the next window of the file; false at end of file or on a read error.
static bool fillwindow(bitreader& br) {
    if (br.ateof || br.fail) return false;
    if (!br.in) return memwindow(br);
    if (br.kept) return keptwindow(br);
    const size_t got = fread(br.buf, 1, sizeof br.buf, br.in);
    br.s.pos = 0;
    br.s.len = uint32_t(got);
    if (got > 0) return true;
    if (ferror(br.in)) br.fail = cannotread;
    else br.ateof = true;
    return false;
}

bool refillbytes(bitreader& br, int need) {
    bitstate& s = br.s;
    while (s.bitcount < need) {
        uint32_t byte;
        if (s.pos < s.len || fillwindow(br)) {
            byte = br.buf[s.pos++];
        } else {
            if (br.fail) return false;
            if (br.eofcount >= eofzeros) {
                br.fail = eoftooearly;
                return false;
            }
            ++br.eofcount;
            byte = 0;
        }
        s.bits |= uint64_t(byte) << (56 - s.bitcount);
        s.bitcount += 8;
        ++s.loaded;
    }
    return true;
}

// Bytes taken in ahead of the byte-at-a-time reader are real ones: past the end only
// bytes it asks for are served.
bool morebytes(bitreader& br) { return br.narrow < br.s.loaded || br.s.pos < br.s.len || fillwindow(br); }

}  // namespace lorv
