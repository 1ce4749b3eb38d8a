// The writing of one block in the coding chosen for it: header byte, usage table,
// selector code, the tables' lengths, then selectors and symbols.
#include "canon.h"
#include "coding.h"

namespace vusk {

namespace {

// Alternating runs of absent and present values; each digit one 2-bit code: kind, digit - 1.
void putusage(bitwriter* w, const bool* used) {
    for (int pos = 0; pos < vuskformat::nvalues;) {
        int end = pos;
        while (end < vuskformat::nvalues && used[end] == used[pos]) ++end;
        for (uint32_t r = uint32_t(end - pos); r > 0; r = vuskformat::runrest(r))
            bitput(w, vuskformat::usagecode(used[pos], r), vuskformat::usagecodebits);
        pos = end;
    }
}

// Selector symbols for the groups' tables: a switch is the table's move-to-front
// position + 1 and covers one group; the rest of a run are "keep" digits.
uint32_t makeselsyms(const uint8_t* sel, uint32_t ng, int ntables, uint8_t* out) {
    uint8_t mtf[vuskformat::maxtables];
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
        out = vuskformat::putrundigits(r, out);
        g = e;
    }
    return uint32_t(out - start);
}

} // namespace

uint32_t usagebits(const bool* used) {
    uint32_t bits = 0;
    for (int pos = 0; pos < vuskformat::nvalues;) {
        int end = pos;
        while (end < vuskformat::nvalues && used[end] == used[pos]) ++end;
        bits += vuskformat::usagecodebits * uint32_t(vuskformat::rundigitcount(uint32_t(end - pos)));
        pos = end;
    }
    return bits;
}

uint32_t makeselectors(blockctx* b, const coding* c, uint32_t ng, uint32_t* freq, uint8_t* len,
                       uint32_t* code) {
    const uint32_t ns = makeselsyms(c->sel, ng, c->ntables, b->selsyms);
    for (int s = 0; s <= c->ntables; ++s) freq[s] = 0;
    for (uint32_t i = 0; i < ns; ++i) freq[b->selsyms[i]]++;
    buildselcode(freq, c->ntables + 1, len, code);
    return ns;
}

void putblock(blockctx* b, const coding* c, const bool* used, bitwriter* w) {
    const int S = b->S, nt = c->ntables;
    bitput(w, vuskformat::headerbyte(nt, c->gcode), vuskformat::headerbits);
    putusage(w, used);
    const uint32_t G = uint32_t(vuskformat::groupsize(c->gcode));
    uint8_t sellen[vuskformat::maxtables + 1];
    uint32_t selcode[vuskformat::maxtables + 1];
    if (nt > 1) {
        uint32_t freq[vuskformat::maxtables + 1];
        makeselectors(b, c, vuskformat::groupcount(b->m, G), freq, sellen, selcode);
        for (int s = 0; s <= nt; ++s) bitput(w, vuskformat::selectordesc(sellen[s], selcode[s]), vuskformat::selectordescbits);
    }
    for (int t = 0; t < nt; ++t) {
        putlengths(w, c->len[t], S);
        uint32_t l32[vuskformat::maxsymarray];
        for (int s = 0; s < S; ++s) l32[s] = c->len[t][s];
        vuskformat::canonicalcodes(l32, S, b->codes[t]);
    }
    // Follow the restorer's group count so that every selector lands where it is read.
    uint8_t mtf[vuskformat::maxtables];
    for (int i = 0; i < nt; ++i) mtf[i] = uint8_t(i);
    int cur = 0;
    uint64_t left = nt > 1 ? 1 : 0;
    uint32_t k = 0;
    uint32_t si = 0;
    for (uint32_t i = 0; i < b->m; ++i) {
        if (nt > 1 && --left == 0) {
            const int s = b->selsyms[si++];
            bitput(w, selcode[s], sellen[s]);
            if (s <= 1) {
                left = vuskformat::keptsymbols(G, uint32_t(s), k);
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
        bitput(w, b->codes[cur][v], c->len[cur][v]);
    }
}

} // namespace vusk
