// The search over a compressed file, read from its start as the restorer reads it:
// block after block, each at the bit after the end of the one before, the selector
// lookup carried from block to block, until one cannot be read; then bit by bit for the
// next readable block, which starts a new run. The runs of blocks (pieces) go out to a
// sink as soon as each is known, so that nothing is kept per block.
#pragma once
#include <cstdint>

#define VUSK_STATIC_LINKING_ONLY
#include "vusk.h"
#include "window.h"

struct foundblock {
    uint64_t start, end;  // bits of the input: the header byte's first, the one after end of block
    uint64_t entries;
    bool seal;            // a seal (an empty block with its signature), not a data block
    bool hashed;          // its text's length and hash are known
    bool checked;         // a data block whose seal follows it and agrees
    uint64_t length, hash;
};

// A run of blocks that follow one another, to be written as a file of its own. Its
// blocks, entries and last block are its data blocks': a run of a sealed file keeps the
// seals after its data blocks, but never opens with one.
struct piecerun {
    uint64_t from, to;  // bits of the input
    uint64_t blocks, entries, largest;
    foundblock last;    // its last data block
    uint64_t checked;   // data blocks that agree with their seals
    uint64_t bytes;     // restored bytes of its data blocks
    bool offsetknown;   // offset: the restored offset of its first byte in the whole file
    uint64_t offset;
    bool sealed;        // the file has shown a seal so far
};

// Why a block that might be real was skipped.
enum skipreason { overlimit, nomemory, overwindow, sealwrong };

struct recoversink {
    void* ctx;
    // A piece, in file order; false stops the search (it could not be written).
    bool (*piece)(void* ctx, const piecerun& r);
    // A block skipped at bit at: its end and entries when counted (0 when not).
    void (*skipped)(void* ctx, skipreason why, uint64_t at, uint64_t end, uint64_t entries);
};

struct recoverresult {
    const char* failure;  // a read error, or nullptr
    bool stopped;         // the sink refused a piece
    bool intact;          // the file read from its first bit to its end as one run
    uint64_t blocks, largest;  // of an intact file (data blocks)
    uint64_t checked;          // of them, those that agree with their seals
    bool sealed;               // a seal was met
    uint64_t pieces;
    bool endsfile;        // the last piece ends the file as the restorer reads it
    uint64_t lastend;     // bit after the last piece (0 without one)
    uint64_t nbits;       // bits of the input as read (less when it shrank)
};

// Searches the file under the window w with the scanner s, sending pieces to out.
recoverresult recoverblocks(inputwindow& w, vusk_scanner* s, const recoversink& out);
