// Constants and limits of the compressed format, and the small rules that the restorer
// and the compressor both apply: the header byte, run digits, the selector description.
#pragma once
#include <bit>
#include <cstdint>

namespace vuskformat {

constexpr uint32_t eotvalue = 256;        // end-of-text value; sorts before every byte
constexpr int nvalues = 257;              // byte values 0..255 and the end-of-text value
constexpr int ncounters = 260;            // size of charcount
constexpr int maxtables = 8;              // coding tables per block
constexpr int maxsymbols = 259;           // Huffman alphabet: nused + 2, nused at most 257
constexpr int maxsymarray = 260;          // arrays indexed by Huffman symbol
constexpr int maxcodelen = 24;            // longest Huffman code length
constexpr int mincodelen = 1;
// The code space: the lengths of a complete code add up to it as codespace >> length.
constexpr uint32_t codespace = uint32_t(1) << maxcodelen;
constexpr int startlength = 2;            // code-length delta coding starts here for each table
constexpr int maxselectorlen = 8;         // selector codes are 1..8 bits
constexpr int seltablesize = 256;         // selector lookup indexed by the next 8 bits
constexpr int groupbase = 25;             // groupsize = 25 << g, g = 0..3
constexpr int ngroupcodes = 4;            // group-size codes 0..3
constexpr uint32_t headerbase = 0xE0;     // header byte: top three bits all ones
constexpr uint32_t defaultblocksize = 200000;

// Field widths of the prologue.
constexpr int headerbits = 8;
constexpr int groupcodebits = 2;          // low bits of the header byte
constexpr int usagecodebits = 2;          // usage table: kind bit, digit bit
constexpr int lengthcodebits = 2;         // one step of a table's length coding
constexpr int selectorlenbits = 3;        // selector description: length - 1 ...
constexpr int selectorvaluebits = 3;      // ... and the value
constexpr int selectordescbits = selectorlenbits + selectorvaluebits;

static_assert(maxsymbols == nvalues + 2, "two run digits, nused - 1 positions, end of block");
static_assert(maxsymarray >= maxsymbols && ncounters >= maxsymbols);
static_assert(seltablesize == 1 << maxselectorlen, "the selector lookup takes the next maxselectorlen bits");
static_assert(maxselectorlen == 1 << selectorlenbits, "a selector length - 1 fills its field");
static_assert(ngroupcodes == 1 << groupcodebits);
static_assert(maxcodelen < 32, "codes and code positions fit 32-bit words");

// Group size of group-size code g.
constexpr int groupsize(int g) { return groupbase << g; }

// Selectors of a block of nsymbols symbols (the end-of-block one included) in groups of
// groupsize: one opens each group, the last group perhaps short.
constexpr uint32_t groupcount(uint32_t nsymbols, uint32_t groupsize) { return (nsymbols + groupsize - 1) / groupsize; }

// The header byte: 111 eee gg, eee = ntables - 1, gg = group-size code.
constexpr uint32_t headerbyte(int ntables, int groupcode) {
    return headerbase | (uint32_t(ntables - 1) << groupcodebits) | uint32_t(groupcode);
}
constexpr int headerntables(uint32_t q) { return int((q >> groupcodebits) & (maxtables - 1)) + 1; }
constexpr int headergroupsize(uint32_t q) { return groupsize(int(q & (ngroupcodes - 1))); }

static_assert(headerbyte(maxtables, ngroupcodes - 1) == 0xFF, "table count and group code fill the byte below the ones");
static_assert(headerntables(headerbyte(maxtables, 0)) == maxtables && headerntables(headerbyte(1, 3)) == 1);

// Run lengths (of the front value in the symbols, of absent and present values in the
// usage table, of kept tables in the selectors) are written in bijective base 2, least
// significant digit first. A digit is 1 or 2 and is coded as 0 or 1.
//
// The coded low digit of a length r > 0, and the length the remaining digits give.
constexpr uint32_t rundigit(uint32_t r) { return (r & 1) ^ 1; }
constexpr uint32_t runrest(uint32_t r) { return (r - 1) >> 1; }

// How many digits r has: r >= 2^k - 1 takes at least k.
constexpr int rundigitcount(uint32_t r) { return std::bit_width(uint64_t(r) + 1) - 1; }

// Writes the coded digits of r to out, least significant first; returns the end.
template <class T> inline T* putrundigits(uint32_t r, T* out) {
    for (; r > 0; r = runrest(r)) *out++ = T(rundigit(r));
    return out;
}

// What coded digit d adds to a run as its k-th digit: (d + 1) * 2^k.
constexpr uint64_t rundigitvalue(uint32_t d, uint32_t k) { return uint64_t(d + 1) << k; }

// The usage table: alternating runs of absent and present values over the nvalues
// positions, absent first, each run in run digits. A 2-bit code is the kind (high bit:
// 1 present) and a coded digit; a change of kind starts a new run.
struct usagestate {
    uint32_t kind = 0;  // of the last code
    uint32_t k = 0;     // digit index of the next code of that kind
};
constexpr bool usagepresent(uint32_t code) { return (code >> 1) != 0; }
// The code of the low digit of a run of r values, present or absent.
constexpr uint32_t usagecode(bool present, uint32_t r) { return (present ? 2u : 0u) | rundigit(r); }
// Takes one code; returns the positions it covers, all of its kind.
constexpr uint64_t usagestep(usagestate& st, uint32_t code) {
    const uint32_t kind = code >> 1;
    if (kind != st.kind) st.k = 0;
    const uint64_t n = rundigitvalue(code & 1, st.k);
    st.kind = kind;
    ++st.k;
    return n;
}

// Symbols that a selector keeping the table covers: coded digit d as the k-th digit of a
// run of groups.
constexpr uint64_t keptsymbols(uint32_t groupsize, uint32_t d, uint32_t k) {
    return uint64_t(groupsize) * rundigitvalue(d, k);
}

// A table's code lengths, delta coded from startlength, one 2-bit code a step: "further"
// adds one to a pending count, "up" raises the length by pending + 1, "down" lowers it
// by pending + 1; up, down and "same" emit the current length for the next symbol.
constexpr uint32_t lengthsame = 0;
constexpr uint32_t lengthdown = 1;
constexpr uint32_t lengthup = 2;
constexpr uint32_t lengthfurther = 3;
// Beyond the longest length any raise or lower fails alike; the pending count caps here.
constexpr int32_t maxpending = 1000;

struct lengthstate {
    int32_t length = startlength;
    int32_t pending = 0;
};

// Takes one code; true when it emits st.length (which lengthfits must then accept).
constexpr bool lengthstep(lengthstate& st, uint32_t code) {
    if (code == lengthfurther) {
        if (st.pending < maxpending) ++st.pending;
        return false;
    }
    if (code == lengthup) st.length += st.pending + 1, st.pending = 0;
    else if (code == lengthdown) st.length -= st.pending + 1, st.pending = 0;
    return true;
}
constexpr bool lengthfits(int32_t length) { return length >= mincodelen && length <= maxcodelen; }

// Going from length cur to next: lengthfurthers(d) further codes, then lengthlast(d),
// for d = next - cur; lengthcodes(d) codes in all.
constexpr int lengthfurthers(int d) { return d > 1 ? d - 1 : d < -1 ? -d - 1 : 0; }
constexpr uint32_t lengthlast(int d) { return d > 0 ? lengthup : d < 0 ? lengthdown : lengthsame; }
constexpr uint32_t lengthcodes(int d) { return uint32_t(lengthfurthers(d)) + 1; }

// Selector-code description: 3 bits length - 1, 3 bits value right-aligned in the length.
constexpr uint32_t selectordesc(int len, uint32_t value) {
    return (uint32_t(len - 1) << selectorvaluebits) | (value & ((1u << selectorvaluebits) - 1));
}

// A selector code read back from its description.
struct selectorcode {
    uint32_t len;    // 1..maxselectorlen
    uint32_t value;  // 0..7; a valid code has value < 2^len
};
constexpr selectorcode selectorfromdesc(uint32_t desc) {
    return {((desc >> selectorvaluebits) & ((1u << selectorlenbits) - 1)) + 1,
            desc & ((1u << selectorvaluebits) - 1)};
}

// False for a value that does not fit its length (a description the restorer refuses).
constexpr bool selectorfits(uint32_t len, uint32_t value) { return value < (1u << len); }

// The maxselectorlen-bit patterns that begin with the code: span of them from first.
constexpr uint32_t selectorfirst(uint32_t len, uint32_t value) { return value << (maxselectorlen - len); }
constexpr uint32_t selectorspan(uint32_t len) { return 1u << (maxselectorlen - len); }

} // namespace vuskformat
