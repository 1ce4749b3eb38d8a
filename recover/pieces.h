// Pieces of a damaged file: runs of its blocks' bits, each written as a file of its own
// that starts at bit 0 and ends with its last byte filled with zero bits.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Copies the bits from..to-1 of the nbytes bytes at src to dst from its first bit on;
// the bits of the last byte past the copy are zero. dst holds (to - from + 7) / 8 bytes.
void copybits(const uint8_t* src, uint64_t nbytes, uint64_t from, uint64_t to, uint8_t* dst);

struct piecespan {
    std::string name;
    uint64_t from, to;  // bits of the input
};

// Writes every piece, each to a new file of its name (an existing one is never opened);
// when one cannot be created or written, the pieces created so far are removed. Returns
// nullptr, or the name of the piece that failed with *exists telling why.
const std::string* writepieces(const uint8_t* data, uint64_t nbytes, const std::vector<piecespan>& pieces, bool* exists);
