#include "seal.h"

#include <bit>
#include <initializer_list>

#include "bigendian.h"
#include "canon.h"
#include "format.h"

// The hash, compiled in from the packaged header: nothing to link, and the output is the
// same as the library's (XXH3's is fixed since 0.8.0).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vuskformat {

uint64_t sealhash(const void* text, size_t n) { return XXH3_64bits(text, n); }

uint64_t sealchain(uint64_t chain, uint64_t blockhash) {
    uint8_t b[16];
    storebe64(b, chain);
    storebe64(b + 8, blockhash);
    return XXH3_64bits(b, sizeof b);
}

namespace {

// The usage table's fixed opening: alternating present and absent runs from value 0 on,
// present first, sixteen 2-bit codes in all.
constexpr uint32_t barcode[] = {1, 2, 3, 1, 2, 4, 1, 1, 5, 2, 2, 3};
constexpr int nbarcode = sizeof barcode / sizeof barcode[0];
constexpr uint32_t barcodepositions() {
    uint32_t n = 0;
    for (uint32_t r : barcode) n += r;
    return n;
}
constexpr uint32_t barcodepresent() {
    uint32_t n = 0;
    for (int k = 0; k < nbarcode; k += 2) n += barcode[k];
    return n;
}
constexpr int barcodecodes() {
    int n = 0;
    for (uint32_t r : barcode) n += rundigitcount(r);
    return n;
}
static_assert(nbarcode % 2 == 0, "the opening ends with an absent run");
static_assert(headerbits + usagecodebits * barcodecodes() == sealsignaturebits);

// Payload fields, most significant bit first.
constexpr int versionbits = 4;
constexpr int lastbits = 2;  // summed layout: 0 summed, 1 last
constexpr int checkbits = 16;
constexpr int plainpayload = versionbits + 32 + 64 + checkbits;
constexpr int summedpayload = versionbits + lastbits + 32 + 64 + 32 + 64 + 64 + checkbits;
static_assert(plainpayload % 2 == 0 && summedpayload % 2 == 0, "a balanced payload has an even length");

// What a layout's payload size makes of the block: the balancing count's bits, the flat
// stretch, the table's longest length, the walk up to it, the alphabet, the usage runs.
struct shape {
    int payload;            // bits
    int countbits;          // bits of the balancing count 0..payload
    int flat;               // symbols at the longest length
    uint32_t top;           // that length
    int nwalk;              // symbols before the flat stretch
    uint32_t walk[maxcodelen];
    int nsyms;
    uint32_t present;       // present run after the opening
    uint32_t absent;        // absent run before the end-of-text value
};

constexpr shape makeshape(int payload) {
    shape s{};
    s.payload = payload;
    s.countbits = std::bit_width(uint32_t(payload));
    // One symbol per "same" code of the flat stretch, one that the walk reaches it with
    // and the end-of-block symbol after it.
    s.flat = (2 * s.countbits + payload) / 2 + 2;
    s.top = uint32_t(std::bit_width(uint32_t(s.flat - 1)));
    // The code space that the flat symbols leave, one walk symbol per set bit, the
    // widest first.
    const uint32_t rest = (1u << s.top) - uint32_t(s.flat);
    for (int j = int(s.top) - 1; j >= 0; --j)
        if (rest >> j & 1) s.walk[s.nwalk++] = s.top - uint32_t(j);
    s.nsyms = s.nwalk + s.flat;
    const uint32_t nused = uint32_t(s.nsyms - 2);
    s.present = nused - 1 - barcodepresent();
    s.absent = 256 - barcodepositions() - s.present;
    return s;
}

constexpr shape plainshape = makeshape(plainpayload);
constexpr shape summedshape = makeshape(summedpayload);
static_assert(plainshape.present > 0 && plainshape.absent > 0 && summedshape.present > 0 && summedshape.absent > 0);
static_assert(plainshape.nsyms <= maxsymbols && summedshape.nsyms <= maxsymbols);
static_assert(plainshape.walk[0] >= 1 && summedshape.walk[0] >= 1);

constexpr const shape& shapeof(uint32_t kind) { return kind == sealplain ? plainshape : summedshape; }

// Bits into a byte buffer, most significant first, from a bit position on.
struct bitsink {
    uint8_t* out;
    uint64_t at;  // bit position
    void put(uint64_t value, int n) {
        for (int k = n - 1; k >= 0; --k, ++at) {
            const uint8_t bit = uint8_t(0x80u >> (at & 7));
            if (value >> k & 1) out[at >> 3] |= bit;
            else out[at >> 3] &= uint8_t(~bit);
        }
    }
};

// n bits (up to 57) at bit position pos of the nbytes at data, zeros past the end.
uint64_t bitsat(const uint8_t* data, uint64_t nbytes, uint64_t pos, int n) {
    return (loadbe64(data, nbytes, pos >> 3) << (pos & 7)) >> (64 - n);
}

bool samebits(const uint8_t* a, uint64_t abytes, uint64_t apos, const uint8_t* b, uint64_t bbytes, uint64_t bpos,
              uint64_t n) {
    for (uint64_t k = 0; k < n; k += 56) {
        const int m = int(n - k < 56 ? n - k : 56);
        if (bitsat(a, abytes, apos + k, m) != bitsat(b, bbytes, bpos + k, m)) return false;
    }
    return true;
}

void putrun(bitsink& w, bool present, uint32_t r) {
    for (; r > 0; r = runrest(r)) w.put(usagecode(present, r), usagecodebits);
}

// A length step from cur to next: further codes, then the emitting one.
void putstep(bitsink& w, int cur, int next) {
    const int d = next - cur;
    for (int k = 0; k < lengthfurthers(d); ++k) w.put(lengthfurther, lengthcodebits);
    w.put(lengthlast(d), lengthcodebits);
}

// The bits before the flat stretch's payload: header, usage table, the walk, the first
// symbol at the longest length.
void putfixed(bitsink& w, const shape& s) {
    w.put(headerbyte(1, 0), headerbits);
    bool present = true;
    for (uint32_t r : barcode) putrun(w, present, r), present = !present;
    putrun(w, true, s.present);
    putrun(w, false, s.absent);
    putrun(w, true, 1);
    int cur = startlength;
    for (int k = 0; k < s.nwalk; ++k) putstep(w, cur, int(s.walk[k])), cur = int(s.walk[k]);
    putstep(w, cur, int(s.top));
}

constexpr int fixedsize(const shape& s) {
    int codes = barcodecodes() + rundigitcount(s.present) + rundigitcount(s.absent) + 1;
    int cur = startlength;
    for (int k = 0; k < s.nwalk; ++k) codes += int(lengthcodes(int(s.walk[k]) - cur)), cur = int(s.walk[k]);
    codes += int(lengthcodes(int(s.top) - cur));
    return headerbits + 2 * codes;
}

// The signature from the header byte and the opening's codes.
constexpr uint64_t signatureof() {
    uint64_t v = headerbyte(1, 0);
    bool present = true;
    for (uint32_t r : barcode) {
        for (; r > 0; r = runrest(r)) v = v << usagecodebits | usagecode(present, r);
        present = !present;
    }
    return v;
}
static_assert(signatureof() == sealsignature);

// The payload as bits (one per byte), its check last.
struct payloadbits {
    uint8_t bit[summedpayload];
    int n = 0;
    void put(uint64_t value, int width) {
        for (int k = width - 1; k >= 0; --k) bit[n++] = uint8_t(value >> k & 1);
    }
};

uint32_t payloadcheck(const payloadbits& p, int n) {
    uint8_t bytes[(summedpayload + 7) / 8] = {};
    for (int k = 0; k < n; ++k) bytes[k >> 3] |= uint8_t(p.bit[k] << (7 - (k & 7)));
    return uint32_t(XXH3_64bits(bytes, size_t(n + 7) / 8) >> (64 - checkbits));
}

void makepayload(const sealfields& f, payloadbits& p) {
    p.n = 0;
    p.put(f.version, versionbits);
    if (f.kind != sealplain) p.put(f.kind == seallast ? 1 : 0, lastbits);
    p.put(f.length, 32);
    p.put(f.hash, 64);
    if (f.kind != sealplain) {
        p.put(f.index, 32);
        p.put(f.end, 64);
        p.put(f.chain, 64);
    }
    p.put(payloadcheck(p, p.n), checkbits);
}

// The fewest leading bits whose inversion leaves as many ones as zeros.
int balancecount(const payloadbits& p) {
    int ones = 0;
    for (int k = 0; k < p.n; ++k) ones += p.bit[k];
    int i = 0;
    while (2 * ones != p.n) ones += 1 - 2 * p.bit[i++];
    return i;
}

bool sealable(const sealfields& f) {
    if (f.version < 1 || f.version >= 1u << versionbits) return false;
    if (f.kind == sealplain) return true;
    return (f.kind == sealsummed || f.kind == seallast) && f.end >= f.length;
}

// Fixed part, one code per bit of the stretch, the last "same", two symbols.
constexpr int sealbitsof(const shape& s) {
    return fixedsize(s) + lengthcodebits * (2 * s.countbits + s.payload + 1) + 2 * int(s.top);
}
static_assert((sealbitsof(summedshape) + 7) / 8 + 1 <= sealmaxbytes, "a seal fits sealmaxbytes from any start bit");

}  // namespace

int sealsize(uint32_t kind) { return sealbitsof(shapeof(kind)); }

int sealbits(const sealfields& f, uint8_t* out, int startbit) {
    if (!sealable(f) || startbit < 0 || startbit > 7) return 0;
    const shape& s = shapeof(f.kind);
    bitsink w{out, uint64_t(startbit)};
    putfixed(w, s);
    payloadbits p;
    makepayload(f, p);
    const int i = balancecount(p);
    for (int k = s.countbits - 1; k >= 0; --k) {
        const uint32_t b = uint32_t(i) >> k & 1;
        w.put(b ? lengthfurther : lengthsame, lengthcodebits);
        w.put(b ? lengthsame : lengthfurther, lengthcodebits);
    }
    for (int k = 0; k < p.n; ++k) w.put((p.bit[k] ^ (k < i)) ? lengthfurther : lengthsame, lengthcodebits);
    w.put(lengthsame, lengthcodebits);
    // The one entry: the end-of-text value, last of the used values, at move-to-front
    // position nused - 1 (symbol nsyms - 2); then the end of the block.
    uint32_t lengths[maxsymarray], codes[maxsymarray];
    for (int k = 0; k < s.nwalk; ++k) lengths[k] = s.walk[k];
    for (int k = s.nwalk; k < s.nsyms; ++k) lengths[k] = s.top;
    canonicalcodes(lengths, s.nsyms, codes);
    w.put(codes[s.nsyms - 2], int(s.top));
    w.put(codes[s.nsyms - 1], int(s.top));
    const int n = int(w.at) - startbit;
    // The rest of the last byte is zero.
    while (w.at & 7) w.put(0, 1);
    return n;
}

bool sealsigned(const uint8_t* data, uint64_t nbytes, uint64_t bitpos) {
    if (bitpos > nbytes * 8 || nbytes * 8 - bitpos < uint64_t(sealsignaturebits)) return false;
    return bitsat(data, nbytes, bitpos, sealsignaturebits) == sealsignature;
}

uint64_t sealnext(const uint8_t* data, uint64_t nbytes, uint64_t from) {
    const uint64_t nbits = 8 * nbytes;
    if (nbits < uint64_t(sealsignaturebits)) return nbits;
    const uint64_t last = nbits - uint64_t(sealsignaturebits);  // the last bit a signature may start at
    constexpr uint64_t mask = (uint64_t(1) << sealsignaturebits) - 1;
    for (uint64_t b = from / 8; 8 * b <= last; ++b) {
        // Bits 8b to 8b + 63 (zeros past the end): a signature at 8b + k is bits 64 - 40 - k on.
        const uint64_t w = loadbe64(data, nbytes, b);
        for (int k = 0; k < 8; ++k) {
            const uint64_t q = 8 * b + uint64_t(k);
            if (q < from || q > last) continue;
            if (((w >> (64 - sealsignaturebits - k)) & mask) == sealsignature) return q;
        }
    }
    return nbits;
}

sealstatus sealparse(const uint8_t* data, uint64_t nbytes, uint64_t bitpos, sealfields* f, int* nbits) {
    if (!sealsigned(data, nbytes, bitpos)) return sealnone;
    const uint64_t have = nbytes * 8 - bitpos;
    // The layout from the bits up to the flat stretch.
    uint8_t ref[sealmaxbytes] = {};
    const shape* s = nullptr;
    int fixed = 0;
    uint32_t kind = sealplain;
    for (uint32_t k : {sealplain, sealsummed}) {
        bitsink w{ref, 0};
        putfixed(w, shapeof(k));
        fixed = int(w.at);
        if (uint64_t(sealsize(k)) <= have && samebits(data, nbytes, bitpos, ref, sizeof ref, 0, uint64_t(fixed))) {
            s = &shapeof(k), kind = k;
            break;
        }
    }
    if (!s) return sealbroken;
    // The stretch: each code "same" (0) or "further" (1).
    uint64_t at = bitpos + uint64_t(fixed);
    auto next = [&](uint32_t& b) {
        const uint32_t c = uint32_t(bitsat(data, nbytes, at, lengthcodebits));
        at += lengthcodebits;
        b = c == lengthfurther;
        return c == lengthfurther || c == lengthsame;
    };
    int i = 0;
    for (int k = 0; k < s->countbits; ++k) {
        uint32_t hi, lo;
        if (!next(hi) || !next(lo) || hi == lo) return sealbroken;
        i = 2 * i + int(hi);
    }
    if (i > s->payload) return sealbroken;
    payloadbits p;
    p.n = s->payload;
    for (int k = 0; k < p.n; ++k) {
        uint32_t b;
        if (!next(b)) return sealbroken;
        p.bit[k] = uint8_t(b ^ (k < i));
    }
    // The fields, and the check over them.
    int pos = 0;
    auto field = [&](int width) {
        uint64_t v = 0;
        for (int k = 0; k < width; ++k) v = v << 1 | p.bit[pos++];
        return v;
    };
    sealfields g;
    g.version = uint32_t(field(versionbits));
    if (kind != sealplain) {
        const uint64_t last = field(lastbits);
        if (last > 1) return sealbroken;
        kind = last ? seallast : sealsummed;
    }
    g.kind = kind;
    g.length = uint32_t(field(32));
    g.hash = field(64);
    if (kind != sealplain) {
        g.index = uint32_t(field(32));
        g.end = field(64);
        g.chain = field(64);
    }
    if (field(checkbits) != payloadcheck(p, s->payload - checkbits)) return sealbroken;
    // Bit for bit as its fields are sealed.
    uint8_t again[sealmaxbytes + 1] = {};
    const int n = sealbits(g, again, 0);
    if (n == 0 || !samebits(data, nbytes, bitpos, again, sizeof again, 0, uint64_t(sealsize(kind)))) return sealbroken;
    *nbits = sealsize(kind);
    if (g.version != sealversion) return sealnewer;
    *f = g;
    return sealgood;
}

}  // namespace vuskformat
