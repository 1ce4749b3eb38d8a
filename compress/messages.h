// vusk's failure texts and its report line for a block, shared by the file loop and the
// block loops.
#pragma once
#include <cstdio>

#include "compress.h"

namespace vusk {

inline const char* const optionwrong = " option wrong ";
inline const char* const cannotopenread = "cannot open to read";
inline const char* const alreadyvusk = " already a .vusk file ";
inline const char* const cannotopenwrite = "cannot open to write ";
inline const char* const nomemory = "not enough space from malloc";
inline const char* const cannotread = "cannot read input";
inline const char* const cannotwrite = "cannot write output";
inline const char* const toterminal = "compressed data not written to a terminal";
inline const char* const outputexists = "output file exists: not replaced without -f";
inline const char* const notregular = "not a regular file: not compressed without -f";

// The -s2 line of one block.
inline void printblock(FILE* msg, uint64_t block, size_t n, const blockstats& st) {
    fprintf(msg,
            "  block %llu: %zu bytes, %d table%s, groups of %d, %d rounds, bits: "
            "%llu prologue, %llu selectors, %llu symbols\n",
            (unsigned long long)block, n, st.ntables, st.ntables == 1 ? "" : "s", st.groupsize, st.rounds,
            (unsigned long long)st.prologuebits, (unsigned long long)st.selectorbits,
            (unsigned long long)st.symbolbits);
}

} // namespace vusk
