// The block expander: everything between an open compressed file and the restored
// bytes. The driver's view of it: the run's one expander, the store it keeps, and the
// failure texts it returns.
#pragma once
#include <cstdint>
#include <cstdio>

#include "format.h"
#include "store.h"
#include "texts.h"

namespace lorv {

// The store of the run's expander, and its per-value counters of the block being
// decoded (values 0..256 and slack).
extern blockstore& store;
extern uint32_t (&charcount)[fmt::ncounters];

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

}  // namespace lorv

using lorv::allocstore;
using lorv::blockstore;
using lorv::charcount;
using lorv::expandfile;
using lorv::resetexpander;
using lorv::store;
using lorv::storebytes;
using lorv::storefits;
