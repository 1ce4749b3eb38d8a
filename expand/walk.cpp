// The inverse block-sorting transform: from the store's last column back to text.
//
// The walk from row 0 is one chain of dependent loads, one per byte. To keep several
// loads in flight the chain is cut at marked rows into segments that are walked side by
// side: a first pass measures each segment and finds the mark it ends on, and when the
// segments link into the one walk from row 0, a second pass walks them again, writing
// each into its place in an output window.
//
// The rows of a well-formed block form one cycle: the walk from row 0 first meets the
// end-of-text row after exactly entries - 1 steps. A block whose walk does not is not
// the transform of any text, and fails before any of its bytes is written: the link of
// the segments checks it for the blocks walked in segments, the plain walk for the
// small ones, which it holds back in the output window until the chain has passed.
#include "walk.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "expander.h"
#include "texts.h"

namespace lorv {
namespace {

constexpr int maxlanes = 32;  // segments walked at once, at most

// Lanes for a block: the loads of a store that fits the caches come back soon, and
// sixteen lanes cover them; a larger store's need more in flight. The first pass, which
// only follows the links, gains from more lanes at a smaller store than the second,
// whose byte writes cost more per lane. (More lanes than these measured slower: their
// bookkeeping costs more than the memory gives back.)
inline int firstlanes(uint32_t entries) { return entries < 750000 ? 16 : maxlanes; }
inline int secondlanes(uint32_t entries) { return entries < 1000000 ? 16 : entries < 8000000 ? 24 : maxlanes; }

// Each entry's rank becomes the row it leads to: its value's starting row plus the rank.
template <bool split>
void ranktonext(blockstore& s, const uint32_t* starting, uint32_t entries) {
    for (uint32_t e = 0; e < entries; ++e) addtolink<split>(s.words, s.bytes, e, starting);
}

// The single chain from row 0, for blocks too small to be walked in segments. Their
// bytes stay in the output window until the chain has proved one cycle; a chain that
// meets the end-of-text row early, or not at the end, takes them back. Without write,
// only the chain is checked.
template <bool split, bool write>
bool plainwalk(const blockstore& s, uint32_t entries, uint32_t eotrow, byteout& bo) {
    const uint32_t* words = s.words;
    const uint8_t* bytes = s.bytes;
    if (write && entries - 1 > sizeof bo.buf - bo.n) flushout(bo);
    const uint32_t held = bo.n;
    uint8_t* out = bo.buf + held;
    uint32_t row = 0;
    for (uint32_t i = 1; i < entries; ++i) {
        if (row == eotrow) return false;
        const uint32_t w = words[row];
        if constexpr (write) *out++ = entrybyte<split>(bytes, row, w);
        row = entrylink<split>(w);
    }
    if (row != eotrow) return false;
    if constexpr (write) bo.n = held + (entries - 1);
    return true;
}

// Blocks of fewer bytes than this take the plain walk; they fit the output window.
constexpr uint32_t minsegmented = 2 * segsize;
static_assert(minsegmented <= outwindowsize);

// Marks about one row in segsize, evenly spread, and the end-of-text row, which is
// never row 0 here.
template <bool split>
void placemarks(walkmarks& m, uint32_t* words, uint32_t entries, uint32_t eotrow) {
    const uint32_t spread = std::min((entries - 1) / segsize, maxmarks - 1);
    m.nmarks = 0;
    bool eotplaced = false;
    for (uint32_t i = 1; i <= spread + 1; ++i) {
        const uint32_t row = i <= spread ? uint32_t(uint64_t(i) * entries / (spread + 1)) : entries;
        if (!eotplaced && eotrow <= row) {
            m.eotmark = m.nmarks;
            m.marks[m.nmarks++] = {eotrow, words[eotrow]};
            eotplaced = true;
        }
        if (row == eotrow || row == entries) continue;
        m.marks[m.nmarks++] = {row, words[row]};
    }
    for (uint32_t k = 0; k < m.nmarks; ++k) words[m.marks[k].row] = unlinked<split>(words[m.marks[k].row]);
}

void restoremarks(const walkmarks& m, uint32_t* words) {
    for (uint32_t k = 0; k < m.nmarks; ++k) words[m.marks[k].row] = m.marks[k].word;
}

uint32_t markat(const walkmarks& m, uint32_t row) {
    const markrow* p = std::lower_bound(m.marks, m.marks + m.nmarks, row,
                                        [](const markrow& a, uint32_t r) { return a.row < r; });
    return uint32_t(p - m.marks);
}

// First pass: a lane walks a segment until it meets a marked word.
struct lane1 {
    uint32_t row, len, seg;
};

// One round: a step in each of n lanes in turn, up to the first that meets a mark.
// Returns that lane, or n when none did.
template <int n, bool split>
inline int stepround(const uint32_t* words, uint32_t* r) {
    for (int i = 0; i < n; ++i) {
        const uint32_t next = entrylink<split>(words[r[i]]);
        if (next == 0) return i;
        r[i] = next;
    }
    return n;
}

// Up to rounds rounds of one step in each of n lanes, stopping at the first lane that
// meets a mark. Returns that lane (n if none); *steps gets the steps taken.
template <int n, bool split>
int measure(const uint32_t* words, lane1* l, uint32_t rounds, uint32_t* steps) {
    uint32_t r[n];
    for (int i = 0; i < n; ++i) r[i] = l[i].row;
    int hit = n;
    uint32_t k = 0;
    for (; k < rounds; ++k) {
        hit = stepround<n, split>(words, r);
        if (hit < n) break;
    }
    for (int i = 0; i < n; ++i) {
        l[i].row = r[i];
        l[i].len += k + (i < hit && hit < n ? 1 : 0);
    }
    *steps = k * uint32_t(n) + (hit < n ? uint32_t(hit) : 0);
    return hit;
}

// Second pass: a lane walks a segment's text positions pos..end-1, within one window.
struct lane2 {
    uint32_t row, pos, end;
};

template <int n, bool split>
void emit(const uint32_t* words, const uint8_t* bytes, lane2* l, uint32_t rounds, uint8_t* window, uint32_t base) {
    uint32_t r[n];
    uint8_t* d[n];
    for (int i = 0; i < n; ++i) r[i] = l[i].row, d[i] = window + (l[i].pos - base);
    for (uint32_t k = 0; k < rounds; ++k) {
        for (int i = 0; i < n; ++i) {
            const uint32_t w = words[r[i]];
            *d[i]++ = entrybyte<split>(bytes, r[i], w);
            r[i] = entrylink<split>(w);
        }
    }
    for (int i = 0; i < n; ++i) l[i].row = r[i], l[i].pos += rounds;
}

// The loops above with n the number of active lanes, 1..maxlanes: each count's loop keeps
// its lanes in registers. Exactly one n of the sequence matches.
template <bool split, int... n>
int measurelanes(std::integer_sequence<int, n...>, int active, const uint32_t* words, lane1* l, uint32_t rounds,
                 uint32_t* steps) {
    int hit = 0;
    (void)((active == n + 1 && ((hit = measure<n + 1, split>(words, l, rounds, steps)), true)) || ...);
    return hit;
}
template <bool split, int... n>
void emitlanes(std::integer_sequence<int, n...>, int active, const uint32_t* words, const uint8_t* bytes, lane2* l,
               uint32_t rounds, uint8_t* window, uint32_t base) {
    (void)((active == n + 1 && (emit<n + 1, split>(words, bytes, l, rounds, window, base), true)) || ...);
}
constexpr auto lanecounts = std::make_integer_sequence<int, maxlanes>();

// Measures every segment; false when they take more steps than a well-formed block has.
template <bool split>
bool firstpass(walkmarks& m, const uint32_t* words, uint32_t entries) {
    const int nlanes = firstlanes(entries);
    const uint64_t limit = entries - 1;
    uint64_t total = 0;
    uint32_t queue = 0;  // next to start: 0 is the segment from row 0, q the one from marks[q - 1]
    lane1 l[maxlanes];
    int active = 0;
    auto startlane = [&](lane1& x) {
        while (queue <= m.nmarks && queue - 1 == m.eotmark) ++queue;
        if (queue > m.nmarks) return false;
        const uint32_t seg = queue == 0 ? m.nmarks : queue - 1;
        const uint32_t first = queue == 0 ? words[0] : m.marks[seg].word;
        ++queue;
        ++total;
        x = {entrylink<split>(first), 1, seg};
        return true;
    };
    while (active < nlanes && startlane(l[active])) ++active;
    while (active > 0) {
        if (total > limit) return false;
        const uint32_t rounds = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>((limit - total) / uint32_t(active), 1u << 26)));
        uint32_t steps = 0;
        const int hit = measurelanes<split>(lanecounts, active, words, l, rounds, &steps);
        total += steps;
        if (hit == active) continue;
        m.seglen[l[hit].seg] = l[hit].len;
        m.segend[l[hit].seg] = markat(m, l[hit].row);
        if (!startlane(l[hit])) l[hit] = l[--active];
    }
    return total <= limit;
}

// The segments link into the walk from row 0 when that chain ends on the end-of-text
// row after exactly entries - 1 steps.
bool link(walkmarks& m, uint32_t entries) {
    uint64_t pos = 0;
    uint32_t seg = m.nmarks;
    m.nchain = 0;
    for (;;) {
        if (m.nchain > m.nmarks) return false;  // a segment twice: a cycle
        m.chain[m.nchain] = seg;
        m.chainpos[m.nchain++] = uint32_t(pos);
        pos += m.seglen[seg];
        if (pos > entries - 1) return false;
        if (m.segend[seg] == m.eotmark) break;
        seg = m.segend[seg];
    }
    return pos == entries - 1;
}

// The window's first half goes out once every lane and every segment still to start
// lies past it, and its second half moves down: the lanes never wait for a window to
// drain. Segments are disjoint stretches of the text, so at most one lane waits at the
// window's end at a time.
template <bool split>
void secondpass(const walkmarks& m, const blockstore& s, uint32_t entries, byteout& bo) {
    const uint32_t* words = s.words;
    const uint8_t* bytes = s.bytes;
    const uint32_t textlen = entries - 1;
    constexpr uint32_t size = uint32_t(sizeof bo.buf), half = size / 2;
    const int nlanes = secondlanes(entries);
    flushout(bo);
    lane2 l[maxlanes];
    int held = 0;       // lanes holding a segment
    uint32_t c = 0;     // next segment of the chain to start
    uint32_t base = 0;  // text position of the window's first byte
    for (;;) {
        const uint32_t limit = base + std::min(size, textlen - base);
        while (held < nlanes && c < m.nchain && m.chainpos[c] < limit) {
            const uint32_t seg = m.chain[c];
            const uint32_t row = seg == m.nmarks ? 0 : m.marks[seg].row;
            l[held++] = {row, m.chainpos[c], m.chainpos[c] + m.seglen[seg]};
            ++c;
        }
        // A lane that reached the window's end waits at the back.
        const int active = int(std::partition(l, l + held, [&](const lane2& x) { return x.pos < limit; }) - l);
        if (active > 0) {
            uint32_t rounds = limit;
            for (int i = 0; i < active; ++i) rounds = std::min(rounds, std::min(l[i].end, limit) - l[i].pos);
            emitlanes<split>(lanecounts, active, words, bytes, l, rounds, bo.buf, base);
            for (int i = 0; i < held;)
                if (l[i].pos == l[i].end) l[i] = l[--held];
                else ++i;
        }
        uint32_t done = c < m.nchain ? m.chainpos[c] : textlen;  // every byte before it is written
        for (int i = 0; i < held; ++i) done = std::min(done, l[i].pos);
        if (done == textlen) break;
        if (done >= base + half) {
            bo.n = half;
            flushout(bo);
            memmove(bo.buf, bo.buf + half, size - half);
            base += half;
        }
    }
    bo.n = textlen - base;
    flushout(bo);
}

// False when the rows do not form one cycle; nothing of the block is written then.
// Without write, the block is only checked.
template <bool split, bool write>
bool walk(expander& x, uint32_t entries, uint32_t eotrow) {
    // Row 0 holds the end-of-text value only in the block of the empty text.
    if (eotrow == 0) return entries == 1;
    blockstore& s = x.store;
    ranktonext<split>(s, x.charcount, entries);
    if (entries - 1 < minsegmented) return plainwalk<split, write>(s, entries, eotrow, x.out);
    walkmarks& m = x.marks;
    placemarks<split>(m, s.words, entries, eotrow);
    const bool linked = firstpass<split>(m, s.words, entries) && link(m, entries);
    restoremarks(m, s.words);
    if (!linked) return false;
    if constexpr (write) secondpass<split>(m, s, entries, x.out);
    return true;
}

template <bool write>
const char* walkblock(expander& x, uint32_t entries, uint32_t eotrow) {
    uint32_t* const charcount = x.charcount;
    if (charcount[fmt::eotvalue] != 1) return noteot;
    // Starting rows of the byte values: row 0 is the rotation that starts with the
    // end-of-text value.
    uint32_t start = 1;
    for (uint32_t v = 0; v < fmt::eotvalue; ++v) {
        const uint32_t c = charcount[v];
        charcount[v] = start;
        start += c;
    }
    // Every row computed lies below entries: a rank is below its value's count.
    const bool cycle = x.store.split ? walk<true, write>(x, entries, eotrow) : walk<false, write>(x, entries, eotrow);
    return cycle ? nullptr : transformwrong;
}

}  // namespace

const char* writeblock(expander& x, uint32_t entries, uint32_t eotrow) { return walkblock<true>(x, entries, eotrow); }

// The checks of writeblock without writing a byte, for vuskrecover.
const char* checkblock(expander& x, uint32_t entries, uint32_t eotrow) { return walkblock<false>(x, entries, eotrow); }

}  // namespace lorv
