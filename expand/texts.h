// The restorer's failure texts, all in one table. Every stage of the expander returns
// one of them or nullptr; expandfile passes the first up as it is and the driver prints
// it beside the file's name. The driver's own texts (switches, opening files, memory)
// are its own.
#pragma once

namespace lorv {

inline constexpr char wrongfirst[] = "wrong first character";              // header byte below 0xE0
inline constexpr char wrongusage[] = "wrong usage table";                  // runs not ending at 257 positions
inline constexpr char tableswrong[] = "decode tables wrong";               // a length, code or selector refused
inline constexpr char blocktoosmall[] = "blocksize too small";             // more entries than the block size
inline constexpr char noteot[] = "not exactly one end of text in block";
inline constexpr char transformwrong[] = "block transform wrong";          // rows that do not form one cycle
inline constexpr char eoftooearly[] = "end of file too early ";            // a block's bits reach past the end
inline constexpr char cannotread[] = "cannot read input";
// A write of the output failed: one of the expander's, or the driver's closing of the
// file, which flushes what is left.
inline constexpr char cannotwrite[] = "cannot write output";
// The store for the block size cannot be had.
inline constexpr char nomemory[] = "not enough space from malloc";

}  // namespace lorv
