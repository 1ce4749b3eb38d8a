// The bit reader's window, its byte-at-a-time refills and the end-of-file rule.
#include "bitreader.h"

#include "texts.h"

namespace lorv {

void startreader(bitreader& br, FILE* in) {
    br.s = bitstate{};
    br.eofcount = 0;
    br.narrow = 0;
    br.in = in;
    br.mem = nullptr;
    br.memfail = false;
    br.fail = nullptr;
    br.ateof = false;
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

// Fetches the next window of the file; false at end of file or on a read error.
static bool fillwindow(bitreader& br) {
    if (br.ateof || br.fail) return false;
    if (!br.in) return memwindow(br);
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
