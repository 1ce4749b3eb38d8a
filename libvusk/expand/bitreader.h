// Bit input of one compressed file: most significant bit first. Past the real end of
// the file four zero bytes are served; the fifth read past the end fails.
//
// The format's reader takes in one byte at a time, only while it holds fewer bits than
// asked for. This one keeps up to 64 bits and, inside the input window, takes in several
// bytes at once; but it never fetches a window, serves a zero byte past the end or fails
// before the byte-at-a-time reader would, so every failure falls where that reader's
// would. `narrow` follows how many bytes that reader would have taken in, for the
// look-ahead between blocks.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bigendian.h"
#include "failures.h"
#include "format.h"

namespace lorv {

constexpr uint32_t inwindow = 1 << 16;  // bytes fetched from the file at once
constexpr int maxneed = vuskformat::maxcodelen;  // most bits any refill asks for
constexpr int eofzeros = 4;             // zero bytes served past the end of a file

// A refill below 64 - 8 bits always has room for one more byte, and a refill that asks
// for maxneed bits is served by the zero bytes when the file's own bytes run out.
static_assert(maxneed + 8 <= 64);
static_assert((maxneed + 7) / 8 < eofzeros);
static_assert(inwindow >= 8 && inwindow <= UINT32_MAX, "the window takes an 8-byte load; pos and len are 32 bits");

// The fields that decoding touches for every symbol. A decoding loop keeps its own copy
// (in registers) and writes it back around calls that need the whole reader.
struct bitstate {
    uint64_t bits;      // next bits of the stream from the top; below them zeros or later stream bits
    int32_t bitcount;   // valid bits at the top of bits, 0..64
    uint32_t pos, len;  // window into the reader's buf
    uint64_t loaded;    // bytes taken into bits so far, zero bytes included
};

// The bytes of a file kept from a mark on (a block's start), so that the block can be
// read again: every window fetched from the file is appended, and after a rewind (pos
// 0) the windows come from here again before the file is read further.
struct keptbytes {
    uint8_t* data;  // malloc'd, owned by the expander
    uint64_t len, cap;
    uint64_t pos;   // bytes served again since the rewind
    bool ended;     // the file gave its end, or
    bool failed;    // a failed read
};

struct bitreader {
    bitstate s;
    int32_t eofcount;   // zero bytes served past the end so far
    uint64_t narrow;    // bytes the byte-at-a-time reader would have taken in so far
    FILE* in;
    // A source in memory in place of a file (in is null then): the bytes not yet in a window,
    // and the size of the next window, which grows from a small one, since most blocks
    // tried at chance positions end within a few bytes.
    const uint8_t* mem;
    uint64_t memleft;
    uint32_t memwindow;
    bool memfail;       // a memory source's bytes end where reading its file failed
    failure fail;       // of the last failed refill
    bool ateof;         // the file has no more bytes
    keptbytes* kept;    // null: a file's windows are not kept
    uint8_t buf[inwindow];
};

void startreader(bitreader& br, FILE* in);
// From here on, keeps the windows of br's file in k from its current window on (k.data is
// reused).
void startkeeping(bitreader& br, keptbytes& k);
// Drops the kept bytes that lie before the current window: the new mark.
void keepfromhere(keptbytes& k);
// The same over the n bytes at data, as if they were a file.
void startmemreader(bitreader& br, const uint8_t* data, uint64_t n);
// Takes in single bytes, fetching windows and serving zero bytes past the end, while
// fewer than need bits are held. False on failure (br.fail says which: eoftooearly or
// cannotread).
bool refillbytes(bitreader& br, int need);

// Bits consumed so far.
inline uint64_t consumed(const bitstate& s) { return 8 * s.loaded - uint64_t(s.bitcount); }
inline uint64_t consumed(const bitreader& br) { return consumed(br.s); }

// Holds at least need (at most maxneed) bits in s, br's state held apart. Does not
// follow `narrow`: for loops whose refills all ask for the same need, which note it once
// at their end (notenarrow).
inline bool fillto(bitstate& s, bitreader& br, int need) {
    if (s.bitcount >= need) return true;
    if (s.pos + 8 <= s.len) {
        // Eight bytes of the window at once; whole ones count, the rest come again.
        s.bits |= vuskformat::loadbe64(br.buf + s.pos) >> s.bitcount;
        const uint32_t n = uint32_t(63 - s.bitcount) >> 3;
        s.pos += n;
        s.loaded += n;
        s.bitcount += int32_t(8 * n);
        return true;
    }
    br.s = s;
    const bool ok = refillbytes(br, need);
    s = br.s;
    return ok;
}
inline bool fillto(bitreader& br, int need) { return fillto(br.s, br, need); }

// Records a refill to need bits made when at bits had been consumed.
inline void notenarrow(bitreader& br, uint64_t at, int need) {
    const uint64_t n = (at + uint64_t(need) + 7) >> 3;
    if (n > br.narrow) br.narrow = n;
}

// Holds at least need bits, as the byte-at-a-time reader's refill. False on failure.
inline bool refill(bitreader& br, int need) {
    notenarrow(br, consumed(br), need);
    return fillto(br, need);
}

// The next k bits (1 <= k <= 32), not consumed.
inline uint32_t peek(const bitstate& s, int k) { return uint32_t(s.bits >> (64 - k)); }
inline uint32_t peek(const bitreader& br, int k) { return peek(br.s, k); }

inline void drop(bitstate& s, int k) {
    s.bits <<= k;
    s.bitcount -= k;
}
inline void drop(bitreader& br, int k) { drop(br.s, k); }

inline uint32_t take(bitreader& br, int k) {
    const uint32_t v = peek(br, k);
    drop(br, k);
    return v;
}

// True when some bit consumed so far lies past the real end of the file.
inline bool consumedpastend(const bitreader& br) { return br.eofcount * 8 > br.s.bitcount; }

// Bytes of the file that the byte-at-a-time reader has taken in so far (the zero bytes
// served past its end not counted).
inline uint64_t takenin(const bitreader& br) {
    const uint64_t real = br.s.loaded - uint64_t(br.eofcount);
    return br.narrow < real ? br.narrow : real;
}

// True when the file holds a byte that the byte-at-a-time reader has not yet taken in.
bool morebytes(bitreader& br);

}  // namespace lorv
