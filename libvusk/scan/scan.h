// Blocks tried at any bit of a compressed file held in memory, for the recoverer: the
// expander's own prologue reader, table builder, symbol decoder and cycle check, on an
// expander of the scanner's own whose store grows to the largest block tried, within a
// limit of entries.
#pragma once
#include <cstdint>

#include "expander.h"

namespace lorv {

// The largest block a vusk file can have: block sizes are below 2^31 entries.
constexpr uint64_t maxblockentries = (uint64_t(1) << 31) - 1;

// A selector lookup entry that no block of the run read so far wrote: a selector that
// reads it names a table no block builds, so the block fails. A try at a position that
// no earlier block led to starts with every entry so, since what an earlier block would
// have left there is not known.
constexpr uint32_t unknownselector = selentry(0, (1u << selsymbits) - 1);
static_assert(selentrysym(unknownselector) > vuskformat::maxtables, "the symbol names no table");

// Every entry of a selector lookup unknown (unknownselector).
void forgetselectors(uint32_t* seltable);

enum scanoutcome {
    unreadable,  // not a block, or not one that reads within the data given
    readable,
    toolarge,    // more entries than the limit (counted no further)
    nostore,     // counted to its end within the limit, but no store for it could be had
};

struct blockscan {
    scanoutcome outcome;
    uint64_t end;      // bit after the end-of-block symbol (readable, nostore)
    uint64_t taken;    // bytes the restorer has taken in when the block ends
    uint64_t entries;  // readable, nostore
    bool prologue;     // the prologue was well formed (also when the block is not readable)
    // The try met the end of the bytes given: with more of the file after them it may
    // read otherwise.
    bool reachedend;
    // With the scanner's hashtext, a readable block's text was restored: its bytes and
    // their seal hash (false when no room for the text could be had).
    bool hashed;
    uint64_t length, hash;
};

struct scanner {
    expander x;
    uint64_t limit;  // most entries a block is given a store for, at most maxblockentries
    // Restore and hash each readable block's text (for the check against its seal), into
    // text, grown to the largest block so restored.
    bool hashtext;
    uint8_t* text;
    uint64_t textroom;
};

// A scanner for blocks of at most limit entries; its store starts at the default block
// size (or the limit when smaller). False when that store cannot be had.
bool startscanner(scanner& s, uint64_t limit);
void endscanner(scanner& s);

// Tries a block at bit at of the nbytes bytes at data, with the selector lookup sel as
// the restorer would hold it before the block: readable when it has a well-formed
// prologue, a symbol stream that reaches its end-of-block symbol within the limit,
// exactly one end of text, rows that form one cycle, and bits that do not run past the
// end. With s.hashtext a readable block's text is restored into s.text and hashed as
// a seal hashes it. The store grows only for a block counted to its end within the limit, in the
// data, with one end of text. After a readable block s.x.seltable holds the lookup as
// the restorer leaves it.
void scanblock(scanner& s, const uint8_t* data, uint64_t nbytes, uint64_t at, const uint32_t* sel, blockscan& out);

// Whether a block's prologue at bit p passes the checks that reject most chance
// positions: the header byte, the usage table (its runs end exactly at the last value,
// on a present one), the selector code and the first table's lengths. No table is built
// and no store touched.
bool startfits(const uint8_t* data, uint64_t nbytes, uint64_t p);

// The bytes after a position that the filter is to be given, so that a block starting
// near the end of the bytes is judged on its own bits (a prologue is shorter).
constexpr uint64_t startmargin = 64 << 10;

// The first bit at or after from where startfits holds; 8 * nbytes when there is none.
// The usage tables of many positions are judged at once, so the search passes over
// most positions cheaply.
uint64_t nextstart(const uint8_t* data, uint64_t nbytes, uint64_t from);

// The first such bit from from to to - 1, each judged on the bits of all nbytes bytes
// (to at most 8 * nbytes); to, or 8 * nbytes where less, when there is none.
uint64_t nextstartbefore(const uint8_t* data, uint64_t nbytes, uint64_t from, uint64_t to);

// Copies the bits from..to-1 of the nbytes bytes at src to dst from its first bit on;
// the bits of the last byte past the copy are zero. dst holds (to - from + 7) / 8 bytes.
void copybits(const uint8_t* src, uint64_t nbytes, uint64_t from, uint64_t to, uint8_t* dst);

}  // namespace lorv
