// Seals: empty blocks that carry a check of the data block before them.
//
// A seal is a well-formed block whose only entry is the end-of-text value, so every
// restorer restores it as no bytes; its prologue carries the fields below instead of a
// text. Layout (SEALS.md has it bit by bit): the header byte 0xE0 (one table, so no
// selector code is read and the selector lookup stays as the blocks before left it); a
// usage table that opens with a fixed pattern (the signature) and whose number of
// present values gives the layout; one table of code lengths, a fixed walk of lengths
// up to the table's longest one and then a flat stretch at that length in which every
// 2-bit code is "same" (emits a symbol) or "further" (a pending count that no later code
// applies): one payload bit each; then the codes of the end-of-text value's move-to-front
// symbol and of the end-of-block symbol.
//
// The payload is balanced (as many ones as zeros), so that the seal of a layout always
// has the same symbols and the same bits: the payload with its first i bits inverted, i
// chosen to balance it and sent first, each bit of i as a pair of opposite bits.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vuskformat {

constexpr uint32_t sealversion = 1;

// Layouts: a plain seal carries the data block's length and hash; a summed one also the
// block's number, the restored offset at its end and the chain of block hashes; the
// last seal of a file is a summed one marked last.
constexpr uint32_t sealplain = 0;
constexpr uint32_t sealsummed = 1;
constexpr uint32_t seallast = 2;

// Every sealsummedevery-th seal (block numbers sealsummedevery - 1, 2 sealsummedevery - 1,
// ...) and the last one are summed.
constexpr uint32_t sealsummedevery = 64;
constexpr bool sealsummedat(uint32_t index) { return index % sealsummedevery == sealsummedevery - 1; }

struct sealfields {
    uint32_t version = sealversion;  // 1..15
    uint32_t kind = sealplain;       // sealplain, sealsummed, seallast
    uint32_t length = 0;             // restored bytes of the data block before the seal
    uint64_t hash = 0;               // sealhash of those bytes
    // Summed and last seals only (zero in a plain one):
    uint32_t index = 0;              // the data block's number in the file, from 0
    uint64_t end = 0;                // restored bytes of the file up to the block's end; the file's length in the last seal
    uint64_t chain = 0;              // sealchain over the hashes of blocks 0 to index
};

// The 64-bit hash of a text (XXH3-64, seed 0).
uint64_t sealhash(const void* text, size_t n);
// The chain of block hashes: start at 0, then chain = sealchain(chain, hash) for each
// block in the file's order (XXH3-64 of the 16 bytes chain, hash, each big-endian).
uint64_t sealchain(uint64_t chain, uint64_t blockhash);

// The signature: the first sealsignaturebits bits of every seal (the header byte and the
// usage table's fixed opening), right-aligned in sealsignature.
constexpr int sealsignaturebits = 40;
constexpr uint64_t sealsignature = 0xE09A348B70;

// Bits of a seal of each layout, and most bytes sealbits writes (from bit 7 of out[0]).
int sealsize(uint32_t kind);
constexpr int sealmaxbytes = 96;

// Writes the seal of f into out from bit startbit (0 to 7, counted from the top) of
// out[0] on, most significant bit first: the bits of out[0] above startbit are kept,
// the rest of the last byte written is zero. Returns the seal's bits, or 0 when f cannot
// be sealed (version outside 1..15, kind unknown, a summed end below its length).
int sealbits(const sealfields& f, uint8_t* out, int startbit);

// What sealparse finds at a bit position.
enum sealstatus : uint8_t {
    sealnone,    // no signature: not a seal
    sealbroken,  // the signature, but not a seal: another layout, a check that fails, bits cut off
    sealnewer,   // a well-formed seal of a later version (its fields not taken)
    sealgood,    // a seal of this version; *f holds its fields
};

// Looks for a seal at bit bitpos of the nbytes at data (bits past the end are missing,
// not zero). On sealgood fills *f and, as for sealnewer, sets *nbits to the seal's bits.
// A seal passes only bit for bit as sealbits writes its fields, with its check.
sealstatus sealparse(const uint8_t* data, uint64_t nbytes, uint64_t bitpos, sealfields* f, int* nbits);

// True when the signature starts at bit bitpos (all its bits within the nbytes).
bool sealsigned(const uint8_t* data, uint64_t nbytes, uint64_t bitpos);

// The first bit at or after from where the signature starts; 8 * nbytes when there is
// none. A byte at a time: the eight bit positions in it tested from one 64-bit load.
uint64_t sealnext(const uint8_t* data, uint64_t nbytes, uint64_t from);

}  // namespace vuskformat
