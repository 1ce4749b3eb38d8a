/*
 * Builds compressed blocks for tests, from text down to single bits. A text is block-sorted, its
 * last column becomes run digits and move-to-front positions, and these go out as canonical codes.
 * Within a block the order is fixed: header, usage table, selector codes if there are several
 * tables, code lengths, then symbols, all appended to one bitwriter. Blocks follow each other
 * without padding, so a later one can start at any bit. The malformed files come from the same
 * field writers, given contents that do not fit together.
 */
#include "blockwriter.h"

#include <algorithm>
#include <cstdlib>
#include <queue>
#include <set>

#include "canon.h"
#include "format.h"
#include "texts.h"

// Bits gather in acc until there are eight, so a field may straddle bytes. Since value has 32
// bits, n must not exceed 32.
void bitwriter::put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
        acc = (acc << 1) | ((value >> i) & 1);
        ++total;
        if (++nbits == 8) {
            bytes.push_back(uint8_t(acc));
            acc = 0;
            nbits = 0;
        }
    }
}

// Pads a copy, so the writer keeps its partial byte and can take more bits afterwards. Left-over
// bits 101 become 5 << 5 = 0xA0; on a byte boundary nothing is added.
std::vector<uint8_t> bitwriter::finish() {
    std::vector<uint8_t> out = bytes;
    if (nbits) out.push_back(uint8_t(acc << (8 - nbits)));
    return out;
}

void putheader(bitwriter& bw, int ntables, int groupcode) { bw.put(vuskformat::headerbyte(ntables, groupcode), 8); }

// Digit i weighs 1 or 2 times 2^i, which gives each length one spelling and leaves 0 with no
// digits. For 5: odd, push 0, run becomes 2; even, push 1, run becomes 0; and 1 + 2 * 2 = 5.
std::vector<uint32_t> rundigits(uint64_t run) {
    std::vector<uint32_t> d;
    while (run > 0) {
        if (run & 1) d.push_back(0), run = (run - 1) / 2;
        else d.push_back(1), run = (run - 2) / 2;
    }
    return d;
}

void putusage(bitwriter& bw, const std::vector<uint32_t>& present) {
    std::set<uint32_t> on(present.begin(), present.end());
    uint32_t pos = 0;
    // Runs of absent and present values alternate, so a change of the kind bit marks where one
    // run's digits end and the next begin. The runs add up to exactly 257.
    while (pos < 257) {
        const uint32_t kind = on.count(pos) ? 1 : 0;
        uint32_t run = 0;
        while (pos < 257 && (on.count(pos) ? 1u : 0u) == kind) ++run, ++pos;
        for (uint32_t d : rundigits(run)) bw.put((kind << 1) | d, 2);
    }
}

void putlengths(bitwriter& bw, const std::vector<uint32_t>& lengths) {
    int cur = vuskformat::startlength;
    for (uint32_t len : lengths) {
        const int d = int(len) - cur;
        if (d == 0) bw.put(0, 2);
        // All steps but the last are written as 3, and the last code gives the direction: from 2
        // to 5 is 3, 3, 2 and from 5 back to 3 is 3, 1.
        for (int i = 1; i < std::abs(d); ++i) bw.put(3, 2);
        if (d > 0) bw.put(2, 2);
        if (d < 0) bw.put(1, 2);
        cur = int(len);
    }
}

// Works out the whole code again for each symbol, which is affordable only because fixtures are
// small.
void putsymbol(bitwriter& bw, const std::vector<uint32_t>& lengths, uint32_t sym) {
    std::vector<uint32_t> codes(lengths.size());
    vuskformat::canonicalcodes(lengths.data(), int(lengths.size()), codes.data());
    bw.put(codes[sym], int(lengths[sym]));
}

std::vector<uint32_t> flatlengths(int n) {
    int top = 0;
    while ((1 << top) < n) ++top;
    // For n = 5, top is 3 and 8 - 5 = 3 symbols get 2 bits: lengths 2, 2, 2, 3, 3, and 3/4 + 2/8 =
    // 1. The short ones go first to keep the last symbol longest.
    const int shorter = (1 << top) - n;  // symbols one bit shorter
    std::vector<uint32_t> lens(n, uint32_t(top));
    for (int i = 0; i < shorter; ++i) lens[i] = uint32_t(top - 1);
    return lens;
}

std::vector<uint32_t> weightedlengths(const std::vector<double>& weights) {
    // Merges the two lightest nodes until one is left; a symbol's length is the number of
    // merges above it.
    const size_t n = weights.size();
    std::vector<double> w(weights);
    // Leaves are nodes 0 to n - 1 and merged nodes are numbered from n on, so the root is the last
    // one made, next - 1.
    std::vector<size_t> parent(2 * n, 0);
    using node = std::pair<double, size_t>;
    std::priority_queue<node, std::vector<node>, std::greater<node>> q;
    for (size_t i = 0; i < n; ++i) q.push({w[i], i});
    size_t next = n;
    while (q.size() > 1) {
        const node a = q.top();
        q.pop();
        const node b = q.top();
        q.pop();
        parent[a.second] = parent[b.second] = next;
        q.push({a.first + b.first, next++});
    }
    std::vector<uint32_t> lens(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = i; k != next - 1; k = parent[k]) ++lens[i];
    return lens;
}

std::vector<uint32_t> blocksort(const std::string& text) {
    std::vector<uint32_t> seq(text.rbegin(), text.rend());
    // Where char is signed, bytes from 0x80 up arrive sign-extended; the mask brings them back to
    // 0..255.
    for (auto& v : seq) v &= 0xFF;
    // The end-of-text value orders before every byte: map it to -1 for sorting.
    std::vector<int> key(seq.begin(), seq.end());
    key.push_back(-1);
    seq.push_back(vuskformat::eotvalue);
    const size_t n = key.size();
    // Cyclic rotations sorted by prefix doubling: rank by the first 2^k entries.
    std::vector<size_t> rot(n), rank(n), next(n);
    for (size_t i = 0; i < n; ++i) rot[i] = i, rank[i] = size_t(key[i] + 1);
    // If ranks order the first len entries, the pair of ranks at a and a + len orders the first 2
    // * len. Indexes wrap because these are rotations.
    for (size_t len = 1;; len *= 2) {
        auto less = [&](size_t a, size_t b) {
            if (rank[a] != rank[b]) return rank[a] < rank[b];
            return rank[(a + len) % n] < rank[(b + len) % n];
        };
        std::sort(rot.begin(), rot.end(), less);
        // New ranks go to next, since less still reads the old ones. Rotations that compare equal
        // share a rank until a later pass parts them.
        next[rot[0]] = 0;
        for (size_t i = 1; i < n; ++i) next[rot[i]] = next[rot[i - 1]] + (less(rot[i - 1], rot[i]) ? 1 : 0);
        rank = next;
        if (rank[rot[n - 1]] == n - 1 || len >= n) break;
    }
    std::vector<uint32_t> last(n);
    // The last entry of a rotation is the one just before its start. For "ab" the sequence is b,
    // a, 256, the starts sort as 2, 1, 0, and the result is a, b, 256.
    for (size_t i = 0; i < n; ++i) last[i] = seq[(rot[i] + n - 1) % n];
    return last;
}

// Each store value must occur in used, whose order is the starting move-to-front list. Values a,
// b, 256 over the same list give 0 (a run of one), 2, 3, and 4 for the end of block.
std::vector<uint32_t> storesymbols(const std::vector<uint32_t>& storevalues, const std::vector<uint32_t>& used) {
    std::vector<uint32_t> list = used, syms;
    uint64_t run = 0;
    auto flush = [&] {
        for (uint32_t d : rundigits(run)) syms.push_back(d);
        run = 0;
    };
    for (uint32_t v : storevalues) {
        if (v == list[0]) {
            ++run;
            continue;
        }
        flush();
        const size_t p = size_t(std::find(list.begin(), list.end(), v) - list.begin());
        // The front value is written only as runs, so p is at least 1 here and p + 1 stays clear
        // of the run digits 0 and 1.
        syms.push_back(uint32_t(p + 1));
        list.erase(list.begin() + long(p));
        list.insert(list.begin(), v);
    }
    flush();
    syms.push_back(uint32_t(used.size() + 1));
    return syms;
}

void putstore(bitwriter& bw, const std::vector<uint32_t>& storevalues) {
    std::set<uint32_t> present(storevalues.begin(), storevalues.end());
    const std::vector<uint32_t> used(present.begin(), present.end());
    // Two run digits, used.size() - 1 positions and the end of block make used.size() + 2 symbols.
    const std::vector<uint32_t> lens = flatlengths(int(used.size()) + 2);
    putheader(bw, 1, 0);
    putusage(bw, used);
    putlengths(bw, lens);
    for (uint32_t s : storesymbols(storevalues, used)) putsymbol(bw, lens, s);
}

void putblock(bitwriter& bw, const std::string& text) { putstore(bw, blocksort(text)); }

void putrunblock(bitwriter& bw, uint64_t n) {
    putheader(bw, 1, 0);
    putusage(bw, {'a', vuskformat::eotvalue});
    // Two used values make four symbols of 2 bits each. The run costs one digit per doubling of n,
    // and n = 1 writes none.
    const std::vector<uint32_t> lens = flatlengths(4);
    putlengths(bw, lens);
    for (uint32_t d : rundigits(n - 1)) putsymbol(bw, lens, d);
    putsymbol(bw, lens, 2);  // position 1: the end of text
    putsymbol(bw, lens, 3);  // end of block
}

void putnoiseblocks(bitwriter& bw, std::mt19937& rng, int n, size_t size) {
    for (int i = 0; i < n; ++i) {
        std::string noise(size, '\0');
        for (char& c : noise) c = char(rng());
        putblock(bw, noise);
    }
}

std::vector<uint8_t> makefile(const std::vector<std::string>& texts) {
    bitwriter bw;
    for (const auto& t : texts) putblock(bw, t);
    return bw.finish();
}

void blocksymbols(const std::string& text, std::vector<uint32_t>& used, std::vector<uint32_t>& syms) {
    const std::vector<uint32_t> last = blocksort(text);
    std::set<uint32_t> present(last.begin(), last.end());
    used.assign(present.begin(), present.end());
    syms = storesymbols(last, used);
}

void putblockwith(bitwriter& bw, const std::string& text, int groupcode, const std::vector<int>& grouptables,
                  const std::vector<std::vector<uint32_t>>& tables) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const int ntables = int(tables.size());
    const size_t groupsize = size_t(25) << groupcode;
    putheader(bw, ntables, groupcode);
    putusage(bw, used);
    // Symbols 0 and 1 keep the table, 2 to ntables switch to positions 1 to ntables - 1: ntables +
    // 1 in all.
    const std::vector<uint32_t> sellens = flatlengths(ntables + 1);
    std::vector<uint32_t> selcodes(sellens.size());
    vuskformat::canonicalcodes(sellens.data(), int(sellens.size()), selcodes.data());
    if (ntables > 1)
        for (int m = 0; m <= ntables; ++m) bw.put(vuskformat::selectordesc(int(sellens[m]), selcodes[m]), 6);
    for (const auto& t : tables) putlengths(bw, t);

    // Selector symbols: runs of "keep" digits, a move-to-front position + 1 for a switch.
    std::vector<uint32_t> selsyms;
    std::vector<int> mtf;
    for (int i = 0; i < ntables; ++i) mtf.push_back(i);
    int current = 0;
    size_t g = 0;
    const size_t ngroups = (syms.size() + groupsize - 1) / groupsize;
    while (g < ngroups) {
        const int t = grouptables.at(g);
        size_t run = 0;
        while (g + run < ngroups && grouptables.at(g + run) == t) ++run;
        // Table 0 is current at the start, so a block that begins with it needs no switch. Groups
        // 0, 0, 1, 1, 1 give digit 1 for the two, switch symbol 2, then digit 1 for the last two.
        if (t != current) {
            const size_t p = size_t(std::find(mtf.begin(), mtf.end(), t) - mtf.begin());
            selsyms.push_back(uint32_t(p + 1));
            mtf.erase(mtf.begin() + long(p));
            mtf.insert(mtf.begin(), t);
            current = t;
            // The switch itself covers the first group of the new run.
            --run;
        }
        for (uint32_t d : rundigits(run)) selsyms.push_back(d);
        while (g < ngroups && grouptables.at(g) == t) ++g;
    }

    // Interleave: a selector is read before the first symbol and whenever the groups
    // it granted are used up.
    size_t sel = 0, left = 0;
    int table = 0;
    std::vector<int> selmtf;
    for (int i = 0; i < ntables; ++i) selmtf.push_back(i);
    uint32_t k = 0;
    for (uint32_t s : syms) {
        // With a single table no selector is written and left stays 0.
        if (ntables > 1 && left == 0) {
            const uint32_t x = selsyms.at(sel++);
            bw.put(selcodes[x], int(sellens[x]));
            if (x <= 1) {
                // The mirror of rundigits: digit number k grants x + 1 groups shifted left by k. A
                // switch starts k again at 0.
                left = groupsize * (x + 1) << k;
                ++k;
            } else {
                // The table comes from the selector just written, not from grouptables, so the
                // symbols follow what the stream itself says.
                table = selmtf[x - 1];
                selmtf.erase(selmtf.begin() + long(x - 1));
                selmtf.insert(selmtf.begin(), table);
                left = groupsize;
                k = 0;
            }
        }
        putsymbol(bw, tables[size_t(table)], s);
        if (left) --left;
    }
}

namespace {

std::vector<malformedfile> makemalformed() {
    bitwriter usage, usagelater;
    putblock(usagelater, "good");
    for (bitwriter* bw : {&usage, &usagelater}) {
        putheader(*bw, 1, 0);
        // Code 1 is an absent digit of weight 2: seven of them cover 254 positions and the eighth
        // reaches 510.
        for (int i = 0; i < 10; ++i) bw->put(1, 2);  // absent runs past 257
    }
    bitwriter tables;
    putheader(tables, 1, 0);
    putusage(tables, {97, 256});
    // The lengths fill only 3/4 + 1/8 = 7/8 of the code space.
    putlengths(tables, {2, 2, 2, 3});  // incomplete
    bitwriter noeot;
    putheader(noeot, 1, 0);
    putusage(noeot, {97});
    putlengths(noeot, flatlengths(3));
    // With one used value, symbol 0 is a run of one 'a' and symbol 2 the end of block, so the
    // block is complete but for value 256.
    putsymbol(noeot, flatlengths(3), 0);
    putsymbol(noeot, flatlengths(3), 2);
    // A good block, then one that decodes but whose rows are not one cycle.
    bitwriter cycle;
    putblock(cycle, "ok");
    // The valid order for "ab" is 97, 98, 256. With the first two exchanged, row 1 holds the only
    // 97, which also sorts to row 1, so that row leads to itself.
    putstore(cycle, {98, 97, 256});
    // The same with a block long enough to be walked in segments, its bytes kept by the
    // first pass: two of its entries swapped.
    std::vector<uint32_t> swapped = blocksort(randombytes(5000, 7));
    // An equal value would make the swap change nothing, and 256 is passed over so that the end of
    // text is not the entry picked here.
    std::swap(swapped[100], *std::find_if(swapped.begin() + 2500, swapped.end(),
                                          [&](uint32_t v) { return v != swapped[100] && v != 256; }));
    bitwriter longcycle;
    putblock(longcycle, "ok");
    putstore(longcycle, swapped);
    std::vector<uint8_t> cut = makefile({"first block", randombytes(1000, 5)});
    // The three bytes come off the second block, so the first can still be restored whole.
    cut.resize(cut.size() - 3);
    std::vector<uint8_t> first = makefile({"first"});
    first.push_back(0x12);  // a header byte below 0xE0 after a good block
    return {
        {"empty", {}, "wrong first character", ""},
        {"first", first, "wrong first character", "first"},
        {"usage", usage.finish(), "wrong usage table", ""},
        {"usagelater", usagelater.finish(), "wrong usage table", "good"},
        {"tables", tables.finish(), "decode tables wrong", ""},
        {"noeot", noeot.finish(), "not exactly one end of text in block", ""},
        {"cycle", cycle.finish(), "block transform wrong", "ok"},
        {"longcycle", longcycle.finish(), "block transform wrong", "ok"},
        {"big", makefile({"ok", std::string(300000, 'b')}), "blocksize too small", "ok"},
        {"cut", cut, "end of file too early ", "first block"},
    };
}

}  // namespace

// Built once, on the first call, so references into the list stay valid from then on.
const std::vector<malformedfile>& malformedfiles() {
    static const std::vector<malformedfile> files = makemalformed();
    return files;
}

const malformedfile& malformed(const std::string& name) {
    for (const malformedfile& f : malformedfiles())
        if (f.name == name) return f;
    // An unknown name is a mistake in the test, and there is no entry to return a reference to.
    abort();
}
