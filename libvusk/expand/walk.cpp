// The inverse block-sorting transform: from the store's last column back to text.
//
// The walk from row 0 is one chain of dependent loads, one per byte. To keep several
// loads in flight the chain is cut at marked rows into segments that are walked side by
// side: a first pass measures each segment and finds the mark it ends on, and when the
// segments link into the one walk from row 0, a second pass writes each into its place
// in an output window. The first pass keeps the bytes of as many segments as a fixed
// area holds (every segment of a block of up to about 600000 entries, two thirds of one
// of 900000), and the second pass copies those and walks only the others again.
//
// The rows of a well-formed block form one cycle: the walk from row 0 first meets the
// end-of-text row after exactly entries - 1 steps. A block whose walk does not is not
// the transform of any text, and fails before any of its bytes is written: the link of
// the segments checks it for the blocks walked in segments, the plain walk for the
// small ones, which it holds back in the output window until the chain has passed.
#include "walk.h"


#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "expander.h"
#include "failures.h"
#include "pool.h"

namespace lorv {
namespace {

constexpr int maxlanes = 32;  // segments walked at once, at most

// Lanes for a block: the loads of a store that fits the caches come back soon, and
// sixteen lanes cover them; a larger store's need more in flight. The first pass, which
// only follows the links, gains from more lanes at a smaller store than the second,
// whose byte writes cost more per lane. (More lanes than these measured slower: their
// bookkeeping costs more than the memory gives back.)
constexpr int firstlanes(uint32_t entries) { return entries < 750000 ? 16 : maxlanes; }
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
    uint32_t out, end;  // where the lane keeps its next byte, and the end of that piece
};

// One round: a step in each of n lanes in turn, up to the first that meets a mark.
// Returns that lane, or n when none did. With keep, each row's byte is kept.
template <int n, bool split, bool keep>
inline int stepround(const uint32_t* words, const uint8_t* bytes, uint32_t* r, uint8_t* const* d, uint32_t k) {
    for (int i = 0; i < n; ++i) {
        const uint32_t w = words[r[i]];
        const uint32_t next = entrylink<split>(w);
        if (next == 0) return i;
        if constexpr (keep) d[i][k] = entrybyte<split>(bytes, r[i], w);
        r[i] = next;
    }
    return n;
}

// Up to rounds rounds of one step in each of n lanes, stopping at the first lane that
// meets a mark. Returns that lane (n if none); *steps gets the steps taken.
template <int n, bool split, bool keep>
int measure(const uint32_t* words, const uint8_t* bytes, uint8_t* kept, lane1* l, uint32_t rounds, uint32_t* steps) {
    uint32_t r[n];
    uint8_t* d[n] = {};
    for (int i = 0; i < n; ++i) {
        r[i] = l[i].row;
        if constexpr (keep) d[i] = kept + l[i].out;
    }
    int hit = n;
    uint32_t k = 0;
    for (; k < rounds; ++k) {
        hit = stepround<n, split, keep>(words, bytes, r, d, k);
        if (hit < n) break;
    }
    for (int i = 0; i < n; ++i) {
        const uint32_t taken = k + (i < hit && hit < n ? 1 : 0);
        l[i].row = r[i];
        l[i].len += taken;
        if constexpr (keep) l[i].out += taken;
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
template <bool split, bool keep, int... n>
int measurelanes(std::integer_sequence<int, n...>, int active, const uint32_t* words, const uint8_t* bytes,
                 uint8_t* kept, lane1* l, uint32_t rounds, uint32_t* steps) {
    int hit = 0;
    (void)((active == n + 1 && ((hit = measure<n + 1, split, keep>(words, bytes, kept, l, rounds, steps)), true)) ||
           ...);
    return hit;
}
template <bool split, int... n>
void emitlanes(std::integer_sequence<int, n...>, int active, const uint32_t* words, const uint8_t* bytes, lane2* l,
               uint32_t rounds, uint8_t* window, uint32_t base) {
    (void)((active == n + 1 && (emit<n + 1, split>(words, bytes, l, rounds, window, base), true)) || ...);
}
constexpr auto lanecounts = std::make_integer_sequence<int, maxlanes>();

// The kept text: each lane writes the bytes of its segments one after another into
// pieces of the kept area, taking the next free piece when one is full, and a piece
// names the one that continues it. When no piece is left, the pass keeps nothing more:
// the segments the lanes hold then, and those after them, are walked again.
constexpr uint32_t piecebytes = 8192;
// Pieces lie a few cache lines apart beyond their size, so that lanes writing at the same
// pace do not write into the same cache sets.
constexpr uint32_t piecestride = piecebytes + 320;
constexpr uint32_t npieces = uint32_t(sizeof(walkmarks::kept) / piecestride);
static_assert(npieces <= sizeof(walkmarks::nextpiece) / sizeof(walkmarks::nextpiece[0]));
// Blocks of up to this many entries keep what the area holds; of a larger one it would
// keep under a third, and the marks of the largest take the memory it needs.
constexpr uint32_t keptmost = 1u << 21;

inline uint32_t piecestart(uint32_t p) { return p * piecestride; }
inline uint32_t pieceof(uint32_t at) { return at / piecestride; }

// Measures every segment; false when they take more steps than a well-formed block has.
// With keep, the bytes of every segment are kept too while the area has room (m.kept,
// m.segoff).
template <bool split, bool keep>
bool firstpass(walkmarks& m, const uint32_t* words, const uint8_t* bytes, uint32_t entries) {
    const int nlanes = firstlanes(entries);
    const uint64_t limit = entries - 1;
    uint64_t total = 0;
    uint32_t queue = 0;  // next to start: 0 is the segment from row 0, q the one from marks[q - 1]
    uint32_t freepiece = 0;
    bool keeping = keep;
    lane1 l[maxlanes];
    int active = 0;
    // The segments of the lanes that hold one are not kept after all.
    auto stopkeeping = [&] {
        keeping = false;
        for (int i = 0; i < active; ++i) m.segoff[l[i].seg] = notkept;
    };
    // A lane whose piece is full goes on in the next free one; false when none is left.
    auto room = [&](lane1& x) {
        if (x.out < x.end) return true;
        if (freepiece == npieces) return false;
        const uint32_t p = freepiece++;
        if (x.end != 0) m.nextpiece[pieceof(x.out)] = p;
        x.out = piecestart(p);
        x.end = x.out + piecebytes;
        return true;
    };
    auto startlane = [&](lane1& x) {
        while (queue <= m.nmarks && queue - 1 == m.eotmark) ++queue;
        if (queue > m.nmarks) return false;
        const uint32_t seg = queue == 0 ? m.nmarks : queue - 1;
        const uint32_t row = queue == 0 ? 0 : m.marks[seg].row;
        const uint32_t first = queue == 0 ? words[0] : m.marks[seg].word;
        ++queue;
        ++total;
        x.row = entrylink<split>(first);
        x.len = 1;
        x.seg = seg;
        m.segoff[seg] = notkept;
        if (keeping && !room(x)) stopkeeping();
        if (keeping) {
            m.segoff[seg] = x.out;
            m.kept[x.out++] = entrybyte<split>(bytes, row, first);
        }
        return true;
    };
    for (int i = 0; i < nlanes; ++i) l[i].out = l[i].end = 0;
    while (active < nlanes && startlane(l[active])) ++active;
    while (active > 0) {
        if (total > limit) return false;
        uint64_t rounds = std::max<uint64_t>(1, std::min<uint64_t>((limit - total) / uint32_t(active), 1u << 26));
        for (int i = 0; keeping && i < active; ++i) {
            if (room(l[i])) rounds = std::min<uint64_t>(rounds, l[i].end - l[i].out);
            else stopkeeping();
        }
        uint32_t steps = 0;
        const int hit = keep && keeping ? measurelanes<split, true>(lanecounts, active, words, bytes, m.kept, l, uint32_t(rounds), &steps)
                                : measurelanes<split, false>(lanecounts, active, words, bytes, m.kept, l, uint32_t(rounds), &steps);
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

// Copies the kept bytes at..at+n-1 of the kept area, following the piece links, to d;
// returns where the next byte of that segment is.
uint32_t copykept(const walkmarks& m, uint32_t at, uint32_t n, uint8_t* d) {
    while (n > 0) {
        const uint32_t piece = pieceof(at);
        const uint32_t end = piecestart(piece) + piecebytes;
        if (at == end) {
            at = piecestart(m.nextpiece[piece]);
            continue;
        }
        const uint32_t k = std::min(n, end - at);
        memcpy(d, m.kept + at, k);
        d += k, at += k, n -= k;
    }
    return at;
}

// The segments in chain order into the window: a kept one is copied, the others are
// walked by the lanes side by side. The window's first half goes out once every lane
// and every segment still to start lies past it, and its second half moves down: the
// lanes never wait for a window to drain. Segments are disjoint stretches of the text,
// so at most one lane, or one copy, waits at the window's end at a time.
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
    uint32_t copied = 0, at = 0;  // of segment c when kept: bytes copied, where its next one is
    uint32_t base = 0;  // text position of the window's first byte
    for (;;) {
        const uint32_t limit = base + std::min(size, textlen - base);
        while (c < m.nchain && m.chainpos[c] < limit) {
            const uint32_t seg = m.chain[c];
            const uint32_t pos = m.chainpos[c];
            if (m.segoff[seg] != notkept) {
                if (copied == 0) at = m.segoff[seg];
                const uint32_t n = std::min(m.seglen[seg] - copied, limit - (pos + copied));
                at = copykept(m, at, n, bo.buf + (pos + copied - base));
                copied += n;
                if (copied < m.seglen[seg]) break;
                copied = 0;
            } else {
                if (held == nlanes) break;
                const uint32_t row = seg == m.nmarks ? 0 : m.marks[seg].row;
                l[held++] = {row, pos, pos + m.seglen[seg]};
            }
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
        // Every byte before done is written.
        uint32_t done = c < m.nchain ? m.chainpos[c] + copied : textlen;
        for (int i = 0; i < held; ++i) done = std::min(done, l[i].pos);
        if (done == textlen) break;
        if (held == 0 && done > base) {
            // Nothing is walked: all that is written goes out.
            bo.n = done - base;
            flushout(bo);
            base = done;
        } else if (done >= base + half) {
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
    const bool keep = write && entries <= keptmost;
    const bool linked = (keep ? firstpass<split, true>(m, s.words, s.bytes, entries)
                              : firstpass<split, false>(m, s.words, s.bytes, entries)) &&
                        link(m, entries);
    restoremarks(m, s.words);
    if (!linked) return false;
    if constexpr (write) secondpass<split>(m, s, entries, x.out);
    return true;
}

// The walk on several threads. The phases are those of the walk above, each shared out
// in small claims: ranks to next rows by stretches of entries, the measure of segments
// one at a time (each thread's lanes pull the next one), and the text of the segments,
// in chain order, each written straight into its place in the block's whole text. The
// marks and the link, which are short, run on the lead's thread (the caller's) between
// them. Each shared phase is a group of jobs on the pool that the lead waits for: a job
// takes claims until none is left, so one that starts late (its worker was busy) adds
// only what it finds, and one not started by then the lead's wait runs, finding nothing.

enum walkphase { ranks, measures, texts };

constexpr uint32_t rankstretch = 1u << 16;  // entries of one claim of the rank phase

struct sharedwalk {
    blockstore* store;
    walkmarks* marks;
    const uint32_t* starting;
    uint32_t entries;
    uint8_t* text;
    std::atomic<uint32_t> nextrank{0}, nextseg{0}, nextchain{0};
    std::atomic<uint64_t> steps{0};    // of the measure, all threads together
    std::atomic<bool> toolong{false};  // more steps than a well-formed block has
};

template <bool split>
void rankshare(sharedwalk& w) {
    for (;;) {
        const uint32_t from = w.nextrank.fetch_add(rankstretch, std::memory_order_relaxed);
        if (from >= w.entries) return;
        const uint32_t to = w.entries - from > rankstretch ? from + rankstretch : w.entries;
        for (uint32_t e = from; e < to; ++e) addtolink<split>(w.store->words, w.store->bytes, e, w.starting);
    }
}

// The first pass's measure, without keeping, on segments pulled one at a time. The steps
// of all threads are counted together, so that a store whose walk does not end on marks
// stops within a few times the steps of a well-formed block.
template <bool split>
void measureshare(sharedwalk& w) {
    const walkmarks& m = *w.marks;
    const uint32_t* words = w.store->words;
    const uint8_t* bytes = w.store->bytes;
    const uint64_t limit = w.entries - 1;
    const int nlanes = firstlanes(w.entries);
    lane1 l[maxlanes];
    int active = 0;
    uint64_t pending = 0;  // steps not yet counted in w.steps
    auto startlane = [&](lane1& x) {
        for (;;) {
            const uint32_t queue = w.nextseg.fetch_add(1, std::memory_order_relaxed);
            if (queue > m.nmarks) return false;
            if (queue != 0 && queue - 1 == m.eotmark) continue;
            const uint32_t seg = queue == 0 ? m.nmarks : queue - 1;
            const uint32_t first = queue == 0 ? words[0] : m.marks[seg].word;
            x = {entrylink<split>(first), 1, seg, 0, 0};
            ++pending;
            return true;
        }
    };
    while (active < nlanes && startlane(l[active])) ++active;
    while (active > 0) {
        const uint64_t all = w.steps.fetch_add(pending, std::memory_order_relaxed) + pending;
        pending = 0;
        if (all > limit) w.toolong.store(true, std::memory_order_relaxed);
        if (w.toolong.load(std::memory_order_relaxed)) return;
        const uint64_t rounds = std::max<uint64_t>(1, std::min<uint64_t>((limit - all) / uint32_t(active), 1u << 26));
        uint32_t steps = 0;
        const int hit = measurelanes<split, false>(lanecounts, active, words, bytes, nullptr, l, uint32_t(rounds), &steps);
        pending += steps;
        if (hit == active) continue;
        w.marks->seglen[l[hit].seg] = l[hit].len;
        w.marks->segend[l[hit].seg] = markat(m, l[hit].row);
        if (!startlane(l[hit])) l[hit] = l[--active];
    }
    if (w.steps.fetch_add(pending, std::memory_order_relaxed) + pending > limit)
        w.toolong.store(true, std::memory_order_relaxed);
}

// The linked segments, pulled in chain order, each walked into its place in the text.
template <bool split>
void emitshare(sharedwalk& w) {
    const walkmarks& m = *w.marks;
    const int nlanes = secondlanes(w.entries);
    lane2 l[maxlanes];
    int active = 0;
    auto startlane = [&](lane2& x) {
        const uint32_t c = w.nextchain.fetch_add(1, std::memory_order_relaxed);
        if (c >= m.nchain) return false;
        const uint32_t seg = m.chain[c];
        x = {seg == m.nmarks ? 0 : m.marks[seg].row, m.chainpos[c], m.chainpos[c] + m.seglen[seg]};
        return true;
    };
    while (active < nlanes && startlane(l[active])) ++active;
    while (active > 0) {
        uint32_t rounds = UINT32_MAX;
        for (int i = 0; i < active; ++i) rounds = std::min(rounds, l[i].end - l[i].pos);
        emitlanes<split>(lanecounts, active, w.store->words, w.store->bytes, l, rounds, w.text, 0);
        for (int i = 0; i < active;)
            if (l[i].pos < l[i].end) ++i;
            else if (!startlane(l[i])) l[i] = l[--active];
    }
}

// The claims of phase p, by any thread.
template <bool split>
void workphase(sharedwalk& w, int p) {
    if (p == ranks) rankshare<split>(w);
    if (p == measures) measureshare<split>(w);
    if (p == texts) emitshare<split>(w);
}

// A helper's job: the claims of one phase.
struct phasejob {
    sharedwalk* w;
    int phase;
};

void helpphase(void* user) {
    const phasejob& j = *static_cast<const phasejob*>(user);
    if (j.w->store->split) workphase<true>(*j.w, j.phase);
    else workphase<false>(*j.w, j.phase);
}

// The lead opens phase p to helpers jobs on pool, takes its claims with them, and
// returns once every job has finished (what the lead wrote before submitting, the marks
// and the chain, is there for the jobs through the pool's lock).
template <bool split>
void leadphase(sharedwalk& w, int p, vuskpool::pool* pool, int helpers) {
    vuskpool::group g;
    phasejob j{&w, p};
    for (int i = 0; i < helpers; ++i) vuskpool::submit(pool, &g, helpphase, &j);
    workphase<split>(w, p);
    vuskpool::wait(pool, &g);
}

// The text's room for a block of entries, grown where it is short; false without it,
// or where it does not fit in the text's ledger (the room it had is then given back).
// In huge pages where the system has them, as the store: the threads that write the
// text at once then fault in few pages, not one each 4 KB under the same lock.
bool textroom(walktext& t, const blockstore& s, uint64_t bytes) {
    const uint64_t held = storepagebytes(uint32_t(s.capacity));
    if (t.ledger && held > t.store) {
        t.ledger->used.fetch_add(held - t.store, std::memory_order_relaxed);
        t.store = held;
    }
    if (t.room >= bytes) return true;
    freetext(t);
    if (!takememory(t.ledger, bytes)) return false;
    t.data = static_cast<uint8_t*>(bytes <= SIZE_MAX ? calloc(1, size_t(bytes)) : nullptr);
    t.room = t.data ? bytes : 0;
    if (!t.data) givememory(t.ledger, bytes);
    advisehuge(t.data, t.room);
    return t.data != nullptr;
}

// False when the rows do not form one cycle; nothing of the block is written then. The
// walk's helpers: helpers jobs on pool in each shared phase. With write and no room for
// the text (x.text), the measured segments are written by the second pass on this
// thread alone, through the output window.
template <bool split>
bool walkshared(expander& x, uint32_t entries, uint32_t eotrow, vuskpool::pool* pool, int helpers, bool write) {
    const bool whole = write && textroom(x.text, x.store, entries - 1);
    sharedwalk w;
    w.store = &x.store;
    w.marks = &x.marks;
    w.starting = x.charcount;
    w.entries = entries;
    w.text = whole ? x.text.data : nullptr;
    leadphase<split>(w, ranks, pool, helpers);
    placemarks<split>(*w.marks, w.store->words, entries, eotrow);
    leadphase<split>(w, measures, pool, helpers);
    const bool linked = !w.toolong.load(std::memory_order_relaxed) && link(*w.marks, entries);
    restoremarks(*w.marks, w.store->words);
    if (!linked) return false;
    if (whole) {
        leadphase<split>(w, texts, pool, helpers);
        putbytes(x.out, w.text, entries - 1);
    } else if (write) {
        // Nothing was kept by the shared measure: every segment is walked again.
        for (uint32_t k = 0; k <= w.marks->nmarks; ++k) w.marks->segoff[k] = notkept;
        secondpass<split>(*w.marks, x.store, entries, x.out);
    }
    return true;
}

// The walk on threads threads (the caller's among them) with pool's workers, or, without
// a pool, on a pool of the call's own.
template <bool split>
bool walkon(expander& x, uint32_t entries, uint32_t eotrow, int threads, vuskpool::pool* pool, bool write) {
    if (pool) return walkshared<split>(x, entries, eotrow, pool, threads - 1, write);
    vuskpool::pool* own = new (std::nothrow) vuskpool::pool;
    if (!own) return write ? walk<split, true>(x, entries, eotrow) : walk<split, false>(x, entries, eotrow);
    vuskpool::setthreads(own, threads - 1);
    const bool cycle = walkshared<split>(x, entries, eotrow, own, threads - 1, write);
    delete own;
    return cycle;
}

// threads: threads given the walk (the caller's among them); pool: the workers that
// may help (null: none but a pool of the call's own for threads); large: helpers on pool
// may join it where some are idle.
template <bool write>
failure walkblock(expander& x, uint32_t entries, uint32_t eotrow, int threads, vuskpool::pool* pool, bool large) {
    uint32_t* const charcount = x.charcount;
    if (charcount[vuskformat::eotvalue] != 1) return noteot;
    // Starting rows of the byte values: row 0 is the rotation that starts with the
    // end-of-text value.
    uint32_t start = 1;
    for (uint32_t v = 0; v < vuskformat::eotvalue; ++v) {
        const uint32_t c = charcount[v];
        charcount[v] = start;
        start += c;
    }
    // Every row computed lies below entries: a rank is below its value's count.
    const bool split = x.store.split;
    // The pool's workers may join a block too large for the first pass to keep its text,
    // which the walk alone then takes as long shared or not, and a smaller one where one
    // is idle now: one job for each worker the pool has.
    const bool shareable = eotrow != 0 && entries - 1 >= minsegmented;
    if (threads <= 1 && shareable && pool && large && (entries > keptmost || vuskpool::idlecount(pool) > 0))
        threads = 1 + vuskpool::threadcount(pool);
    bool cycle;
    if (threads > 1 && shareable)
        cycle = split ? walkon<true>(x, entries, eotrow, threads, pool, write)
                      : walkon<false>(x, entries, eotrow, threads, pool, write);
    else
        cycle = split ? walk<true, write>(x, entries, eotrow) : walk<false, write>(x, entries, eotrow);
    return cycle ? ok : transformwrong;
}

// Threads given the walk of a block of entries, of the threads given.
int walkthreadsfor(int threads, uint32_t entries) { return threads > 1 && entries >= sharedwalkleast ? threads : 1; }

}  // namespace

bool takememory(memoryledger* l, uint64_t bytes) {
    if (!l) return true;
    uint64_t used = l->used.load(std::memory_order_relaxed);
    do {
        if (bytes > l->total || used > l->total - bytes) return false;
    } while (!l->used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void givememory(memoryledger* l, uint64_t bytes) {
    if (l) l->used.fetch_sub(bytes, std::memory_order_relaxed);
}

void freetext(walktext& t) {
    if (t.data) givememory(t.ledger, t.room);
    free(t.data);
    t.data = nullptr;
    t.room = 0;
}

failure writeblock(expander& x, uint32_t entries, uint32_t eotrow, int threads, vuskpool::pool* pool) {
    return walkblock<true>(x, entries, eotrow, walkthreadsfor(threads, entries), pool, entries >= sharedwalkleast);
}

// The checks of writeblock without writing a byte, for vuskrecover.
failure checkblock(expander& x, uint32_t entries, uint32_t eotrow, int threads, vuskpool::pool* pool) {
    return walkblock<false>(x, entries, eotrow, walkthreadsfor(threads, entries), pool, entries >= sharedwalkleast);
}

failure walkblockshared(expander& x, uint32_t entries, uint32_t eotrow, int threads, bool write,
                        vuskpool::pool* pool) {
    return write ? walkblock<true>(x, entries, eotrow, threads, pool, true)
                 : walkblock<false>(x, entries, eotrow, threads, pool, true);
}

}  // namespace lorv
