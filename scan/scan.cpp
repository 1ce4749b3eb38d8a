// Blocks tried at any bit, on an expander of their own (see scan.h).
#include "scan.h"

#include <cstring>

#include "bigendian.h"
#include "canon.h"
#include "decode.h"
#include "expander.h"
#include "texts.h"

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
    if (ntables > 1)
        for (int m = 0; m <= ntables; ++m) {
            const vuskformat::selectorcode sc = vuskformat::selectorfromdesc(peekbits(c, vuskformat::selectordescbits));
            if (!vuskformat::selectorfits(sc.len, sc.value)) return false;
            dropbits(c, vuskformat::selectordescbits);
        }
    const int nsyms = int(nused) + 2;
    vuskformat::lengthstate st;
    uint32_t count[vuskformat::maxcodelen + 1] = {};
    for (int i = 0; i < nsyms; ++i) {
        for (;;) {
            const uint32_t code = peekbits(c, vuskformat::lengthcodebits);
            dropbits(c, vuskformat::lengthcodebits);
            if (!vuskformat::lengthstep(st, code)) continue;
            if (!vuskformat::lengthfits(st.length)) return false;
            ++count[st.length];
            break;
        }
    }
    const int32_t length = st.length;
    return vuskformat::completecode(vuskformat::countedcounter(count, uint32_t(length)), uint32_t(length));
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
    return readprologue(x) == nullptr;
}

// The reader met the end of the bytes given, or takes in their last one.
bool metend(const bitreader& br, uint64_t at, uint64_t nbytes) {
    return br.ateof || br.eofcount > 0 || at / 8 + br.narrow >= nbytes;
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

void endscanner(scanner& s) { freestore(s.x.store); }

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
    const char* f = decodeblock(x, uint32_t(room), &entries, &eotrow);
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
    if (f || consumedpastend(x.reader) || checkblock(x, entries, eotrow)) return;
    out.outcome = readable;
    out.end = at - at % 8 + consumed(x.reader);
    out.taken = at / 8 + x.reader.narrow;
    out.entries = entries;
}

uint64_t nextstart(const uint8_t* data, uint64_t nbytes, uint64_t from) {
    const uint64_t nbits = 8 * nbytes;
    // Header bytes first, many positions at once: bit i of ones is set where bits i,
    // i + 1 and i + 2 of the word are all ones; of the 57 sure bits, positions 0..54
    // have their three.
    constexpr uint64_t step = 55;
    for (uint64_t q = from; q < nbits; q += step) {
        const uint64_t w = bitsat(data, nbytes, q);
        uint64_t ones = w & (w << 1) & (w << 2) & ~((uint64_t(1) << (64 - step)) - 1);
        while (ones) {
            const int i = __builtin_clzll(ones);
            ones &= ~(uint64_t(1) << (63 - i));
            const uint64_t p = q + uint64_t(i);
            if (p >= nbits) return nbits;
            cursor c{data, nbytes, p, 0, 0};
            const uint32_t header = peekbits(c, vuskformat::headerbits);
            dropbits(c, vuskformat::headerbits);
            if (prologuefits(c, vuskformat::headerntables(header))) return p;
        }
    }
    return nbits;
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
