// The choice of one block's coding: the bits of groups under tables, the search over
// table counts, group sizes and selections, and the layout of the work area. The block
// is written by blockwrite.cpp.
#include <algorithm>
#include <cstring>

#include "coding.h"

namespace vusk {

namespace {

// Four 16-bit sums share one word: a group of 200 symbols of 24 bits stays below 2^16.
static_assert(uint32_t(vuskformat::groupsize(vuskformat::ngroupcodes - 1)) * vuskformat::maxcodelen < (1u << 16));
static_assert(vuskformat::maxtables <= 8, "the tables' sums fit two words");

void packcosts(const coding* c, int S, uint64_t pk[2][vuskformat::maxsymarray]) {
    for (int s = 0; s < S; ++s) {
        uint64_t a = 0, b = 0;
        for (int t = 0; t < 4 && t < c->ntables; ++t) a |= uint64_t(c->len[t][s]) << (16 * t);
        for (int t = 4; t < c->ntables; ++t) b |= uint64_t(c->len[t][s]) << (16 * (t - 4));
        pk[0][s] = a;
        pk[1][s] = b;
    }
}

// Bits of every group of G symbols under every table, into out; returns the group count.
uint32_t groupcosts(blockctx* b, const coding* c, uint32_t G, uint16_t* out) {
    packcosts(c, b->S, b->pk);
    const uint64_t* const pk0 = b->pk[0];
    const uint64_t* const pk1 = b->pk[1];
    const uint32_t ng = vuskformat::groupcount(b->m, G);
    const bool wide = c->ntables > 4;
    for (uint32_t g = 0; g < ng; ++g) {
        const groupspan span = groupat(b->m, G, g);
        uint64_t a = 0, z = 0;
        if (wide) {
            for (uint32_t i = span.lo; i < span.hi; ++i) {
                a += pk0[b->syms[i]];
                z += pk1[b->syms[i]];
            }
        } else {
            for (uint32_t i = span.lo; i < span.hi; ++i) a += pk0[b->syms[i]];
        }
        uint16_t* gc = out + size_t(g) * vuskformat::maxtables;
        for (int t = 0; t < 4; ++t) gc[t] = uint16_t(a >> (16 * t));
        for (int t = 0; t < 4; ++t) gc[4 + t] = uint16_t(z >> (16 * t));
    }
    return ng;
}

// Costs of groups twice as long, from those of ng groups.
uint32_t pairsum(const uint16_t* in, uint32_t ng, uint16_t* out) {
    const uint32_t nh = (ng + 1) / 2;
    for (uint32_t h = 0; h < nh; ++h) {
        const uint16_t* a = in + size_t(2 * h) * vuskformat::maxtables;
        uint16_t* o = out + size_t(h) * vuskformat::maxtables;
        if (2 * h + 1 < ng) {
            for (int t = 0; t < vuskformat::maxtables; ++t) o[t] = uint16_t(a[t] + a[vuskformat::maxtables + t]);
        } else {
            for (int t = 0; t < vuskformat::maxtables; ++t) o[t] = a[t];
        }
    }
    return nh;
}

// Exact bits of the prologue, the selectors and the symbols for c's selection.
void countbits(blockctx* b, coding* c, const uint16_t* gcost, uint32_t ng) {
    uint64_t sym = 0;
    for (uint32_t g = 0; g < ng; ++g) sym += gcost[size_t(g) * vuskformat::maxtables + c->sel[g]];
    c->symbits = sym;
    uint32_t freq[vuskformat::maxtables + 1];
    uint8_t len[vuskformat::maxtables + 1];
    uint32_t code[vuskformat::maxtables + 1];
    makeselectors(b, c, ng, freq, len, code);
    uint64_t bits = uint64_t(vuskformat::selectordescbits) * uint64_t(c->ntables + 1);
    for (int s = 0; s <= c->ntables; ++s) bits += uint64_t(freq[s]) * len[s];
    c->selbits = bits;
    uint64_t pro = vuskformat::headerbits + b->usagebits;
    for (int t = 0; t < c->ntables; ++t) pro += lengthsbits(c->len[t], b->S);
    c->prologue = pro;
}

// The cheapest table per group when a switch costs switchcost and a kept table keepcost
// besides the group's own bits: a shortest path over groups and tables, into c->sel.
// Returns the path's cost in eighths of a bit.
uint64_t choosesel(blockctx* b, coding* c, const uint16_t* gcost, uint32_t ng) {
    const int ntables = c->ntables;
    uint64_t dp[vuskformat::maxtables] = {};
    for (int t = 0; t < ntables; ++t) dp[t] = 8u * gcost[t] + (t == 0 ? keepcost : switchcost);
    for (uint32_t g = 1; g < ng; ++g) {
        int bu = 0;
        for (int t = 1; t < ntables; ++t)
            if (dp[t] < dp[bu]) bu = t;
        const uint64_t viaswitch = dp[bu] + switchcost;
        const uint16_t* gc = gcost + size_t(g) * vuskformat::maxtables;
        uint8_t* bk = b->back + size_t(g) * vuskformat::maxtables;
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
        c->sel[g] = uint8_t(t);
        if (g > 0) t = b->back[size_t(g) * vuskformat::maxtables + t];
    }
    return total;
}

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
        uint8_t l[vuskformat::maxsymarray];
        buildlengths(freq, S, limit, true, l);
        const uint64_t c = cost(l);
        if (c > best) break;
        best = c;
        std::memcpy(len, l, size_t(S));
    }
    // Lengths cut to a limit can cost more than the flat code; the compression bound
    // rests on never paying more than it.
    uint8_t flat[vuskformat::maxsymarray];
    flatlengths(freq, S, flat);
    if (cost(flat) < best) std::memcpy(len, flat, size_t(S));
}

// Each table's lengths from the symbols of the groups that chose it.
void rebuild(blockctx* b, coding* c, uint32_t G, bool thorough = false) {
    std::memset(b->freq, 0, sizeof b->freq);
    const uint32_t ng = vuskformat::groupcount(b->m, G);
    for (uint32_t g = 0; g < ng; ++g) {
        const groupspan span = groupat(b->m, G, g);
        uint32_t* f = b->freq[c->sel[g]];
        for (uint32_t i = span.lo; i < span.hi; ++i) f[b->syms[i]]++;
    }
    for (int t = 0; t < c->ntables; ++t) tablelengths(b->freq[t], b->S, thorough, c->len[t]);
}

// First tables: the groups ranked by their bits per symbol under a single table for the
// whole block, cut into ntables bins of equal count.
void initbins(blockctx* b, coding* c, uint32_t G) {
    uint8_t one[vuskformat::maxsymarray];
    buildlengths(b->freqall, b->S, maxlen, true, one);
    const uint32_t ng = vuskformat::groupcount(b->m, G);
    for (uint32_t g = 0; g < ng; ++g) {
        const groupspan span = groupat(b->m, G, g);
        uint32_t cost = 0;
        for (uint32_t i = span.lo; i < span.hi; ++i) cost += one[b->syms[i]];
        b->rank[g] = (uint64_t(cost) * 65536 / (span.hi - span.lo)) << 32 | g;
    }
    std::sort(b->rank, b->rank + ng);
    for (uint32_t k = 0; k < ng; ++k) c->sel[uint32_t(b->rank[k])] = uint8_t(uint64_t(k) * uint64_t(c->ntables) / ng);
    rebuild(b, c, G);
}

// The classic refinement: assign each group to its cheapest table (selector costs
// included), then rebuild the tables from their groups, until nothing improves.
void refine(blockctx* b, coding* c, uint32_t G, int rounds) {
    uint64_t last = ~uint64_t(0);
    for (int r = 0; r < rounds; ++r) {
        const uint32_t ng = groupcosts(b, c, G, b->gcost);
        const uint64_t cost = choosesel(b, c, b->gcost, ng);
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
    choosesel(b, c, b->gcost, ng);
    rebuild(b, c, G, true);
    ng = groupcosts(b, c, G, b->gcost);
    choosesel(b, c, b->gcost, ng);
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
    c->prologue = vuskformat::headerbits + b->usagebits + lengthsbits(c->len[0], b->S);
}

// The coding that the m switch fixes: first sweep, then up to rounds more.
void fixedcoding(blockctx* b, coding* c, int ntables, int gcode, int rounds) {
    if (ntables == 1) {
        singletable(b, c);
        return;
    }
    const uint32_t G = uint32_t(vuskformat::groupsize(gcode));
    c->ntables = ntables;
    c->gcode = gcode;
    c->rounds = 0;
    initbins(b, c, G);
    refine(b, c, G, rounds);
    finish(b, c, G);
}

// The per-block choice: refine tables with groups of 50, then try every group size with
// those tables and refine at the best one. Returns the cheaper of that coding and a
// single table.
const coding* autocoding(blockctx* b) {
    coding* const one = &b->tried[0];
    coding* const c = &b->tried[1];
    singletable(b, one);
    const uint32_t m = b->m;
    const int nt = m < 600 ? 2 : m < 1200 ? 3 : m < 2400 ? 4 : m < 4800 ? 5 : m < 9600 ? 6 : 8;
    if (m < 100) return one;
    c->ntables = nt;
    c->gcode = 1;
    c->rounds = 0;
    const uint32_t G1 = uint32_t(vuskformat::groupsize(1));
    initbins(b, c, G1);
    refine(b, c, G1, 2);
    // every group size from the costs of the shortest groups
    uint32_t ng = groupcosts(b, c, uint32_t(vuskformat::groupsize(0)), b->gcost);
    int bestg = -1;
    uint64_t bestbits = 0;
    for (int g = 0; g < vuskformat::ngroupcodes; ++g) {
        const uint16_t* gc = (g & 1) ? b->gcost2 : b->gcost;
        if (g > 0) ng = pairsum((g & 1) ? b->gcost : b->gcost2, ng, (g & 1) ? b->gcost2 : b->gcost);
        choosesel(b, c, gc, ng);
        c->gcode = g;
        countbits(b, c, gc, ng);
        if (bestg < 0 || c->total() < bestbits) {
            bestg = g;
            bestbits = c->total();
        }
    }
    const uint32_t G = uint32_t(vuskformat::groupsize(bestg));
    c->gcode = bestg;
    refine(b, c, G, 1);
    finish(b, c, G);
    return c->total() < one->total() ? c : one;
}

// Reserves count Ts at the next offset aligned for T; the pointer once there is an area.
template <class T> T* take(uint8_t* base, uint64_t* at, uint64_t count) {
    *at = (*at + alignof(T) - 1) / alignof(T) * alignof(T);
    T* const p = base != nullptr ? reinterpret_cast<T*>(base + *at) : nullptr;
    *at += count * sizeof(T);
    return p;
}

// The work area for up to nsyms symbols: the block's context, then per group of the
// shortest size its ranks, costs, path choices, selections and selector symbols. Lays
// it out in work, when given, and returns its size in bytes.
uint64_t laywork(uint32_t nsyms, void* work, blockctx** ctx) {
    const uint64_t ng = nsyms / vuskformat::groupbase + 2;
    uint8_t* const base = static_cast<uint8_t*>(work);
    uint64_t at = 0;
    blockctx* const b = take<blockctx>(base, &at, 1);
    uint64_t* const rank = take<uint64_t>(base, &at, ng);
    uint16_t* const gcost = take<uint16_t>(base, &at, ng * vuskformat::maxtables);
    uint16_t* const gcost2 = take<uint16_t>(base, &at, ng * vuskformat::maxtables);
    uint8_t* const back = take<uint8_t>(base, &at, ng * vuskformat::maxtables);
    uint8_t* const sel0 = take<uint8_t>(base, &at, ng);
    uint8_t* const sel1 = take<uint8_t>(base, &at, ng);
    uint8_t* const selsyms = take<uint8_t>(base, &at, ng);
    if (b != nullptr) {
        b->rank = rank;
        b->gcost = gcost;
        b->gcost2 = gcost2;
        b->back = back;
        b->tried[0].sel = sel0;
        b->tried[1].sel = sel1;
        b->selsyms = selsyms;
        *ctx = b;
    }
    return at;
}

} // namespace

uint64_t worksize(uint32_t nsyms) { return laywork(nsyms, nullptr, nullptr); }

void encodeblock(const uint16_t* syms, uint32_t nsyms, int nsym, const bool* used,
                 int mode, void* work, bitwriter* w, blockstats* st) {
    blockctx* b = nullptr;
    laywork(nsyms, work, &b);
    b->syms = syms;
    b->m = nsyms;
    b->S = nsym;
    b->usagebits = usagebits(used);
    std::memset(b->freqall, 0, sizeof b->freqall);
    for (uint32_t i = 0; i < nsyms; ++i) b->freqall[syms[i]]++;

    const coding* best = &b->tried[0];
    if (mode >= 0) {
        fixedcoding(b, &b->tried[0], mode / 100 + 1, (mode / 10) % 10, mode % 10);
    } else {
        best = autocoding(b);
    }
    putblock(b, best, used, w);
    st->ntables = best->ntables;
    st->groupsize = vuskformat::groupsize(best->gcode);
    st->rounds = best->rounds;
    st->prologuebits = best->prologue;
    st->selectorbits = best->selbits;
    st->symbolbits = best->symbits;
}

} // namespace vusk
