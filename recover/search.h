// The readable blocks of a compressed file held in memory, found as the restorer reads
// them and, past damage, by a search bit by bit; grouped into pieces, runs of blocks
// that follow one another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct foundblock {
    uint64_t start, end;  // bits of the input: the header byte's first, the one after end of block
    uint64_t entries;
};

struct filemap {
    std::vector<foundblock> blocks;  // kept blocks in file order
    std::vector<size_t> pieces;      // index of each piece's first block
    uint64_t nbits;                  // bits of the input
    bool endsfile;                   // the last kept block ends the file as the restorer reads it
};

// Blocks of piece k: [first, last) indexes of blocks.
inline size_t piecefirst(const filemap& m, size_t k) { return m.pieces[k]; }
inline size_t pieceend(const filemap& m, size_t k) {
    return k + 1 < m.pieces.size() ? m.pieces[k + 1] : m.blocks.size();
}

// True when the file reads from its first bit to its end as one run of blocks.
inline bool intact(const filemap& m) {
    return m.pieces.size() == 1 && m.blocks.front().start == 0 && m.endsfile;
}

// Finds the pieces of the nbytes bytes at data. Returns nullptr, or a failure text
// when a block could not be tried (no memory for its store).
const char* mapblocks(const uint8_t* data, uint64_t nbytes, filemap& m);
