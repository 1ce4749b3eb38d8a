// Blocks tried at any bit, on an expander of their own (see scan.h).
#include "scan.h"

#include <cstdlib>
#include <cstring>

#include "bigendian.h"
#include "canon.h"
#include "decode.h"
#include "expander.h"
#include "failures.h"
#include "seal.h"

namespace lorv {
namespace {

// The 64 bits from bit q on, zeros past the end; at least the first 57 are the file's.
inline uint64_t bitsat(const uint8_t* data, uint64_t nbytes, uint64_t q) {
    return vuskformat::loadbe64(data, nbytes, q >> 3) << (q & 7);
}

// The bits of a candidate's prologue, read in order from a 64-bit load.
struct cursor {
    const uint8_t* data;
    uint64_t nbytes;
    uint64_t at;  // bit of the next read
    uint64_t w;   // bits from at on, at the top
    int left;     // of them sure
};

inline void load(cursor& c) {
    c.w = bitsat(c.data, c.nbytes, c.at);
    c.left = 56;
}
inline uint32_t peekbits(cursor& c, int n) {
    if (c.left < n) load(c);
    return uint32_t(c.w >> (64 - n));
}
inline void dropbits(cursor& c, int n) {
    c.w <<= n;
    c.left -= n;
    c.at += uint64_t(n);
}

// Four usage codes at once, by the run state before them (kind of the last code and
// digit index k: kind * 10 + k, since k stays below 10 while positions are left) and
// their byte: the positions they add (10 bits, saturated: any that passes the end sends
// the byte the slow way), the present values among them (10 bits) and the state after.
constexpr int usagestates = 2 * 10;
constexpr uint32_t satcount = 1023;
struct usagesteps {
    uint32_t t[usagestates * 256];
    constexpr usagesteps() : t() {
        for (int st = 0; st < usagestates; ++st)
            for (int b = 0; b < 256; ++b) {
                vuskformat::usagestate u{uint32_t(st / 10), uint32_t(st % 10)};
                uint64_t advance = 0, present = 0;
                for (int i = 3; i >= 0; --i) {
                    const uint32_t c = uint32_t(b >> (2 * i)) & 3;
                    const uint64_t n = vuskformat::usagestep(u, c);
                    advance += n;
                    if (vuskformat::usagepresent(c)) present += n;
                }
                const uint32_t after = u.k < 10 ? u.kind * 10 + u.k : 0;  // k of 10 or more: advance saturates
                t[st * 256 + b] = uint32_t(advance < satcount ? advance : satcount) |
                                  uint32_t(present < satcount ? present : satcount) << 10 | after << 20;
            }
    }
};
constexpr usagesteps usagetable;

// The byte in which the positions pass the end, by the same state and byte: the
// positions covered after each of its codes (11 bits each, saturated) and the kind of
// each code, so that where they end is found without a branch per code.
struct usageends {
    uint64_t t[usagestates * 256];
    constexpr usageends() : t() {
        for (int st = 0; st < usagestates; ++st)
            for (int b = 0; b < 256; ++b) {
                vuskformat::usagestate u{uint32_t(st / 10), uint32_t(st % 10)};
                uint64_t covered = 0, e = 0;
                for (int i = 0; i < 4; ++i) {
                    const uint32_t c = uint32_t(b >> (6 - 2 * i)) & 3;
                    covered += vuskformat::usagestep(u, c);
                    e |= (covered < 2047 ? covered : 2047) << (11 * i) | uint64_t(u.kind) << (44 + i);
                }
                t[st * 256 + b] = e;
            }
    }
};
constexpr usageends usageendtable;

// Whether the nsyms lengths of a table coded from bit at stay within 1..maxcodelen and
// form a complete code. The codes are taken one a step without a branch on them (on
// chance bits the steps go every way); a pending count past maxcodelen fails at its
// next raise or lower whatever it is, so it is kept at most 31. The lengths are counted
// only where all of them fit.
inline bool lengthsfit(const uint8_t* data, uint64_t nbytes, uint64_t at, int nsyms) {
    uint8_t lengths[vuskformat::maxsymbols + 1];
    int32_t length = vuskformat::startlength, pending = 0, n = 0;
    bool bad = false;
    while (n < nsyms && !bad) {
        // 28 codes from one load (56 sure bits).
        uint64_t w = bitsat(data, nbytes, at);
        for (int r = 0; r < 28 && n < nsyms && !bad; ++r, w <<= 2) {
            const uint32_t code = uint32_t(w >> 62);
            at += vuskformat::lengthcodebits;
            // Masks in place of a branch: up and down (codes 2 and 1) move the length by
            // pending + 1 and clear the count, further (3) adds to it, same (0) keeps it.
            static_assert(vuskformat::lengthsame == 0 && vuskformat::lengthdown == 1 && vuskformat::lengthup == 2 &&
                          vuskformat::lengthfurther == 3);
            const uint32_t hi = code >> 1, lo = code & 1;
            const int32_t moves = -int32_t(hi ^ lo), down = -int32_t(lo & (hi ^ 1));
            const int32_t further = int32_t(hi & lo);
            length += (((pending + 1) ^ down) - down) & moves;
            pending = (pending + further) & ~moves;
            pending -= pending >> 5;
            bad = (further == 0) & (uint32_t(length - vuskformat::mincodelen) >
                                    uint32_t(vuskformat::maxcodelen - vuskformat::mincodelen));
            lengths[n] = uint8_t(length);
            n += 1 - further;
        }
    }
    if (bad) return false;
    uint32_t count[vuskformat::maxcodelen + 1] = {};
    for (int i = 0; i < nsyms; ++i) ++count[lengths[i]];
    return vuskformat::completecode(vuskformat::countedcounter(count, uint32_t(length)), uint32_t(length));
}

// Whether the n selector descriptions at the top of w (at most nine: 54 bits) all fit,
// by one test of all of them: a description of length 1 (length field 000) fails with a
// value of 2 or more, one of length 2 (001) with 4 or more.
static_assert(vuskformat::selectorlenbits == 3 && vuskformat::selectorvaluebits == 3 &&
              (vuskformat::maxtables + 1) * vuskformat::selectordescbits <= 57);
constexpr bool selectorsfit(uint64_t w, int n) {
    // Bit 63 - 6m stands for description m; the bits below it, from the top: the length
    // field's three, then the value's three.
    constexpr uint64_t tops = 0x8208208208208208u & ~uint64_t(0x3FF);  // nine fields
    const uint64_t shortlen = ~w & ~(w << 1);                           // length 1 or 2
    const uint64_t fails = shortlen & ((~(w << 2) & ((w << 3) | (w << 4))) | ((w << 2) & (w << 3)));
    return (fails & tops & ~(~uint64_t(0) >> (6 * n))) == 0;
}

// The same one description at a time, and the two agreeing on each description at each
// place, among others that fit (all ones) or not (000 010: length 1, value 2).
constexpr bool selectorsfitslow(uint64_t w, int n) {
    for (int m = 0; m < n; ++m) {
        const vuskformat::selectorcode sc = vuskformat::selectorfromdesc(uint32_t(w >> (64 - 6 * (m + 1))) & 63);
        if (!vuskformat::selectorfits(sc.len, sc.value)) return false;
    }
    return true;
}
constexpr bool selectorsfitagree() {
    for (uint64_t fill : {~uint64_t(0), uint64_t(0x082082082082082) << 10})
        for (int m = 0; m < 9; ++m)
            for (uint64_t d = 0; d < 64; ++d)
                for (int n = 1; n <= 9; ++n) {
                    const int shift = 64 - 6 * (m + 1);
                    const uint64_t w = (fill & ~(uint64_t(63) << shift)) | d << shift;
                    if (selectorsfit(w, n) != selectorsfitslow(w, n)) return false;
                }
    return true;
}
static_assert(selectorsfitagree());

// The checks after the usage table, on the bits from c on: the selector descriptions of
// a header of ntables tables fit; the first table's nused + 2 lengths stay within
// 1..maxcodelen and form a complete code.
inline bool restfits(cursor& c, int ntables, uint32_t nused) {
    if (ntables > 1) {
        const int n = ntables + 1;
        if (!selectorsfit(bitsat(c.data, c.nbytes, c.at), n)) return false;
        c.at += uint64_t(n) * vuskformat::selectordescbits;
    }
    return lengthsfit(c.data, c.nbytes, c.at, int(nused) + 2);
}

// The checks of the prologue reader that reject most chance positions, on the bits after
// a header byte of ntables tables: the usage table's runs end at exactly nvalues
// positions with the end-of-text value present; the selector descriptions fit; the first
// table's lengths stay within 1..maxcodelen and form a complete code.
inline bool prologuefits(cursor& c, int ntables) {
    uint32_t position = 0, nused = 0, state = 0;
    for (bool more = true; more;) {
        uint64_t w = bitsat(c.data, c.nbytes, c.at);
        for (int i = 0; i < 7; ++i, w <<= 8) {
            const uint32_t e = usagetable.t[state * 256 + uint32_t(w >> 56)];
            const uint32_t advance = e & satcount;
            if (position + advance >= uint32_t(vuskformat::nvalues)) {
                more = false;
                break;
            }
            position += advance;
            nused += (e >> 10) & satcount;
            state = e >> 20;
            c.at += 8;
        }
    }
    load(c);
    // The code that covers the last position: it must end exactly there, and be present.
    const uint64_t e = usageendtable.t[state * 256 + peekbits(c, 8)];
    const uint64_t left = uint32_t(vuskformat::nvalues) - position;
    const uint32_t i = uint32_t((e & 2047) < left) + uint32_t(((e >> 11) & 2047) < left) + uint32_t(((e >> 22) & 2047) < left);
    if (((e >> (11 * i)) & 2047) != left || !((e >> (44 + i)) & 1)) return false;
    // The present values of that byte's codes, one at a time (only here, for the few
    // positions that get so far).
    vuskformat::usagestate u{state / 10, state % 10};
    const uint32_t b = peekbits(c, 8);
    for (uint32_t j = 0; j <= i; ++j) {
        const uint32_t code = (b >> (6 - 2 * j)) & 3;
        const uint64_t n = vuskformat::usagestep(u, code);
        if (vuskformat::usagepresent(code)) nused += uint32_t(n);
    }
    dropbits(c, int(vuskformat::usagecodebits * (i + 1)));
    return restfits(c, ntables, nused);
}

// Reads the prologue of the block at bit at, with the selector lookup sel before it;
// true when it is well formed.
bool startblock(expander& x, const uint8_t* data, uint64_t nbytes, uint64_t at, const uint32_t* sel) {
    bitreader& br = x.reader;
    startmemreader(br, data + at / 8, nbytes - at / 8);
    if (at % 8) {
        refill(br, 8);
        drop(br, int(at % 8));
    }
    for (uint32_t& c : x.charcount) c = 0;
    memcpy(x.seltable, sel, sizeof x.seltable);
    return readprologue(x) == ok;
}

// The reader met the end of the bytes given, or takes in their last one.
bool metend(const bitreader& br, uint64_t at, uint64_t nbytes) {
    return br.ateof || br.eofcount > 0 || at / 8 + br.narrow >= nbytes;
}

// The search takes a stretch of header positions at a time. For each it first finds the
// header bytes (top three bits ones), then for all of them at once where the usage table
// after one ends and whether it ends exactly at the last value with a present code, and
// only for those that do does it read the rest of the prologue as restfits does.
//
// The usage walks of one stretch: the table after a header at p starts at bit p + 8, so
// the walks of all positions of one parity read the same codes, cut at other places.
// Cut the codes into runs of one kind (a run of the walk starts where the kind changes,
// or where the walk starts). From a run's start on, a walk covers what the runs give,
// whoever started it; only the run a walk starts in is its own. So with the positions
// covered summed over the codes from the stretch's first on (cum), a walk from code i
// that first covers v0 in its own run (ending at code e) ends exactly at the last value
// on a present code b when cum after b is cum after e plus nvalues - v0: a mark in a
// map of the sums after present codes.
constexpr uint64_t stretchbits = 8 * 256;
// A walk covers a value at least per code: it ends within nvalues codes of its start,
// and the search for its end reads at most a few codes further.
constexpr uint32_t walkcodesmost = stretchbits / 2 + uint32_t(vuskformat::nvalues) + 9;
// What a code adds to the sums: its positions while a walk could still end exactly at
// the last value; a code that takes a walk past it adds at least pastend. A run's
// codes from the ninth on always do (the eight before cover 255 positions at least, and
// the ninth 256 more): the ninth adds pastend at most, those after nothing.
constexpr uint32_t pastend = uint32_t(vuskformat::nvalues) + 1;
constexpr uint32_t longrun = 8;  // codes of a run counted exactly
constexpr uint32_t codeadds(uint32_t k, uint32_t digit) {
    return k < longrun ? (digit + 1) << k : k == longrun ? ((digit + 1) << k < pastend ? (digit + 1) << k : pastend) : 0;
}
// The sums grow by at most 2 + 4 + ... + 256 + pastend over nine codes, under 86 a code.
constexpr uint32_t summost = (walkcodesmost + 4) * 86 + pastend + 8;

// Four codes at once, by the state before them (kind of the last code and its digit
// index, capped at longrun + 1; or the start, where the next code is the first of its
// run) and their byte: what the sums stand at after each of them (9, 10, 10 and 11 bits)
// and the state after.
constexpr uint32_t walkstart = 2 * (longrun + 2);
constexpr uint32_t walkstates = walkstart + 1;
struct walksteps {
    uint64_t t[walkstates * 256];
    constexpr walksteps() : t() {
        for (uint32_t st = 0; st < walkstates; ++st)
            for (uint32_t b = 0; b < 256; ++b) {
                uint32_t kind = st / (longrun + 2), k = st % (longrun + 2), sum = 0;
                bool fresh = st == walkstart;
                uint64_t e = 0;
                const int shift[4] = {0, 9, 19, 29};
                for (int i = 0; i < 4; ++i) {
                    const uint32_t code = (b >> (6 - 2 * i)) & 3;
                    const uint32_t kd = code >> 1;
                    k = fresh || kd != kind ? 0 : k < longrun + 1 ? k + 1 : longrun + 1;
                    fresh = false;
                    kind = kd;
                    sum += codeadds(k, code & 1);
                    e |= uint64_t(sum) << shift[i];
                }
                t[st * 256 + b] = e | uint64_t(kind * (longrun + 2) + k) << 40;
            }
    }
};
constexpr walksteps walktable;

struct usagewalks {
    uint32_t cum[walkcodesmost + 5];         // cum[i]: sum over codes 0..i-1
    uint32_t presentcum[walkcodesmost + 5];  // the same over the present codes alone
    // present[s]: 1 where a present code's sum is s. Zero between stretches.
    uint8_t present[summost + pastend];
};

// The sums of the walks' codes from bit at on, for n header positions of one parity;
// the sum after the last code.
uint32_t walkcodes(usagewalks& u, const uint8_t* data, uint64_t nbytes, uint64_t at, uint64_t n) {
    const uint32_t ncodes = uint32_t(n) + uint32_t(vuskformat::nvalues) + 8;
    uint32_t sum = 0, psum = 0, state = walkstart;
    u.cum[0] = 0;
    u.presentcum[0] = 0;
    uint32_t* cum = u.cum + 1;
    uint32_t* pcum = u.presentcum + 1;
    uint8_t* present = u.present;
    for (uint32_t i = 0; i < ncodes;) {
        // Seven bytes of codes from one load (56 sure bits).
        uint64_t w = bitsat(data, nbytes, at + 2 * uint64_t(i));
        for (int r = 0; r < 7 && i < ncodes; ++r, i += 4, w <<= 8) {
            const uint32_t b = uint32_t(w >> 56);
            const uint64_t e = walktable.t[state * 256 + b];
            const uint32_t s1 = sum + uint32_t(e & 0x1FF), s2 = sum + uint32_t((e >> 9) & 0x3FF);
            const uint32_t s3 = sum + uint32_t((e >> 19) & 0x3FF), s4 = sum + uint32_t((e >> 29) & 0x7FF);
            cum[i] = s1, cum[i + 1] = s2, cum[i + 2] = s3, cum[i + 3] = s4;
            // A code that adds nothing lies in the run of the one before, of its kind.
            present[s1] = uint8_t(b >> 7), present[s2] = uint8_t((b >> 5) & 1);
            present[s3] = uint8_t((b >> 3) & 1), present[s4] = uint8_t((b >> 1) & 1);
            const uint32_t p1 = psum + ((s1 - sum) & -((b >> 7) & 1)), p2 = p1 + ((s2 - s1) & -((b >> 5) & 1));
            const uint32_t p3 = p2 + ((s3 - s2) & -((b >> 3) & 1)), p4 = p3 + ((s4 - s3) & -((b >> 1) & 1));
            pcum[i] = p1, pcum[i + 1] = p2, pcum[i + 2] = p3, pcum[i + 3] = p4;
            sum = s4;
            psum = p4;
            state = uint32_t(e >> 40);
        }
    }
    return sum;
}

// The coded digits of a byte's four usage codes as the low four digits of a run, the
// first code's the lowest.
struct digitbytes {
    uint8_t t[256];
    constexpr digitbytes() : t() {
        for (uint32_t b = 0; b < 256; ++b)
            t[b] = uint8_t((b >> 6 & 1) | (b >> 3 & 2) | (b & 4) | (b << 3 & 8));
    }
};
constexpr digitbytes digittable;

// The eight usage codes 10 11 10 10 10 10 10 10: a present run whose first eight codes
// cover exactly nvalues positions (the only codes that do), the walk's end when its
// first run is so long.
constexpr uint32_t presentnvalues = 0xBAAA;
static_assert(vuskformat::nvalues == 1 + 2 * 2 + 4 + 8 + 16 + 32 + 64 + 128, "digits 1 2 1 1 1 1 1 1");

// Whether the walk from code i of u (the codes from bit at) ends exactly at the last
// value on a present code; if so, *end is the bit after that code and *nused the present
// values. Its own run (codes i to e, of one kind) it covers from digit 0 on, worked out
// from the bits; every run after it is whole, as in the sums. A run of nine codes or
// more covers more than nvalues positions: a walk that starts so ends in its own run.
inline bool usageend(const usagewalks& u, const uint8_t* data, uint64_t nbytes, uint64_t at, uint32_t i,
                     uint64_t* end, uint32_t* nused) {
    const uint64_t w = bitsat(data, nbytes, at + 2 * uint64_t(i));
    constexpr uint64_t kinds = 0xAAAAAAAAAAAAAAAAu;
    // Codes after i of its kind: one at each kind bit where the code after is the same
    // (at least 8 of them are counted exactly, from the 57 sure bits).
    const uint64_t same = ~(w ^ (w << 2)) & kinds;
    const uint32_t after = uint32_t(__builtin_clzll((~same & kinds) | 1)) / 2;
    const bool ownpresent = (w >> 63) != 0;
    if (uint32_t(w >> 48) == presentnvalues) {
        *end = at + 2 * (uint64_t(i) + 8);
        *nused = uint32_t(vuskformat::nvalues);
        return true;
    }
    if (after >= 8) return false;
    const uint32_t m = after + 1;
    const uint32_t digits = uint32_t(digittable.t[w >> 56]) | uint32_t(digittable.t[(w >> 48) & 0xFF]) << 4;
    const uint32_t v0 = (1u << m) - 1 + (digits & ((1u << m) - 1));
    // Eight codes cover nvalues only as above; fewer cover less.
    if (v0 >= uint32_t(vuskformat::nvalues)) return false;
    const uint32_t e = i + after;
    const uint32_t target = u.cum[e + 1] + uint32_t(vuskformat::nvalues) - v0;
    if (!u.present[target]) return false;
    // The present code b whose sum is the target, the first so: within the 256 codes
    // after e, as the sums to it are exact and rise at every code (a code of k 8 or more
    // is never reached on the way: its run covers more than nvalues).
    uint32_t b = e + 1;
    for (uint32_t half = 128; half > 0; half /= 2)
        if (u.cum[b + half] < target) b += half;
    const uint32_t used = (ownpresent ? v0 : 0) + u.presentcum[b + 1] - u.presentcum[e + 1];
    *end = at + 2 * (uint64_t(b) + 1);
    *nused = used;
    return true;
}

// The header bytes among positions w0..w1-1: in word k of heads, bit 63 - i for
// position w0 + 64 k + i where bits i .. i + 2 from there are all ones. False when there
// is none.
bool headerbits(const uint8_t* data, uint64_t nbytes, uint64_t w0, uint64_t w1, uint64_t* heads) {
    uint64_t any = 0;
    for (uint64_t k = 0; k < stretchbits / 64; ++k) {
        const uint64_t q = w0 + 64 * k;
        uint64_t m = 0;
        if (q < w1) {
            // Positions 0..54 have their three among the 57 sure bits of a load; 55..63
            // come from a second one.
            const uint64_t a = bitsat(data, nbytes, q), b = bitsat(data, nbytes, q + 55);
            m = (a & (a << 1) & (a << 2) & ~uint64_t(0x1FF)) | ((b & (b << 1) & (b << 2)) >> 55);
            if (w1 - q < 64) m &= ~uint64_t(0) << (64 - (w1 - q));
        }
        heads[k] = m;
        any |= m;
    }
    return any != 0;
}

// The header positions of one class (even offsets for class 0), in that bit order.
constexpr uint64_t classmask(uint32_t c) { return c == 0 ? 0xAAAAAAAAAAAAAAAAu : 0x5555555555555555u; }

// The position of the first bit of m in that order, and m without it.
inline uint32_t firstof(uint64_t& m) {
    const uint32_t i = uint32_t(__builtin_clzll(m));
    m &= ~(uint64_t(1) << (63 - i));
    return i;
}

}  // namespace

void forgetselectors(uint32_t* seltable) {
    for (int i = 0; i < vuskformat::seltablesize; ++i) seltable[i] = unknownselector;
}

bool startscanner(scanner& s, uint64_t limit) {
    s.limit = limit < maxblockentries ? limit : maxblockentries;
    if (s.limit == 0) s.limit = 1;
    const uint64_t first = s.limit < vuskformat::defaultblocksize ? s.limit : vuskformat::defaultblocksize;
    return allocstore(s.x.store, uint32_t(first));
}

void endscanner(scanner& s) {
    freestore(s.x.store);
    free(s.text);
    s.text = nullptr;
    s.textroom = 0;
}

namespace {

// The checks of a decoded block and, with s.hashtext and room for its text, its text
// restored into s.text and hashed.
failure textcheck(scanner& s, uint32_t entries, uint32_t eotrow, blockscan& out) {
    const uint64_t n = entries - 1;
    if (s.hashtext && n > s.textroom) {
        void* grown = realloc(s.text, size_t(n));
        if (grown) {
            s.text = static_cast<uint8_t*>(grown);
            s.textroom = n;
        }
    }
    if (!s.hashtext || n > s.textroom) return checkblock(s.x, entries, eotrow);
    startmemout(s.x.out, s.text, s.textroom, false);
    if (failure f = writeblock(s.x, entries, eotrow)) return f;
    if (!flushout(s.x.out) || s.x.out.written != n) return s.x.out.fail;
    out.hashed = true;
    out.length = n;
    out.hash = vuskformat::sealhash(s.text, size_t(n));
    return ok;
}

}  // namespace

void scanblock(scanner& s, const uint8_t* data, uint64_t nbytes, uint64_t at, const uint32_t* sel, blockscan& out) {
    out = blockscan{};
    if (at >= 8 * nbytes) return;
    expander& x = s.x;
    const bool ok = startblock(x, data, nbytes, at, sel);
    out.reachedend = metend(x.reader, at, nbytes);
    if (!ok) return;
    out.prologue = true;
    uint32_t entries = 0, eotrow = 0;
    if (!x.store.words && !allocstore(x.store, uint32_t(s.limit < vuskformat::defaultblocksize ? s.limit : vuskformat::defaultblocksize))) {
        out.outcome = nostore;
        return;
    }
    const uint64_t room = x.store.capacity < s.limit ? x.store.capacity : s.limit;
    failure f = decodeblock(x, uint32_t(room), &entries, &eotrow);
    out.reachedend = metend(x.reader, at, nbytes);
    if (f == blocktoosmall && room < s.limit) {
        // Larger than every block met so far: counted first, and only a block that ends
        // within the limit, in the data, with one end of text gets a larger store.
        startblock(x, data, nbytes, at, sel);
        f = countblock(x, uint32_t(s.limit), &entries);
        out.reachedend = metend(x.reader, at, nbytes);
        if (f == blocktoosmall) {
            out.outcome = toolarge;
            return;
        }
        if (f || consumedpastend(x.reader) || x.charcount[vuskformat::eotvalue] != 1) return;
        if (!allocstore(x.store, entries)) {
            out.outcome = nostore;
            out.end = at - at % 8 + consumed(x.reader);
            out.entries = entries;
            return;
        }
        startblock(x, data, nbytes, at, sel);
        f = decodeblock(x, entries, &entries, &eotrow);
        out.reachedend = metend(x.reader, at, nbytes);
    } else if (f == blocktoosmall) {
        out.outcome = toolarge;
        return;
    }
    if (f || consumedpastend(x.reader) || textcheck(s, entries, eotrow, out)) {
        out.hashed = false;
        return;
    }
    out.outcome = readable;
    out.end = at - at % 8 + consumed(x.reader);
    out.taken = at / 8 + x.reader.narrow;
    out.entries = entries;
}

bool startfits(const uint8_t* data, uint64_t nbytes, uint64_t p) {
    cursor c{data, nbytes, p, 0, 0};
    const uint32_t header = peekbits(c, vuskformat::headerbits);
    if ((header & vuskformat::headerbase) != vuskformat::headerbase) return false;
    dropbits(c, vuskformat::headerbits);
    return prologuefits(c, vuskformat::headerntables(header));
}

uint64_t nextstart(const uint8_t* data, uint64_t nbytes, uint64_t from) {
    return nextstartbefore(data, nbytes, from, 8 * nbytes);
}

uint64_t nextstartbefore(const uint8_t* data, uint64_t nbytes, uint64_t from, uint64_t to) {
    if (to > 8 * nbytes) to = 8 * nbytes;
    if (from >= to) return to;
    // Without memory for the walks, every header position is read the whole way.
    usagewalks* u = static_cast<usagewalks*>(calloc(1, sizeof(usagewalks)));
    for (uint64_t w0 = from; w0 < to; w0 += stretchbits) {
        const uint64_t w1 = w0 + stretchbits < to ? w0 + stretchbits : to;
        uint64_t heads[stretchbits / 64];
        if (!headerbits(data, nbytes, w0, w1, heads)) continue;
        // The usage walks of each class of code alignment at once, and the rest of the
        // check for the positions whose walk ends right.
        uint64_t fits[stretchbits / 64] = {};
        if (!u) memcpy(fits, heads, sizeof fits);
        for (uint32_t c = 0; u && c < 2; ++c) {
            const uint64_t at = w0 + vuskformat::headerbits + c;
            const uint32_t sum = walkcodes(*u, data, nbytes, at, (w1 - w0 + 1) / 2);
            for (uint64_t k = 0; k < stretchbits / 64; ++k)
                for (uint64_t m = heads[k] & classmask(c); m;) {
                    const uint32_t i = firstof(m);
                    const uint64_t p = w0 + 64 * k + i;
                    uint64_t end = 0;
                    uint32_t nused = 0;
                    if (!usageend(*u, data, nbytes, at, uint32_t(32 * k + i / 2), &end, &nused)) continue;
                    cursor cur{data, nbytes, end, 0, 0};
                    const uint32_t header = uint32_t(bitsat(data, nbytes, p) >> 56);
                    if (!restfits(cur, vuskformat::headerntables(header), nused)) continue;
                    fits[k] |= uint64_t(1) << (63 - i);
                }
            memset(u->present, 0, sum + 1);
        }
        for (uint64_t k = 0; k < stretchbits / 64; ++k)
            for (uint64_t m = fits[k]; m;) {
                const uint64_t p = w0 + 64 * k + firstof(m);
                if (!u && !startfits(data, nbytes, p)) continue;
                free(u);
                return p;
            }
    }
    free(u);
    return to;
}

void copybits(const uint8_t* src, uint64_t nbytes, uint64_t from, uint64_t to, uint8_t* dst) {
    const uint64_t n = to - from;
    const uint64_t out = (n + 7) / 8;
    const unsigned s = unsigned(from % 8);
    const uint64_t b = from / 8;
    uint64_t i = 0;
    if (s == 0) {
        memcpy(dst, src + b, out);
    } else {
        // Seven whole bytes of each load are written; the eighth comes with the next.
        for (; i + 8 <= out; i += 7) {
            uint8_t word[8];
            vuskformat::storebe64(word, vuskformat::loadbe64(src, nbytes, b + i) << s);
            memcpy(dst + i, word, 7);
        }
        for (; i < out; ++i) {
            const uint32_t hi = src[b + i];
            const uint32_t lo = b + i + 1 < nbytes ? src[b + i + 1] : 0;
            dst[i] = uint8_t((hi << s) | (lo >> (8 - s)));
        }
    }
    if (n % 8) dst[out - 1] &= uint8_t(0xFF00 >> (n % 8));
}

}  // namespace lorv
