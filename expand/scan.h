// Blocks tried at any bit of a compressed file held in memory, for vuskrecover: the
// expander's own prologue reader, table builder, symbol decoder and cycle check, on an
// expander of their own whose store grows to the largest block met.
#pragma once
#include <cstdint>

namespace lorv {

// The largest block a vusk file can have: block sizes are below 2^31 entries.
constexpr uint64_t maxblockentries = (uint64_t(1) << 31) - 1;

struct blockscan {
    uint64_t end;      // bit after the end-of-block symbol
    uint64_t taken;    // bytes the restorer has taken in when the block ends
    uint64_t entries;
    bool prologue;     // the prologue was well formed (also when the block is not readable)
};

// True when a readable block starts at bit at of the nbytes bytes at data: a
// well-formed prologue, a symbol stream that reaches its end-of-block symbol within
// maxblockentries entries, exactly one end of text, rows that form one cycle, and bits
// that do not run past the end. The file ends after it when taken reaches nbytes.
bool scanblock(const uint8_t* data, uint64_t nbytes, uint64_t at, blockscan& out);

// The first bit at or after from where a block's prologue passes the checks that reject
// most chance positions (header byte first, then the usage table, the selector code and
// the first table's lengths); 8 * nbytes when there is none. No table is built and no
// store touched, so the search passes over most positions cheaply.
uint64_t nextstart(const uint8_t* data, uint64_t nbytes, uint64_t from);

// Why a block could not be tried (no memory for its store), or nullptr; it stays set
// until endscan.
const char* scanfailure();

// Frees the store and clears the failure.
void endscan();

}  // namespace lorv
