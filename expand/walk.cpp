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
#include <algorithm>
#include <cstring>

#include "block.h"
#include "expand.h"
#include "format.h"

const char* const noteot = "not exactly one end of text in block";
const char* const transformwrong = "block transform wrong";

namespace {

constexpr uint32_t segsize = 1024;   // entries per mark
constexpr uint32_t maxmarks = 4096;  // marks of one block, the end-of-text stop included
constexpr int nlanes = 16;           // segments walked at once

// A marked row and the word it held; a marked word's next row is 0, which no real
// entry leads to, so a walk stops on it.
struct markrow {
    uint32_t row, word;
};
markrow marks[maxmarks];  // sorted by row
uint32_t nmarks;
uint32_t eotmark;  // index of the end-of-text row among the marks

// Segment k < nmarks starts at marks[k].row, segment nmarks at row 0.
uint32_t seglen[maxmarks + 1];  // bytes
uint32_t segend[maxmarks + 1];  // mark it ends on
uint32_t chain[maxmarks + 1];   // segments in text order
uint32_t chainpos[maxmarks + 1];  // text position of each, in that order
uint32_t nchain;

template <bool split>
inline uint32_t nextrow(uint32_t w) {
    return split ? w : w & 0xFFFFFF;
}

// Each entry's rank becomes the row it leads to: its value's starting row plus the rank.
template <bool split>
void ranktonext(uint32_t entries) {
    uint32_t* words = store.words;
    if (split) {
        const uint8_t* bytes = store.bytes;
        for (uint32_t e = 0; e < entries; ++e) words[e] += charcount[bytes[e]];
    } else {
        // Rows stay below 2^24, so the sum never reaches the value bits.
        for (uint32_t e = 0; e < entries; ++e) words[e] += charcount[words[e] >> 24];
    }
}

// The single chain from row 0, for blocks too small to be walked in segments. Their
// bytes stay in the output window until the chain has proved one cycle; a chain that
// meets the end-of-text row early, or not at the end, takes them back.
template <bool split>
bool plainwalk(uint32_t entries, uint32_t eotrow, byteout& bo) {
    const uint32_t* words = store.words;
    const uint8_t* bytes = store.bytes;
    if (entries - 1 > sizeof bo.buf - bo.n) flushout(bo);
    const uint32_t held = bo.n;
    uint8_t* out = bo.buf + held;
    uint32_t row = 0;
    for (uint32_t i = 1; i < entries; ++i) {
        if (row == eotrow) return false;
        const uint32_t w = words[row];
        *out++ = split ? bytes[row] : uint8_t(w >> 24);
        row = nextrow<split>(w);
    }
    if (row != eotrow) return false;
    bo.n = held + (entries - 1);
    return true;
}

// Blocks of fewer bytes than this take the plain walk; they fit the output window.
constexpr uint32_t minsegmented = 2 * segsize;
static_assert(minsegmented <= sizeof(byteout::buf));

// Marks about one row in segsize, evenly spread, and the end-of-text row, which is
// never row 0 here.
template <bool split>
void placemarks(uint32_t entries, uint32_t eotrow) {
    const uint32_t spread = std::min((entries - 1) / segsize, maxmarks - 1);
    uint32_t* words = store.words;
    nmarks = 0;
    bool eotplaced = false;
    for (uint32_t i = 1; i <= spread + 1; ++i) {
        const uint32_t row = i <= spread ? uint32_t(uint64_t(i) * entries / (spread + 1)) : entries;
        if (!eotplaced && eotrow <= row) {
            eotmark = nmarks;
            marks[nmarks++] = {eotrow, words[eotrow]};
            eotplaced = true;
        }
        if (row == eotrow || row == entries) continue;
        marks[nmarks++] = {row, words[row]};
    }
    for (uint32_t k = 0; k < nmarks; ++k) words[marks[k].row] = split ? 0 : words[marks[k].row] & 0xFF000000;
}

void restoremarks() {
    for (uint32_t k = 0; k < nmarks; ++k) store.words[marks[k].row] = marks[k].word;
}

uint32_t markat(uint32_t row) {
    const markrow* m = std::lower_bound(marks, marks + nmarks, row, [](const markrow& a, uint32_t r) { return a.row < r; });
    return uint32_t(m - marks);
}

// First pass: a lane walks a segment until it meets a marked word.
struct lane1 {
    uint32_t row, len, seg;
};

// Up to rounds rounds of one step in each of n lanes, stopping at the first lane that
// meets a mark. Returns that lane (n if none); *steps gets the steps taken.
template <int n, bool split>
int measure(const uint32_t* words, lane1* l, uint32_t rounds, uint32_t* steps) {
    uint32_t r[n];
    for (int i = 0; i < n; ++i) r[i] = l[i].row;
    int hit = n;
    uint32_t k = 0;
    for (; k < rounds; ++k) {
        for (int i = 0; i < n; ++i) {
            const uint32_t next = nextrow<split>(words[r[i]]);
            if (next == 0) {
                hit = i;
                goto stopped;
            }
            r[i] = next;
        }
    }
stopped:
    for (int i = 0; i < n; ++i) {
        l[i].row = r[i];
        l[i].len += k + (i < hit && hit < n ? 1 : 0);
    }
    *steps = k * uint32_t(n) + (hit < n ? uint32_t(hit) : 0);
    return hit;
}

template <int n, bool split>
int measurelanes(int active, const uint32_t* words, lane1* l, uint32_t rounds, uint32_t* steps) {
    if constexpr (n > 1)
        if (active < n) return measurelanes<n - 1, split>(active, words, l, rounds, steps);
    return measure<n, split>(words, l, rounds, steps);
}

// Measures every segment; false when they take more steps than a well-formed block has.
template <bool split>
bool firstpass(uint32_t entries) {
    const uint32_t* words = store.words;
    const uint64_t limit = entries - 1;
    uint64_t total = 0;
    uint32_t queue = 0;  // next to start: 0 is the segment from row 0, q the one from marks[q - 1]
    lane1 l[nlanes];
    int active = 0;
    auto startlane = [&](lane1& x) {
        while (queue <= nmarks && queue - 1 == eotmark) ++queue;
        if (queue > nmarks) return false;
        const uint32_t seg = queue == 0 ? nmarks : queue - 1;
        const uint32_t first = queue == 0 ? words[0] : marks[seg].word;
        ++queue;
        ++total;
        x = {nextrow<split>(first), 1, seg};
        return true;
    };
    while (active < nlanes && startlane(l[active])) ++active;
    while (active > 0) {
        if (total > limit) return false;
        const uint32_t rounds = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>((limit - total) / uint32_t(active), 1u << 26)));
        uint32_t steps;
        const int hit = measurelanes<nlanes, split>(active, words, l, rounds, &steps);
        total += steps;
        if (hit == active) continue;
        seglen[l[hit].seg] = l[hit].len;
        segend[l[hit].seg] = markat(l[hit].row);
        if (!startlane(l[hit])) l[hit] = l[--active];
    }
    return total <= limit;
}

// The segments link into the walk from row 0 when that chain ends on the end-of-text
// row after exactly entries - 1 steps.
bool link(uint32_t entries) {
    uint64_t pos = 0;
    uint32_t seg = nmarks;
    nchain = 0;
    for (;;) {
        if (nchain > nmarks) return false;  // a segment twice: a cycle
        chain[nchain] = seg;
        chainpos[nchain++] = uint32_t(pos);
        pos += seglen[seg];
        if (pos > entries - 1) return false;
        if (segend[seg] == eotmark) break;
        seg = segend[seg];
    }
    return pos == entries - 1;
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
            *d[i]++ = split ? bytes[r[i]] : uint8_t(w >> 24);
            r[i] = nextrow<split>(w);
        }
    }
    for (int i = 0; i < n; ++i) l[i].row = r[i], l[i].pos += rounds;
}

template <int n, bool split>
void emitlanes(int active, const uint32_t* words, const uint8_t* bytes, lane2* l, uint32_t rounds, uint8_t* window,
               uint32_t base) {
    if constexpr (n > 1)
        if (active < n) return emitlanes<n - 1, split>(active, words, bytes, l, rounds, window, base);
    emit<n, split>(words, bytes, l, rounds, window, base);
}

template <bool split>
void secondpass(uint32_t entries, byteout& bo) {
    const uint32_t* words = store.words;
    const uint8_t* bytes = store.bytes;
    const uint32_t textlen = entries - 1;
    const uint32_t size = uint32_t(sizeof bo.buf);
    flushout(bo);
    lane2 l[nlanes];
    int held = 0;   // lanes holding a segment
    uint32_t c = 0;  // next segment of the chain to start
    for (uint32_t base = 0; base < textlen; base += std::min(size, textlen - base)) {
        const uint32_t limit = base + std::min(size, textlen - base);
        for (;;) {
            while (held < nlanes && c < nchain && chainpos[c] < limit) {
                const uint32_t seg = chain[c];
                const uint32_t row = seg == nmarks ? 0 : marks[seg].row;
                l[held++] = {row, chainpos[c], chainpos[c] + seglen[seg]};
                ++c;
            }
            // Lanes that reached the window's end wait at the back for the next window.
            const int active = int(std::partition(l, l + held, [&](const lane2& x) { return x.pos < limit; }) - l);
            if (active == 0) break;
            uint32_t rounds = limit;
            for (int i = 0; i < active; ++i) rounds = std::min(rounds, std::min(l[i].end, limit) - l[i].pos);
            emitlanes<nlanes, split>(active, words, bytes, l, rounds, bo.buf, base);
            for (int i = 0; i < held;)
                if (l[i].pos == l[i].end) l[i] = l[--held];
                else ++i;
        }
        bo.n = limit - base;
        flushout(bo);
    }
}

// False when the rows do not form one cycle; nothing of the block is written then.
template <bool split>
bool walk(uint32_t entries, uint32_t eotrow, byteout& bo) {
    // Row 0 holds the end-of-text value only in the block of the empty text.
    if (eotrow == 0) return entries == 1;
    ranktonext<split>(entries);
    if (entries - 1 < minsegmented) return plainwalk<split>(entries, eotrow, bo);
    placemarks<split>(entries, eotrow);
    const bool linked = firstpass<split>(entries) && link(entries);
    restoremarks();
    if (!linked) return false;
    secondpass<split>(entries, bo);
    return true;
}

}  // namespace

const char* writeblock(uint32_t entries, uint32_t eotrow, byteout& bo) {
    if (charcount[fmt::eotvalue] != 1) return noteot;
    // Starting rows: row 0 is the rotation that starts with the end-of-text value.
    uint32_t start = 1;
    for (int v = 0; v < 256; ++v) {
        const uint32_t c = charcount[v];
        charcount[v] = start;
        start += c;
    }
    // Every row computed lies below entries: a rank is below its value's count.
    const bool cycle = store.split ? walk<true>(entries, eotrow, bo) : walk<false>(entries, eotrow, bo);
    return cycle ? nullptr : transformwrong;
}
