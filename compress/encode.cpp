// Table selection and the writing of one block: prologue, selectors and symbols.
#include <algorithm>
#include <cstring>

#include "canon.h"
#include "compress.h"

namespace vusk {

namespace {

// Rough selector costs, in eighths of a bit, that the selection search weighs against
// the groups' own bits.
constexpr uint32_t switchcost = 40, keepcost = 4;

// One way of coding a block: table count, group size and the tables' lengths.
struct coding {
    int ntables, gcode, rounds;
    uint8_t len[fmt::maxtables][fmt::maxsymarray];
    uint64_t prologue, selbits, symbits;
    uint64_t total() const { return prologue + selbits + symbits; }
};

struct blockctx {
    const uint16_t* syms;
    uint32_t m;       // symbols, end of block included
    int S;            // alphabet size
    uint32_t usagebits;
    uint32_t freqall[fmt::maxsymarray];
    uint8_t* sel;     // table per group of the coding being tried
    uint8_t* bestsel; // and of the best one so far
    uint16_t* gcost;  // cost of each group under each table
    uint8_t* selsyms; // selector symbols
    uint8_t* back;    // path choices of the selection search
    uint64_t* rank;   // groups ordered by bits per symbol
    uint16_t* gcost2; // costs of longer groups, summed from gcost
};

inline void digits(uint32_t r, uint8_t*& out) {
    while (r > 0) {
        if (r & 1) {
            *out++ = 0;
            r = (r - 1) >> 1;
        } else {
            *out++ = 1;
            r = (r - 2) >> 1;
        }
    }
}

inline int digitcount(uint32_t r) {
    int k = 0;
    while (r > 0) {
        r = (r & 1) ? (r - 1) >> 1 : (r - 2) >> 1;
        ++k;
    }
    return k;
}

uint32_t usagebits(const bool* used) {
    uint32_t bits = 0;
    for (int pos = 0; pos < fmt::nvalues;) {
        int end = pos;
        while (end < fmt::nvalues && used[end] == used[pos]) ++end;
        bits += 2 * uint32_t(digitcount(uint32_t(end - pos)));
        pos = end;
    }
    return bits;
}

// Alternating runs of absent and present values; each digit one 2-bit code: kind, digit - 1.
void putusage(bitwriter* w, const bool* used) {
    for (int pos = 0; pos < fmt::nvalues;) {
        int end = pos;
        while (end < fmt::nvalues && used[end] == used[pos]) ++end;
        uint32_t r = uint32_t(end - pos);
        const uint32_t kind = used[pos] ? 2 : 0;
        while (r > 0) {
            if (r & 1) {
                bitput(w, kind, 2);
                r = (r - 1) >> 1;
            } else {
                bitput(w, kind | 1, 2);
                r = (r - 2) >> 1;
            }
        }
        pos = end;
    }
}

// Selector symbols for the groups' tables: a switch is the table's move-to-front
// position + 1 and covers one group; the rest of a run are "keep" digits.
uint32_t makeselsyms(const uint8_t* sel, uint32_t ng, int ntables, uint8_t* out) {
    uint8_t mtf[fmt::maxtables];
    for (int i = 0; i < ntables; ++i) mtf[i] = uint8_t(i);
    uint8_t* start = out;
    for (uint32_t g = 0; g < ng;) {
        uint32_t e = g;
        while (e < ng && sel[e] == sel[g]) ++e;
        uint32_t r = e - g;
        if (sel[g] != mtf[0]) {
            int pos = 1;
            while (mtf[pos] != sel[g]) ++pos;
            for (int i = pos; i > 0; --i) mtf[i] = mtf[i - 1];
            mtf[0] = sel[g];
            *out++ = uint8_t(pos + 1);
            --r;
        }
        digits(r, out);
        g = e;
    }
    return uint32_t(out - start);
}

void packcosts(const coding* c, int S, uint64_t pk[2][fmt::maxsymarray]) {
    for (int s = 0; s < S; ++s) {
        uint64_t a = 0, b = 0;
        for (int t = 0; t < 4 && t < c->ntables; ++t) a |= uint64_t(c->len[t][s]) << (16 * t);
        for (int t = 4; t < c->ntables; ++t) b |= uint64_t(c->len[t][s]) << (16 * (t - 4));
        pk[0][s] = a;
        pk[1][s] = b;
    }
}

inline uint32_t groups(uint32_t m, uint32_t G) { return (m + G - 1) / G; }

// Bits of every group of G symbols under every table, into out; returns the group count.
// Four 16-bit sums share one word: a group of 200 symbols of 24 bits stays below 2^16.
uint32_t groupcosts(const blockctx* b, const coding* c, uint32_t G, uint16_t* out) {
    static uint64_t pk[2][fmt::maxsymarray];
    packcosts(c, b->S, pk);
    const uint32_t ng = groups(b->m, G);
    const bool wide = c->ntables > 4;
    for (uint32_t g = 0; g < ng; ++g) {
        const uint32_t lo = g * G, hi = lo + G < b->m ? lo + G : b->m;
        uint64_t a = 0, z = 0;
        if (wide) {
            for (uint32_t i = lo; i < hi; ++i) {
                a += pk[0][b->syms[i]];
                z += pk[1][b->syms[i]];
            }
        } else {
            for (uint32_t i = lo; i < hi; ++i) a += pk[0][b->syms[i]];
        }
        uint16_t* gc = out + size_t(g) * fmt::maxtables;
        for (int t = 0; t < 4; ++t) gc[t] = uint16_t(a >> (16 * t));
        for (int t = 0; t < 4; ++t) gc[4 + t] = uint16_t(z >> (16 * t));
    }
    return ng;
}

// Costs of groups twice as long, from those of ng groups.
uint32_t pairsum(const uint16_t* in, uint32_t ng, uint16_t* out) {
    const uint32_t nh = (ng + 1) / 2;
    for (uint32_t h = 0; h < nh; ++h) {
        const uint16_t* a = in + size_t(2 * h) * fmt::maxtables;
        uint16_t* o = out + size_t(h) * fmt::maxtables;
        if (2 * h + 1 < ng) {
            for (int t = 0; t < fmt::maxtables; ++t) o[t] = uint16_t(a[t] + a[fmt::maxtables + t]);
        } else {
            for (int t = 0; t < fmt::maxtables; ++t) o[t] = a[t];
        }
    }
    return nh;
}

// Exact bits of the prologue, the selectors and the symbols for the selection in b->sel.
void countbits(blockctx* b, coding* c, const uint16_t* gcost, uint32_t ng) {
    uint64_t sym = 0;
    for (uint32_t g = 0; g < ng; ++g) sym += gcost[size_t(g) * fmt::maxtables + b->sel[g]];
    c->symbits = sym;
    const uint32_t ns = makeselsyms(b->sel, ng, c->ntables, b->selsyms);
    uint32_t freq[fmt::maxtables + 1] = {};
    for (uint32_t i = 0; i < ns; ++i) freq[b->selsyms[i]]++;
    uint8_t len[fmt::maxtables + 1];
    uint32_t code[fmt::maxtables + 1];
    buildselcode(freq, c->ntables + 1, len, code);
    uint64_t bits = 6 * uint64_t(c->ntables + 1);
    for (int s = 0; s <= c->ntables; ++s) bits += uint64_t(freq[s]) * len[s];
    c->selbits = bits;
    uint64_t pro = 8 + b->usagebits;
    for (int t = 0; t < c->ntables; ++t) pro += lengthsbits(c->len[t], b->S);
    c->prologue = pro;
}

// The cheapest table per group when a switch costs switchcost and a kept table keepcost
// besides the group's own bits: a shortest path over groups and tables. Returns the
// path's cost in eighths of a bit.
uint64_t choosesel(blockctx* b, const uint16_t* gcost, int ntables, uint32_t ng) {
    uint64_t dp[fmt::maxtables] = {};
    for (int t = 0; t < ntables; ++t) dp[t] = 8u * gcost[t] + (t == 0 ? keepcost : switchcost);
    for (uint32_t g = 1; g < ng; ++g) {
        int bu = 0;
        for (int t = 1; t < ntables; ++t)
            if (dp[t] < dp[bu]) bu = t;
        const uint64_t viaswitch = dp[bu] + switchcost;
        const uint16_t* gc = gcost + size_t(g) * fmt::maxtables;
        uint8_t* bk = b->back + size_t(g) * fmt::maxtables;
        for (int t = 0; t < ntables; ++t) {
            const uint64_t stay = dp[t] + keepcost;
            if (stay <= viaswitch) {
                bk[t] = uint8_t(t);
                dp[t] = stay + 8u * gc[t];
            } else {
                bk[t] = uint8_t(bu);
                dp[t] = viaswitch + 8u * gc[t];
            }
        }
    }
    int t = 0;
    for (int u = 1; u < ntables; ++u)
        if (dp[u] < dp[t]) t = u;
    const uint64_t total = dp[t];
    for (uint32_t g = ng; g-- > 0;) {
        b->sel[g] = uint8_t(t);
        if (g > 0) t = b->back[size_t(g) * fmt::maxtables + t];
    }
    return total;
}

// Each table's lengths from the symbols of the groups that chose it.
// Lengths for one table's counts. Thorough: the limit that costs fewest bits with the
// lengths' own description, which a lower limit makes cheaper for rare symbols.
void tablelengths(const uint32_t* freq, int S, bool thorough, uint8_t* len) {
    buildlengths(freq, S, maxlen, true, len);
    if (!thorough) return;
    auto cost = [&](const uint8_t* l) {
        uint64_t bits = lengthsbits(l, S);
        for (int s = 0; s < S; ++s) bits += uint64_t(freq[s]) * l[s];
        return bits;
    };
    uint64_t best = cost(len);
    for (int limit = maxlen - 1; limit >= 11 && (1 << limit) >= S; --limit) {
        uint8_t l[fmt::maxsymarray];
        buildlengths(freq, S, limit, true, l);
        const uint64_t c = cost(l);
        if (c > best) break;
        best = c;
        std::memcpy(len, l, size_t(S));
    }
}

void rebuild(blockctx* b, coding* c, uint32_t G, bool thorough = false) {
    static uint32_t freq[fmt::maxtables][fmt::maxsymarray];
    std::memset(freq, 0, sizeof freq);
    const uint32_t ng = groups(b->m, G);
    for (uint32_t g = 0; g < ng; ++g) {
        const uint32_t lo = g * G, hi = lo + G < b->m ? lo + G : b->m;
        uint32_t* f = freq[b->sel[g]];
        for (uint32_t i = lo; i < hi; ++i) f[b->syms[i]]++;
    }
    for (int t = 0; t < c->ntables; ++t) tablelengths(freq[t], b->S, thorough, c->len[t]);
}

// First tables: the groups ranked by their bits per symbol under a single table for the
// whole block, cut into ntables bins of equal count.
void initbins(blockctx* b, coding* c, uint32_t G) {
    uint8_t one[fmt::maxsymarray];
    buildlengths(b->freqall, b->S, maxlen, true, one);
    const uint32_t ng = groups(b->m, G);
    for (uint32_t g = 0; g < ng; ++g) {
        const uint32_t lo = g * G, hi = lo + G < b->m ? lo + G : b->m;
        uint32_t cost = 0;
        for (uint32_t i = lo; i < hi; ++i) cost += one[b->syms[i]];
        b->rank[g] = (uint64_t(cost) * 65536 / (hi - lo)) << 32 | g;
    }
    std::sort(b->rank, b->rank + ng);
    for (uint32_t k = 0; k < ng; ++k) b->sel[uint32_t(b->rank[k])] = uint8_t(uint64_t(k) * uint64_t(c->ntables) / ng);
    rebuild(b, c, G);
}

// The classic refinement: assign each group to its cheapest table (selector costs
// included), then rebuild the tables from their groups, until nothing improves.
void refine(blockctx* b, coding* c, uint32_t G, int rounds) {
    uint64_t last = ~uint64_t(0);
    for (int r = 0; r < rounds; ++r) {
        const uint32_t ng = groupcosts(b, c, G, b->gcost);
        const uint64_t cost = choosesel(b, b->gcost, c->ntables, ng);
        if (cost >= last) break;
        last = cost;
        rebuild(b, c, G);
        c->rounds++;
    }
}

// The last assignment, the tables made thoroughly from it, the selection for them and
// the exact bits.
void finish(blockctx* b, coding* c, uint32_t G) {
    uint32_t ng = groupcosts(b, c, G, b->gcost);
    choosesel(b, b->gcost, c->ntables, ng);
    rebuild(b, c, G, true);
    ng = groupcosts(b, c, G, b->gcost);
    choosesel(b, b->gcost, c->ntables, ng);
    countbits(b, c, b->gcost, ng);
}

void singletable(blockctx* b, coding* c) {
    c->ntables = 1;
    c->gcode = 0;
    c->rounds = 0;
    tablelengths(b->freqall, b->S, true, c->len[0]);
    uint64_t sym = 0;
    for (int s = 0; s < b->S; ++s) sym += uint64_t(b->freqall[s]) * c->len[0][s];
    c->symbits = sym;
    c->selbits = 0;
    c->prologue = 8 + b->usagebits + lengthsbits(c->len[0], b->S);
}

// The coding that the m switch fixes: first sweep, then up to rounds more.
void fixedcoding(blockctx* b, coding* c, int ntables, int gcode, int rounds) {
    if (ntables == 1) {
        singletable(b, c);
        return;
    }
    const uint32_t G = uint32_t(fmt::groupbase) << gcode;
    c->ntables = ntables;
    c->gcode = gcode;
    c->rounds = 0;
    initbins(b, c, G);
    refine(b, c, G, rounds);
    finish(b, c, G);
}

void putblock(blockctx* b, const coding* c, const uint8_t* sel, const bool* used, bitwriter* w) {
    const int S = b->S, nt = c->ntables;
    bitput(w, fmt::headerbyte(nt, c->gcode), 8);
    putusage(w, used);
    const uint32_t G = uint32_t(fmt::groupbase) << c->gcode;
    const uint32_t ng = (b->m + G - 1) / G;
    uint8_t sellen[fmt::maxtables + 1];
    uint32_t selcode[fmt::maxtables + 1];
    if (nt > 1) {
        const uint32_t ns = makeselsyms(sel, ng, nt, b->selsyms);
        uint32_t freq[fmt::maxtables + 1] = {};
        for (uint32_t i = 0; i < ns; ++i) freq[b->selsyms[i]]++;
        buildselcode(freq, nt + 1, sellen, selcode);
        for (int s = 0; s <= nt; ++s) bitput(w, fmt::selectordesc(sellen[s], selcode[s]), 6);
    }
    static uint32_t codes[fmt::maxtables][fmt::maxsymarray];
    for (int t = 0; t < nt; ++t) {
        putlengths(w, c->len[t], S);
        uint32_t l32[fmt::maxsymarray];
        for (int s = 0; s < S; ++s) l32[s] = c->len[t][s];
        fmt::canonicalcodes(l32, S, codes[t]);
    }
    // Follow the restorer's group count so that every selector lands where it is read.
    uint8_t mtf[fmt::maxtables];
    for (int i = 0; i < nt; ++i) mtf[i] = uint8_t(i);
    int cur = 0;
    uint64_t left = nt > 1 ? 1 : 0;
    int k = 0;
    uint32_t si = 0;
    for (uint32_t i = 0; i < b->m; ++i) {
        if (nt > 1 && --left == 0) {
            const int s = b->selsyms[si++];
            bitput(w, selcode[s], sellen[s]);
            if (s <= 1) {
                left = uint64_t(G) * uint64_t(s + 1) << k;
                ++k;
            } else {
                const uint8_t x = mtf[s - 1];
                for (int j = s - 1; j > 0; --j) mtf[j] = mtf[j - 1];
                mtf[0] = x;
                cur = x;
                left = G;
                k = 0;
            }
        }
        const uint16_t v = b->syms[i];
        bitput(w, codes[cur][v], c->len[cur][v]);
    }
}

} // namespace

uint64_t worksize(uint32_t nsyms) {
    const uint64_t ng = nsyms / fmt::groupbase + 2;
    return ng * (4 * fmt::maxtables + 3 + fmt::maxtables + 8) + 64;
}

namespace {

// The per-block choice: refine tables with groups of 50, then try every group size with
// those tables and refine at the best one.
void autocoding(blockctx* b, coding* best, coding* cand) {
    auto keep = [&]() {
        if (cand->total() < best->total()) {
            *best = *cand;
            std::swap(b->sel, b->bestsel);
        }
    };
    singletable(b, best);
    const uint32_t m = b->m;
    int nt = m < 600 ? 2 : m < 1200 ? 3 : m < 2400 ? 4 : m < 4800 ? 5 : m < 9600 ? 6 : 8;
    if (m < 100) return;
    cand->ntables = nt;
    cand->gcode = 1;
    cand->rounds = 0;
    initbins(b, cand, 50);
    refine(b, cand, 50, 2);
    // every group size from the costs of groups of 25
    uint32_t ng = groupcosts(b, cand, 25, b->gcost);
    int bestg = -1;
    uint64_t bestbits = 0;
    for (int g = 0; g < 4; ++g) {
        const uint16_t* gc = (g & 1) ? b->gcost2 : b->gcost;
        if (g > 0) ng = pairsum((g & 1) ? b->gcost : b->gcost2, ng, (g & 1) ? b->gcost2 : b->gcost);
        choosesel(b, gc, nt, ng);
        cand->gcode = g;
        countbits(b, cand, gc, ng);
        if (bestg < 0 || cand->total() < bestbits) {
            bestg = g;
            bestbits = cand->total();
        }
    }
    const uint32_t G = uint32_t(fmt::groupbase) << bestg;
    cand->gcode = bestg;
    refine(b, cand, G, 1);
    finish(b, cand, G);
    keep();
}

} // namespace

void encodeblock(const uint16_t* syms, uint32_t nsyms, int nsym, const bool* used,
                 int mode, void* work, bitwriter* w, blockstats* st) {
    static blockctx b;
    static coding cand, best;
    const uint64_t ng = nsyms / fmt::groupbase + 2;
    uint8_t* p = static_cast<uint8_t*>(work);
    b.rank = reinterpret_cast<uint64_t*>(p);
    p += ng * 8;
    b.gcost = reinterpret_cast<uint16_t*>(p);
    p += ng * 2 * fmt::maxtables;
    b.gcost2 = reinterpret_cast<uint16_t*>(p);
    p += ng * 2 * fmt::maxtables;
    b.back = p;
    p += ng * fmt::maxtables;
    b.sel = p;
    p += ng;
    b.bestsel = p;
    p += ng;
    b.selsyms = p;
    b.syms = syms;
    b.m = nsyms;
    b.S = nsym;
    b.usagebits = usagebits(used);
    std::memset(b.freqall, 0, sizeof b.freqall);
    for (uint32_t i = 0; i < nsyms; ++i) b.freqall[syms[i]]++;

    if (mode >= 0) {
        fixedcoding(&b, &best, mode / 100 + 1, (mode / 10) % 10, mode % 10);
        std::swap(b.sel, b.bestsel);
    } else {
        autocoding(&b, &best, &cand);
    }
    putblock(&b, &best, b.bestsel, used, w);
    st->ntables = best.ntables;
    st->groupsize = fmt::groupbase << best.gcode;
    st->rounds = best.rounds;
    st->prologuebits = best.prologue;
    st->selectorbits = best.selbits;
    st->symbolbits = best.symbits;
}

} // namespace vusk
