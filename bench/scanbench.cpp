// The block search (nextstartbefore) beside the search it replaced, over whole compressed
// files in pieces as the restore on threads takes them: MB/s of each, best of a few
// runs, and a check that both give the same positions.
//
//   scanbench [-r runs] file.vusk ...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bigendian.h"
#include "canon.h"
#include "format.h"
#include "scan.h"

// The search as it stood before the word-wide one: a stretch of header positions at a
// time, the usage walks of each class of them at once, then the whole check per
// position.
namespace oldsearch {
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

// The search takes a stretch of header positions at a time. For each it first finds the
// header bytes (top three bits ones), then whether the usage table after one may end
// exactly at the last value with a present code, for all of them at once, and only
// for those that may does it read the whole prologue as prologuefits does.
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
// A walk covers a value at least per code: it ends within nvalues codes of its start.
constexpr uint32_t walkcodesmost = stretchbits / 2 + uint32_t(vuskformat::nvalues) + 2;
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
    uint32_t cum[walkcodesmost + 5];  // cum[i]: sum over codes 0..i-1
    // present[s]: 1 where a present code's sum is s. Zero between stretches.
    uint8_t present[summost + pastend];
};

// The sums of the walks' codes from bit at on, for n header positions of one parity;
// the sum after the last code.
uint32_t walkcodes(usagewalks& u, const uint8_t* data, uint64_t nbytes, uint64_t at, uint64_t n) {
    const uint32_t ncodes = uint32_t(n) + uint32_t(vuskformat::nvalues) + 1;
    uint32_t sum = 0, state = walkstart;
    u.cum[0] = 0;
    uint32_t* cum = u.cum + 1;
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
            sum = s4;
            state = uint32_t(e >> 40);
        }
    }
    return sum;
}

// The run of code i (of the codes from bit at): its digit index j (codes before it in
// its run, the first code a run's start) and the codes after it in the run, each
// counted up to longrun.
inline void runaround(const uint8_t* data, uint64_t nbytes, uint64_t at, uint32_t i, uint32_t* j, uint32_t* after) {
    const uint32_t lo = i >= longrun ? i - longrun : 0, m = i - lo;
    const uint64_t w = bitsat(data, nbytes, at + 2 * uint64_t(lo));
    constexpr uint64_t kinds = 0xAAAAAAAAAAAAAAAAu;
    // At each code's kind bit: one where the code after it has the same kind.
    const uint64_t same = ~(w ^ (w << 2)) & kinds;
    // Bit 0 (no code's kind bit) stops the count where every code to the word's end is
    // of the run.
    *after = uint32_t(__builtin_clzll((~(same << (2 * m)) & kinds) | 1)) / 2;
    *j = m == 0 ? 0 : uint32_t(__builtin_ctzll(~(same >> (64 - 2 * m)) & kinds)) / 2;
}

// Whether the walk from code i of u (the codes from bit at) may end exactly at the last
// value on a present code (true also where it is not worked out here).
inline bool usagemayend(const usagewalks& u, const uint8_t* data, uint64_t nbytes, uint64_t at, uint32_t i) {
    uint32_t j = 0, after = 0;
    runaround(data, nbytes, at, i, &j, &after);
    if (j + after >= longrun) return true;  // a long run: no exact sums in it
    const uint32_t e = i + after;
    const uint32_t v0 = (u.cum[e + 1] - u.cum[i]) >> j;
    if (v0 >= uint32_t(vuskformat::nvalues)) return true;  // may end within its own run
    return u.present[u.cum[e + 1] + uint32_t(vuskformat::nvalues) - v0] != 0;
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

bool startfits(const uint8_t* data, uint64_t nbytes, uint64_t p) {
    cursor c{data, nbytes, p, 0, 0};
    const uint32_t header = peekbits(c, vuskformat::headerbits);
    if ((header & vuskformat::headerbase) != vuskformat::headerbase) return false;
    dropbits(c, vuskformat::headerbits);
    return prologuefits(c, vuskformat::headerntables(header));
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
        // Positions whose usage table may end right: per class of code alignment, the
        // walks of all at once, and then the whole check in order.
        uint64_t maybe[stretchbits / 64];
        memcpy(maybe, heads, sizeof maybe);
        for (uint32_t c = 0; u && c < 2; ++c) {
            const uint64_t at = w0 + vuskformat::headerbits + c;
            const uint32_t sum = walkcodes(*u, data, nbytes, at, (w1 - w0 + 1) / 2);
            for (uint64_t k = 0; k < stretchbits / 64; ++k)
                for (uint64_t m = heads[k] & classmask(c); m;) {
                    const uint32_t i = firstof(m);
                    if (!usagemayend(*u, data, nbytes, at, uint32_t(32 * k + i / 2))) maybe[k] &= ~(uint64_t(1) << (63 - i));
                }
            memset(u->present, 0, sum + 1);
        }
        for (uint64_t k = 0; k < stretchbits / 64; ++k)
            for (uint64_t m = maybe[k]; m;) {
                const uint64_t p = w0 + 64 * k + firstof(m);
                if (startfits(data, nbytes, p)) {
                    free(u);
                    return p;
                }
            }
    }
    free(u);
    return to;
}

}  // namespace
}  // namespace oldsearch

namespace {

using searchfn = uint64_t (*)(const uint8_t*, uint64_t, uint64_t, uint64_t);

// Bits searched per call, as the restore on threads asks for them.
constexpr uint64_t piecebits = 8 * (16 << 10);

// Every position the search finds from the first bit to the last, a piece at a time.
std::vector<uint64_t> searchall(searchfn f, const std::vector<uint8_t>& b) {
    std::vector<uint64_t> found;
    const uint64_t nbits = 8 * b.size();
    for (uint64_t p = 0; p < nbits;) {
        const uint64_t to = nbits - p > piecebits ? p + piecebits : nbits;
        const uint64_t q = f(b.data(), b.size(), p, to);
        if (q >= to) {
            p = to;
        } else {
            found.push_back(q);
            p = q + 1;
        }
    }
    return found;
}

// The best time of runs searches of the whole file, in seconds; found the positions.
double besttime(searchfn f, const std::vector<uint8_t>& b, int runs, std::vector<uint64_t>& found) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        found = searchall(f, b);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

bool readfile(const char* path, std::vector<uint8_t>& b) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    b.clear();
    uint8_t buf[1 << 16];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, first = 1;
    if (argc > 2 && strcmp(argv[1], "-r") == 0) runs = atoi(argv[2]), first = 3;
    if (first >= argc || runs < 1) {
        fprintf(stderr, "usage: scanbench [-r runs] file.vusk ...\n");
        return 2;
    }
    printf("%-28s %10s %9s %9s %9s %7s\n", "file", "bytes", "found", "old MB/s", "new MB/s", "new/old");
    int status = 0;
    for (int i = first; i < argc; ++i) {
        std::vector<uint8_t> b;
        if (!readfile(argv[i], b)) {
            fprintf(stderr, "scanbench: cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<uint64_t> oldfound, newfound;
        // In turn, so that a change of load falls on both alike.
        double told = 1e30, tnew = 1e30;
        for (int r = 0; r < runs; ++r) {
            const double a = besttime(oldsearch::nextstartbefore, b, 1, oldfound);
            const double c = besttime(lorv::nextstartbefore, b, 1, newfound);
            told = a < told ? a : told;
            tnew = c < tnew ? c : tnew;
        }
        const char* name = strrchr(argv[i], '/') ? strrchr(argv[i], '/') + 1 : argv[i];
        const double mb = double(b.size()) / 1e6;
        printf("%-28s %10zu %9zu %9.1f %9.1f %7.2f%s\n", name, b.size(), newfound.size(), mb / told, mb / tnew,
               told / tnew, oldfound == newfound ? "" : "  DIFFERENT POSITIONS");
        if (oldfound != newfound) status = 1;
    }
    return status;
}
