// The prologue of a block: header byte, usage table, selector code, code lengths.
#include "prologue.h"

#include "expander.h"
#include "failures.h"

namespace lorv {

// Every field of the prologue before the code lengths is read after a refill to this
// many bits; the code lengths start with it as maxbits.
constexpr int fieldrefill = 8;
static_assert(fieldrefill >= vuskformat::headerbits && fieldrefill >= vuskformat::selectordescbits);

// Header byte: the top three bits are ones; then extra tables and the group-size code.
static failure readheader(bitreader& br, blockinfo& bi) {
    if (!refill(br, fieldrefill)) return br.fail;
    const uint32_t q = take(br, vuskformat::headerbits);
    if (q < vuskformat::headerbase) return wrongfirst;
    bi.ntables = vuskformat::headerntables(q);
    bi.groupsize = vuskformat::headergroupsize(q);
    return ok;
}

// Usage table: alternating runs of absent and present values over positions 0..256,
// each run length in run digits. A 2-bit code is kind (high bit: 1 present) and digit.
static failure readusage(bitreader& br, blockinfo& bi) {
    const uint32_t end = vuskformat::nvalues;  // positions 0..256
    uint32_t position = 0;
    int nused = 0;
    vuskformat::usagestate st;
    while (position < end) {
        if (!refill(br, fieldrefill)) return br.fail;
        const uint32_t c = take(br, vuskformat::usagecodebits);
        // Every code of one kind moves position by at least 2^k, so k stays below 10.
        const uint64_t n = vuskformat::usagestep(st, c);
        if (vuskformat::usagepresent(c)) {
            // A present run past the end lists one value more, at most, before it fails.
            for (uint64_t i = 0; i < n && position <= end; ++i) bi.usedlist[nused++] = uint16_t(position++);
        } else {
            position += uint32_t(n);
        }
    }
    if (position != end) return wrongusage;
    // With no value present the front value is never a real one; keep it in range.
    if (nused == 0) bi.usedlist[0] = 0;
    bi.nused = nused;
    bi.nsyms = nused + 2;
    return ok;
}

// Selector code: one description per selector symbol. A value that does not fit its
// length is refused.
static failure readselectors(bitreader& br, const blockinfo& bi, uint32_t* seltable) {
    for (int m = 0; m <= bi.ntables; ++m) {
        if (!refill(br, fieldrefill)) return br.fail;
        const vuskformat::selectorcode c = vuskformat::selectorfromdesc(take(br, vuskformat::selectordescbits));
        if (!vuskformat::selectorfits(c.len, c.value)) return tableswrong;
        const uint32_t first = vuskformat::selectorfirst(c.len, c.value);
        for (uint32_t p = first; p < first + vuskformat::selectorspan(c.len); ++p) seltable[p] = selentry(c.len, uint32_t(m));
    }
    return ok;
}

// Code lengths of one table, in the delta code of format.h.
static failure readlengths(bitreader& br, const blockinfo& bi, uint32_t* lengths) {
    vuskformat::lengthstate st;
    for (int i = 0; i < bi.nsyms; ++i) {
        for (;;) {
            if (!refill(br, bi.maxbits)) return br.fail;
            if (!vuskformat::lengthstep(st, take(br, vuskformat::lengthcodebits))) continue;
            if (!vuskformat::lengthfits(st.length)) return tableswrong;
            lengths[i] = uint32_t(st.length);
            break;
        }
    }
    return ok;
}

failure readprologue(expander& x, const diagnostics& diag) {
    bitreader& br = x.reader;
    blockinfo& bi = x.block;
    if (failure f = readheader(br, bi)) return f;
    if (failure f = readusage(br, bi)) return f;
    if (bi.ntables > 1)
        if (failure f = readselectors(br, bi, x.seltable)) return f;

    codingtables& c = x.tables;
    uint32_t lengths[vuskformat::maxsymarray];
    bi.maxbits = fieldrefill;
    uint64_t far = 0;
    for (int t = 0; t < bi.ntables; ++t) {
        if (failure f = readlengths(br, bi, lengths)) return f;
        // Symbol s is the position s - 1; the end-of-block symbol is none.
        for (int s = nearpositions + 1; s < bi.nsyms - 1; ++s) far += vuskformat::codespace >> lengths[s];
        // The end-of-block symbol has the longest code of its table.
        c.maxlen[t] = lengths[bi.nsyms - 1];
        if (int(c.maxlen[t]) > bi.maxbits) bi.maxbits = int(c.maxlen[t]);
        hufftab& h = c.tab[t];
        if (genhuffdec(lengths, bi.nsyms, h.firstcode, h.firstindex, h.sorted, diag.fn, diag.user)) return tableswrong;
        genwide(lengths, bi.nsyms, h, c.wide[t]);
    }
    bi.farshare = uint32_t(far / uint64_t(bi.ntables));
    return ok;
}

}  // namespace lorv
