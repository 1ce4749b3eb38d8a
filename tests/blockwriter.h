// Test-side writer of compressed blocks, field by field, for fixtures of a few bytes.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct bitwriter {
    std::vector<uint8_t> bytes;
    uint64_t acc = 0;
    int nbits = 0;
    uint64_t total = 0;  // bits written
    void put(uint32_t value, int n);  // n low bits of value, most significant first
    std::vector<uint8_t> finish();    // pads the last byte with zero bits
};

// Header byte for ntables tables and group-size code g.
void putheader(bitwriter& bw, int ntables, int groupcode);
// Usage table for the present values (increasing, within 0..256).
void putusage(bitwriter& bw, const std::vector<uint32_t>& present);
// Delta-coded code lengths of one table, from the start length 2.
void putlengths(bitwriter& bw, const std::vector<uint32_t>& lengths);
// The canonical code of sym for these lengths.
void putsymbol(bitwriter& bw, const std::vector<uint32_t>& lengths, uint32_t sym);
// A complete code for n symbols in which the last symbol is longest.
std::vector<uint32_t> flatlengths(int n);
// Huffman code lengths for the symbols' weights (all above 0), a complete code; the
// last symbol is longest when its weight is the smallest.
std::vector<uint32_t> weightedlengths(const std::vector<double>& weights);

// The block-sorted form of text: the last column of the sorted rotations of the text
// written backwards with the end-of-text value (256) appended, which sorts first.
std::vector<uint32_t> blocksort(const std::string& text);

// Huffman symbols (run digits, move-to-front positions + 1, end of block) of a store
// sequence over the used values.
std::vector<uint32_t> storesymbols(const std::vector<uint32_t>& storevalues, const std::vector<uint32_t>& used);

// Appends a whole one-table block with flat codes whose store holds storevalues (used:
// the values present), well formed or not.
void putstore(bitwriter& bw, const std::vector<uint32_t>& storevalues);
// Appends a whole one-table block holding text.
void putblock(bitwriter& bw, const std::string& text);
// A file of one block per text.
std::vector<uint8_t> makefile(const std::vector<std::string>& texts);

// Run digits of a run length: 0 for digit 1, 1 for digit 2, least significant first.
std::vector<uint32_t> rundigits(uint64_t run);
// Appends a block of n entries (n >= 1): a run of n - 1 bytes 'a', then the end of text,
// in a few bytes whatever n.
void putrunblock(bitwriter& bw, uint64_t n);
// Appends n blocks of size bytes that do not compress, drawn from rng.
void putnoiseblocks(bitwriter& bw, std::mt19937& rng, int n, size_t size);

// A block with several tables: grouptables[g] is the table of group g (groups of
// 25 << groupcode symbols; the list must cover every symbol of the block, end included),
// tables[t] the code lengths of table t. Selectors use a flat code over 0..ntables.
void putblockwith(bitwriter& bw, const std::string& text, int groupcode, const std::vector<int>& grouptables,
                  const std::vector<std::vector<uint32_t>>& tables);
// The used values and the Huffman symbols of text's block.
void blocksymbols(const std::string& text, std::vector<uint32_t>& used, std::vector<uint32_t>& syms);

// Hand-built files, one or more for each way the restorer fails a file, most of them
// after a good block: lorv's failure text for each (its whole line, blanks kept) and the
// bytes restored before the failure. Names: empty, first (a header byte below 0xE0 after
// a good block), usage (absent runs past 257), usagelater (the same after a good block),
// tables (an incomplete code), noeot (a block without its end of text), cycle and
// longcycle (rows that are not one cycle, in a short block and in one walked in
// segments), big (a block over the default block size), cut (the last bytes cut off).
struct malformedfile {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string text;     // lorv's failure text
    std::string partial;  // restored before the failure
};
const std::vector<malformedfile>& malformedfiles();
// The one of that name.
const malformedfile& malformed(const std::string& name);
