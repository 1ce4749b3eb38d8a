// Pieces of a damaged file: runs of its blocks' bits, each written as a file of its own
// that starts at bit 0 and ends with its last byte filled with zero bits.
#pragma once
#include <cstdint>

enum copystatus { copied, copyreadfailed, copywritefailed };

// Bytes of the input a piece is copied by at once.
constexpr uint64_t piecechunk = 1 << 20;

// Copies the bits from..to-1 of the file in to the open file out, read piecechunk bytes
// at a time with pread (a file that has shrunk below them fails as a read). src holds
// piecechunk + 8 bytes, dst piecechunk.
copystatus copypiece(int in, uint64_t from, uint64_t to, int out, uint8_t* src, uint8_t* dst);
