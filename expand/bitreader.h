// Bit input of one compressed file: most significant bit first, bytes entering the low
// end of the accumulator. Past the real end of the file four zero bytes are served;
// the fifth read past the end fails.
#pragma once
#include <cstdint>
#include <cstdio>

struct bitreader {
    uint32_t bitbuf;      // low bitcount bits are the next bits of the stream
    int32_t bitcount;
    int32_t eofcount;     // zero bytes served past the end so far
    FILE* in;
    const char* fail;     // failure text of the last failed refill
    bool ateof;           // the file has no more bytes
    uint32_t pos, len;    // window into buf
    uint8_t buf[1 << 16];
};

extern const char* const eoftooearly;
extern const char* const cannotread;

void startreader(bitreader& br, FILE* in);
// Fetches the next window of the file; false at end of file or on a read error.
bool fillwindow(bitreader& br);

// Appends bytes while fewer than need bits are held. False on failure (br.fail says which).
inline bool refill(bitreader& br, int need) {
    while (br.bitcount < need) {
        uint32_t byte;
        if (br.pos < br.len || fillwindow(br)) {
            byte = br.buf[br.pos++];
        } else {
            if (br.fail) return false;
            if (br.eofcount > 3) {
                br.fail = eoftooearly;
                return false;
            }
            ++br.eofcount;
            byte = 0;
        }
        br.bitbuf = (br.bitbuf << 8) | byte;
        br.bitcount += 8;
    }
    return true;
}

inline uint32_t peek(const bitreader& br, int k) {
    return (br.bitbuf >> (br.bitcount - k)) & ((1u << k) - 1);
}

inline uint32_t take(bitreader& br, int k) {
    br.bitcount -= k;
    return (br.bitbuf >> br.bitcount) & ((1u << k) - 1);
}

inline void drop(bitreader& br, int k) { br.bitcount -= k; }

// True when some bit consumed so far lies past the real end of the file.
inline bool consumedpastend(const bitreader& br) { return br.eofcount * 8 > br.bitcount; }

// True when the file holds a byte that the bit reader has not yet taken in.
bool morebytes(bitreader& br);
