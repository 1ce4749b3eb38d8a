// Table selection and the writing of one block: prologue, selectors and symbols.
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

// Costs of every group under every table, into gcost; returns the number of groups.
uint32_t groupcosts(blockctx* b, const coding* c) {
    static uint64_t pk[2][fmt::maxsymarray];
    packcosts(c, b->S, pk);
    const uint32_t G = uint32_t(fmt::groupbase) << c->gcode;
    const uint32_t ng = (b->m + G - 1) / G;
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
        uint16_t* gc = b->gcost + size_t(g) * fmt::maxtables;
        for (int t = 0; t < 4; ++t) gc[t] = uint16_t(a >> (16 * t));
        for (int t = 0; t < 4; ++t) gc[4 + t] = uint16_t(z >> (16 * t));
    }
    return ng;
}

// Exact bits of the selectors and symbols for the selection in b->sel.
void countbits(blockctx* b, coding* c, uint32_t ng) {
    uint64_t sym = 0;
    for (uint32_t g = 0; g < ng; ++g) sym += b->gcost[size_t(g) * fmt::maxtables + b->sel[g]];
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


// The cheapest table per group when a switch costs sw and a kept table keep (in eighths
// of a bit) besides the group's own bits: a shortest path over groups and tables.
void choosesel(blockctx* b, int ntables, uint32_t ng, uint32_t sw, uint32_t keep) {
    uint32_t dp[fmt::maxtables];
    for (int t = 0; t < ntables; ++t) dp[t] = 8u * b->gcost[t] + (t == 0 ? keep : sw);
    for (uint32_t g = 1; g < ng; ++g) {
        int bu = 0;
        for (int t = 1; t < ntables; ++t)
            if (dp[t] < dp[bu]) bu = t;
        const uint32_t viaswitch = dp[bu] + sw;
        const uint16_t* gc = b->gcost + size_t(g) * fmt::maxtables;
        uint8_t* bk = b->back + size_t(g) * fmt::maxtables;
        for (int t = 0; t < ntables; ++t) {
            const uint32_t stay = dp[t] + keep;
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
    for (uint32_t g = ng; g-- > 0;) {
        b->sel[g] = uint8_t(t);
        if (g > 0) t = b->back[size_t(g) * fmt::maxtables + t];
    }
}

// The classic refinement: start from bands of the symbol frequencies, then assign each
// group to its cheapest table and rebuild the tables from their groups.
void trycoding(blockctx* b, coding* c, int ntables, int gcode, int rounds) {
    const int S = b->S;
    c->ntables = ntables;
    c->gcode = gcode;
    c->rounds = 0;
    if (ntables == 1) {
        buildlengths(b->freqall, S, maxlen, true, c->len[0]);
        uint64_t sym = 0;
        for (int s = 0; s < S; ++s) sym += uint64_t(b->freqall[s]) * c->len[0][s];
        c->symbits = sym;
        c->selbits = 0;
        c->prologue = 8 + b->usagebits + lengthsbits(c->len[0], S);
        return;
    }
    uint32_t remaining = b->m;
    int lo = 0;
    for (int t = 0; t < ntables; ++t) {
        const uint32_t target = remaining / uint32_t(ntables - t);
        int hi = lo - 1;
        uint32_t acc = 0;
        while (acc < target && hi < S - 1) acc += b->freqall[++hi];
        for (int s = 0; s < S; ++s) c->len[t][s] = (s >= lo && s <= hi) ? 0 : 15;
        lo = hi + 1;
        remaining -= acc;
    }
    const uint32_t G = uint32_t(fmt::groupbase) << gcode;
    static uint32_t freq[fmt::maxtables][fmt::maxsymarray];
    uint64_t last = ~uint64_t(0);
    for (int r = 0; r <= rounds; ++r) {
        const uint32_t ng = groupcosts(b, c);
        if (r > 0) {
            choosesel(b, ntables, ng, switchcost, keepcost);
        } else {
            for (uint32_t g = 0; g < ng; ++g) {
                const uint16_t* gc = b->gcost + size_t(g) * fmt::maxtables;
                int bt = 0;
                for (int t = 1; t < ntables; ++t)
                    if (gc[t] < gc[bt]) bt = t;
                b->sel[g] = uint8_t(bt);
            }
        }
        uint64_t sum = 0;
        std::memset(freq, 0, sizeof freq);
        for (uint32_t g = 0; g < ng; ++g) {
            const int bt = b->sel[g];
            sum += b->gcost[size_t(g) * fmt::maxtables + bt];
            const uint32_t lo2 = g * G, hi2 = lo2 + G < b->m ? lo2 + G : b->m;
            uint32_t* f = freq[bt];
            for (uint32_t i = lo2; i < hi2; ++i) f[b->syms[i]]++;
        }
        for (int t = 0; t < ntables; ++t) buildlengths(freq[t], S, maxlen, true, c->len[t]);
        c->rounds = r;
        if (r > 0 && sum >= last) break;
        last = sum;
    }
    const uint32_t ng = groupcosts(b, c);
    choosesel(b, ntables, ng, switchcost, keepcost);
    countbits(b, c, ng);
}

void putblock(blockctx* b, const coding* c, const uint8_t* sel, const bool* used, bitwriter* w) {
    const int S = b->S, nt = c->ntables;
    bitput(w, fmt::headerbyte(nt, c->gcode), 8);
    putusage(w, used);
    const uint32_t G = uint32_t(fmt::groupbase) << c->gcode;
    const uint32_t ng = (b->m + G - 1) / G;
    uint32_t ns = 0;
    uint8_t sellen[fmt::maxtables + 1];
    uint32_t selcode[fmt::maxtables + 1];
    if (nt > 1) {
        ns = makeselsyms(sel, ng, nt, b->selsyms);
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
    (void)ns;
}

} // namespace

uint64_t worksize(uint32_t nsyms) {
    const uint64_t ng = nsyms / fmt::groupbase + 2;
    return ng * (2 + 3 * fmt::maxtables + 2) + 16;
}

void encodeblock(const uint16_t* syms, uint32_t nsyms, int nsym, const bool* used,
                 int mode, void* work, bitwriter* w, blockstats* st) {
    static blockctx b;
    static coding cand, best;
    const uint64_t ng = nsyms / fmt::groupbase + 2;
    uint8_t* p = static_cast<uint8_t*>(work);
    b.gcost = reinterpret_cast<uint16_t*>(p);
    p += ng * 2 * fmt::maxtables;
    b.sel = p;
    p += ng;
    b.bestsel = p;
    p += ng;
    b.selsyms = p;
    p += ng + 8;
    b.back = p;
    b.syms = syms;
    b.m = nsyms;
    b.S = nsym;
    b.usagebits = usagebits(used);
    std::memset(b.freqall, 0, sizeof b.freqall);
    for (uint32_t i = 0; i < nsyms; ++i) b.freqall[syms[i]]++;

    auto keep = [&]() {
        if (best.ntables == 0 || cand.total() < best.total()) {
            best = cand;
            uint8_t* t = b.bestsel;
            b.bestsel = b.sel;
            b.sel = t;
        }
    };
    best.ntables = 0;
    if (mode >= 0) {
        trycoding(&b, &cand, mode / 100 + 1, (mode / 10) % 10, mode % 10);
        keep();
    } else {
        for (int nt = 1; nt <= fmt::maxtables; ++nt) {
            for (int g = 0; g < 4; ++g) {
                trycoding(&b, &cand, nt, g, 4);
                keep();
                if (nt == 1) break;
            }
        }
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
