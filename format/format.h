// Constants and limits of the compressed format, shared by the restorer and the compressor.
#pragma once
#include <cstdint>

namespace fmt {

constexpr uint32_t eotvalue = 256;        // end-of-text value; sorts before every byte
constexpr int nvalues = 257;              // byte values 0..255 and the end-of-text value
constexpr int ncounters = 260;            // size of charcount
constexpr int maxtables = 8;              // coding tables per block
constexpr int maxsymbols = 259;           // Huffman alphabet: nused + 2, nused at most 257
constexpr int maxsymarray = 260;          // arrays indexed by Huffman symbol
constexpr int maxcodelen = 24;            // longest Huffman code length
constexpr int mincodelen = 1;
constexpr int startlength = 2;            // code-length delta coding starts here for each table
constexpr int maxselectorlen = 8;         // selector codes are 1..8 bits
constexpr int seltablesize = 256;         // selector lookup indexed by the next 8 bits
constexpr int groupbase = 25;             // groupsize = 25 << g, g = 0..3
constexpr uint32_t headerbase = 0xE0;     // header byte: top three bits all ones
constexpr uint32_t defaultblocksize = 200000;
constexpr uint64_t packedlimit = 1u << 24; // packed store layout up to this many entries
constexpr uint64_t storeslack = 80;        // extra bytes of every store allocation

// The header byte: 111 eee gg, eee = ntables - 1, gg = group-size code.
inline uint32_t headerbyte(int ntables, int groupcode) {
    return headerbase | (uint32_t(ntables - 1) << 2) | uint32_t(groupcode);
}
inline int headerntables(uint32_t q) { return int((q >> 2) & 7) + 1; }
inline int headergroupsize(uint32_t q) { return groupbase << (q & 3); }

// Selector-code description: 3 bits length - 1, 3 bits value right-aligned in the length.
inline uint32_t selectordesc(int len, uint32_t value) { return (uint32_t(len - 1) << 3) | (value & 7); }

} // namespace fmt
