// How a restore or a compression fails: one code for every failure of the restorer's
// and the compressor's stages, and one table of their texts. A stage returns ok or the
// first failure it meets, and the caller passes it up as it is. lorv prints a text
// beside the file's name byte for byte, so the restorer's texts are fixed, blanks and
// all.
#pragma once
#include <cstdint>

namespace vuskformat {

enum failure : uint8_t {
    ok = 0,
    wrongfirst,      // header byte below 0xE0
    wrongusage,      // runs not ending at 257 positions
    tableswrong,     // a length, code or selector refused
    blocktoosmall,   // more entries than the block size
    noteot,          // not exactly one end-of-text value
    transformwrong,  // rows that do not form one cycle
    eoftooearly,     // a block's bits reach past the end
    cannotread,
    cannotwrite,     // a write of the output failed
    nomemory,        // a store, window or buffer could not be had or grown
    outputfull,      // a buffer of fixed room ran out (it holds the first bytes that fit)
    badargument,     // a call's argument (the library's alone)
};
constexpr int nfailures = badargument + 1;

inline constexpr const char* failuretexts[nfailures] = {
    "success",
    "wrong first character",
    "wrong usage table",
    "decode tables wrong",
    "blocksize too small",
    "not exactly one end of text in block",
    "block transform wrong",
    "end of file too early ",
    "cannot read input",
    "cannot write output",
    "not enough space from malloc",
    "output buffer too small",
    "bad argument",
};

inline const char* failuretext(failure f) { return failuretexts[f]; }

}  // namespace vuskformat
