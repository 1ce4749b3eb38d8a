// The compressor's stages: block sort, move-to-front and run coding, code building,
// table selection and the bit writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "failure.h"
#include "format.h"

namespace vusk {

// Longest Huffman code written: short codes keep restoring fast, and on the corpus a
// limit of 17 made smaller files than 20 (rare symbols' lengths cost less to describe).
constexpr int maxlen = 17;
static_assert(maxlen >= vuskformat::mincodelen && maxlen <= vuskformat::maxcodelen);

// Called after each block is written: the text bytes of the blocks written so far and
// the compressed bytes produced so far.
typedef void (*progressfn)(void* user, uint64_t in, uint64_t out);

// Settings for one file.
struct settings {
    uint32_t blocksize;  // entries per block: at most blocksize - 1 bytes of text
    int mode;            // -1: choose per block; else 100 * extra tables + 10 * group code + rounds
    progressfn progress; // null: none
    void* progressuser;
    bool check;          // a seal after each block (format/seal.h)
};

// Where compressed bytes go: a stream, else a descriptor (fd >= 0), else a buffer of cap
// bytes at mem (full once a write would pass it; what fits is kept).
struct sink {
    FILE* file;
    int fd;
    uint8_t* mem;
    size_t cap, len;
    // ok until a write fails: cannotwrite, or outputfull where a buffer's room ran out.
    vuskformat::failure fail;
};
sink filesink(FILE* f);
sink fdsink(int fd);
sink memsink(void* mem, size_t cap);
bool sinkwrite(sink* s, const uint8_t* p, size_t n);  // false once anything failed (s->fail)
bool sinkflush(sink* s);

// A reader of the caller's: up to n bytes at buf, their count; 0 at the end, -1 on failure.
typedef ptrdiff_t (*readfn)(void* user, void* buf, size_t n);

// Where the text comes from: a stream, else a descriptor (fd >= 0), else a reader of the
// caller's, else len bytes at mem.
struct source {
    FILE* file;
    int fd;
    const uint8_t* mem;
    size_t len, pos;
    bool failed;  // a read failed
    readfn read;
    void* user;
};
source filesource(FILE* f);
source fdsource(int fd);
source memsource(const void* mem, size_t len);
source readersource(readfn read, void* user);
// Up to n bytes, fewer only at the end of the input or on failure.
size_t sourceread(source* s, uint8_t* p, size_t n);

// Byte output with a bit accumulator; bits go most significant first. Without a sink
// the bytes go to mem, grown as needed (a block coded on its own, to be joined later).
struct bitwriter {
    sink* dst;           // null: to mem
    sink own;            // the stream of bitstart
    uint64_t buf;        // low count bits pending
    int count;
    uint8_t out[65536];
    int used;
    uint64_t total;      // bytes handed to the sink (or mem) so far
    bool failed;         // a write failed, or mem could not grow
    uint8_t* mem;        // owned by the caller, kept by bitstart; may be realloc'd
    uint64_t memcap;
};

// To file, or to mem when file is null.
void bitstart(bitwriter* w, FILE* file);
void bitstartsink(bitwriter* w, sink* dst);  // to dst, or to mem when null
void bitput(bitwriter* w, uint32_t value, int nbits); // nbits 0..32
void bitflushbytes(bitwriter* w);
void bitputbytes(bitwriter* w, const uint8_t* src, uint64_t n);  // n whole bytes at the current bit
bool bitfinish(bitwriter* w); // pads the last byte with zeros; false when a write failed

// Prefix-code lengths of at most limit bits for n symbols (2 <= n <= 260, n <= 2^limit):
// Huffman's where they fit the limit, else cut to it. Every symbol gets a length of at
// least 1 and the code is complete. With lastlongest, symbol n - 1 gets the longest length.
void buildlengths(const uint32_t* freq, int n, int limit, bool lastlongest, uint8_t* len);

// The flat code for n symbols (3 <= n <= 260): lengths q - 1 and q, q = bit_width(n - 1),
// the 2n - 2^q of length q taken by symbol n - 1 and the rarest others; complete.
void flatlengths(const uint32_t* freq, int n, uint8_t* len);

// Most bits of one block of k bytes of text coded in mode (-1: chosen per block), and
// most bytes of n bytes of text in blocks of blocksize entries (saturated), with a seal
// after each block when sealed.
uint64_t blockbound(uint64_t k, int mode);
uint64_t streambound(uint64_t n, uint32_t blocksize, int mode, bool sealed);

// Bits of the delta coding of a table's lengths, and the coding itself.
uint32_t lengthsbits(const uint8_t* len, int n);
void putlengths(bitwriter* w, const uint8_t* len, int n);

// The selector code for n = ntables + 1 symbols (3..9): lengths 1..8 and values that are
// right-aligned in their length, complete, from the given symbol counts.
void buildselcode(const uint32_t* freq, int n, uint8_t* len, uint32_t* code);

// Block sort and move-to-front with run coding of text[0..n-1] (n <= 2^31 - 2);
// text is overwritten. sa needs n words. syms needs n + 2 entries. Returns the number of
// symbols written, the end-of-block symbol included; *nsym receives the alphabet size S.
// used receives which of the 257 values occur. Returns 0 when the sort failed (its
// library could not allocate its own buffers); text is then lost.
uint32_t blocksort(uint8_t* text, uint32_t n, int32_t* sa, uint16_t* syms, bool* used, int* nsym);

// Per-block statistics for the report.
struct blockstats {
    int ntables, groupsize, rounds;
    uint64_t prologuebits, selectorbits, symbolbits;
};

// Chooses the coding of one block's symbol stream (from blocksort) and writes the block;
// mode as in settings. work must hold worksize(nsyms) bytes, aligned as malloc aligns;
// it holds all the block's working state, so that nothing carries over between blocks.
uint64_t worksize(uint32_t nsyms);
void encodeblock(const uint16_t* syms, uint32_t nsyms, int nsym, const bool* used,
                 int mode, void* work, bitwriter* w, blockstats* st);

} // namespace vusk
