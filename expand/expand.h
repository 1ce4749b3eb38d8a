// The block expander: everything between an open compressed file and the restored bytes.
#pragma once
#include <cstdint>
#include <cstdio>

// The working area of the whole run: one entry per position of a block in its
// block-sorted form. Packed layout (up to 2^24 entries): one word per entry, the
// value's low 8 bits on top and the rank in the low 24 bits. Split layout: a word of
// rank per entry plus a byte of value per entry, the bytes right after the words.
struct blockstore {
    uint32_t* words;    // null until allocated
    uint8_t* bytes;     // split layout only, else null
    uint64_t capacity;  // entries the allocation holds
    bool split;
};
extern blockstore store;

// Per-value counters of the block being decoded (values 0..256 and slack).
extern uint32_t charcount[260];

// Bytes a store for blocksize entries takes, in the layout that size selects.
uint64_t storebytes(uint32_t blocksize);

// True when the store exists and serves blocks of blocksize entries in the layout
// that blocksize selects.
bool storefits(uint32_t blocksize);

// (Re)allocates the store for blocksize entries; false when the memory cannot be had.
bool allocstore(uint32_t blocksize);

// Expands every block of an open compressed file into an open output file, with
// blocks of at most blocksize entries. Returns nullptr on success, else a fixed failure text.
const char* expandfile(FILE* input, FILE* output, uint32_t blocksize);

// Puts the expander's process-wide state (coding tables, selector lookup, store) back
// as a fresh process has it.
void resetexpander();
