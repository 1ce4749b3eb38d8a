// The search over a damaged file. Blocks are read as the restorer reads them, each
// starting at the bit after the end of the one before, until one cannot be read.
//
// Where the search starts: the block read last may itself have been hit at its end. A
// hit that moves its end-of-block symbol can leave it readable and make the next block
// start at the wrong bit, anywhere after the last block's first bit. So the search starts
// at the bit after the last readable block's first bit, not where reading broke; a block
// found inside that last block shows that it was hit, and it is dropped.
//
// A position is taken as the next start when a readable block starts there and is
// followed by the end of the file or by another readable block: a readable block at a
// chance position is rare, two in a row far rarer. A readable block that the search
// meets on the way there but whose follower cannot be read is kept as a piece of its
// own when that follower's prologue is well formed (its damage lies further on), or
// when it holds as many entries as the smallest blocks vusk writes: so an untouched
// block between two hit ones is not lost. The readable blocks found at chance positions
// hold a handful of entries: one end of text among many entries whose rows form one
// cycle does not come by chance.
#include "search.h"

#include <sys/mman.h>
#include <unistd.h>

#include "scan.h"

namespace {

// The pages of the mapped input before byte upto go back to the system: the search never
// returns before the last block kept, so what the process holds of the input stays a
// block or two, whatever the file's size. They come back from the file when read again.
void forget(const uint8_t* data, uint64_t upto, uint64_t& forgotten) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t to = upto / page * page;
    if (to <= forgotten) return;
    madvise(const_cast<uint8_t*>(data) + forgotten, size_t(to - forgotten), MADV_DONTNEED);
    forgotten = to;
}

// Entries of the smallest blocks vusk writes (-K1), its last block aside.
constexpr uint64_t lonemin = 1000;

// One block tried at a bit. The last try is kept, since an accepted position's next
// block is tried twice (as its follower, then as the next block read).
struct tryer {
    const uint8_t* data;
    uint64_t nbytes;
    uint64_t lastat = UINT64_MAX;
    bool lastok = false;
    lorv::blockscan last{};

    bool at(uint64_t p, lorv::blockscan& b) {
        if (p != lastat) {
            lastat = p;
            lastok = lorv::scanblock(data, nbytes, p, last);
        }
        b = last;
        return lastok;
    }
    // The file ends after the block: it holds no byte the restorer has not taken in.
    bool ends(const lorv::blockscan& b) const { return b.taken >= nbytes; }
};

// The first position at or after from where a readable block starts that is followed
// by the end of the file or another readable block; nbits when there is none. Readable
// blocks met before it that may be real go to lone, in order.
uint64_t searchfrom(tryer& t, uint64_t from, uint64_t nbits, std::vector<foundblock>& lone) {
    lorv::blockscan b, next;
    for (uint64_t q = lorv::nextstart(t.data, t.nbytes, from); q < nbits; q = lorv::nextstart(t.data, t.nbytes, q + 1)) {
        if (!t.at(q, b)) continue;
        if (t.ends(b) || t.at(b.end, next)) return q;
        if (next.prologue || b.entries >= lonemin) lone.push_back({q, b.end, b.entries});
    }
    return nbits;
}

}  // namespace

const char* mapblocks(const uint8_t* data, uint64_t nbytes, filemap& m) {
    m = filemap{};
    m.nbits = 8 * nbytes;
    tryer t{data, nbytes};
    bool newpiece = true;
    uint64_t p = 0;
    std::vector<foundblock> lone;
    uint64_t forgotten = 0;
    for (;;) {
        lorv::blockscan b;
        if (p < m.nbits && t.at(p, b)) {
            if (newpiece) m.pieces.push_back(m.blocks.size());
            newpiece = false;
            if (!m.blocks.empty()) forget(data, m.blocks.back().start / 8, forgotten);
            m.blocks.push_back({p, b.end, b.entries});
            if (t.ends(b)) {
                m.endsfile = true;
                return nullptr;
            }
            p = b.end;
            continue;
        }
        if (const char* f = lorv::scanfailure()) return f;
        const uint64_t from = m.blocks.empty() ? p + 1 : m.blocks.back().start + 1;
        lone.clear();
        const uint64_t q = searchfrom(t, from, m.nbits, lone);
        if (const char* f = lorv::scanfailure()) return f;
        if (!m.blocks.empty() && q < m.blocks.back().end) {
            m.blocks.pop_back();
            if (m.pieces.back() == m.blocks.size()) m.pieces.pop_back();
        }
        // Lone blocks between the last kept block and q, none overlapping another.
        uint64_t after = m.blocks.empty() ? 0 : m.blocks.back().end;
        for (const foundblock& x : lone) {
            if (x.start < after || x.end > q) continue;
            m.pieces.push_back(m.blocks.size());
            m.blocks.push_back(x);
            after = x.end;
        }
        if (q == m.nbits) return nullptr;
        newpiece = true;
        p = q;
    }
}
