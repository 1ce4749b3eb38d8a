// The file read in segments: as much as the budget's share, grown from a first read
// that serves the first block, the bytes from the chain's block on kept for the next
// segment; and the reader on a bit of a segment.
#include "parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "decode.h"
#include "store.h"

namespace lorv::threaded {

// The reader on bit at of the segment, as the reader of the whole file stands there
// between blocks (a source in memory reads the same bits from either).
void seekreader(bitreader& br, const segment& s, uint64_t at) {
    startmemreader(br, s.data + at / 8, s.n - at / 8);
    br.memfail = s.final && s.readfail;
    if (at % 8) {
        refill(br, 8);
        drop(br, int(at % 8));
    }
}

// The reader knows that the file holds a byte it has not taken in (morebytes is true
// without asking for more of the source).
bool morebyteshere(const bitreader& br) { return br.narrow < br.s.loaded || br.s.pos < br.s.len || br.memleft > 0; }

// Reads the file into buf until it holds want bytes or the file ends, the buffer grown
// only as the bytes come (a small file takes a small one; first, when known, is the
// size to start with). False when it cannot grow and holds fewer than least bytes.
bool fill(FILE* in, uint8_t** buf, uint64_t* cap, uint64_t* n, uint64_t want, uint64_t least, uint64_t first,
          bool* eof, bool* readfail) {
    while (!*eof && *n < want) {
        uint64_t ask = want - *n < readpiece ? want - *n : readpiece;
        // Into the room there is first: a buffer of the file's own size grows only if
        // the file has grown since.
        if (*cap > *n && *cap - *n < ask) ask = *cap - *n;
        if (*cap == *n) {
            uint64_t c = *cap ? 2 * *cap : readpiece;
            if (c > want) c = want;
            // A file's own size at once, where it is known and fits a segment.
            if (c < first) c = first;
            if (c < *n + ask) c = *n + ask;
            void* p = c <= SIZE_MAX ? realloc(*buf, size_t(c)) : nullptr;
            if (!p) return *n >= least;
            *buf = static_cast<uint8_t*>(p);
            *cap = c;
            advisehuge(p, c);
        }
        const size_t got = fread(*buf + *n, 1, size_t(ask), in);
        *n += got;
        if (got < ask) {
            *eof = true;
            *readfail = ferror(in) != 0;
        }
    }
    return true;
}

// The bytes of a regular file from its position on (0 for others, or when not known).
uint64_t filebytes(FILE* in) {
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t at = ftello(in);
    return at >= 0 && st.st_size > at ? uint64_t(st.st_size - at) : 0;
}

}  // namespace lorv::threaded

namespace lorv {

using namespace threaded;

failure restorethreaded(expander& x, const uint8_t* data, uint64_t n, const restoresettings& set,
                        uint64_t* taken, crew* cr) {
    if (!readycrew(cr, set.threads)) return nomemory;
    // The run's progress counts the file's bytes, from its start.
    const progress pr{set.progress, set.progressuser, 0};
    x.restored = 0;
    static const uint8_t nobytes = 0;
    const segment s{data ? data : &nobytes, n, true, false, 0};
    runstate rs;
    const chainat r = runsegment(x, set, s, 0, &rs, pr, cr);
    *taken = r.taken < n ? r.taken : n;
    closeledger(cr, x);
    return r.fail;
}

failure restorethreaded(expander& x, FILE* in, const restoresettings& set, uint64_t* nin, uint64_t segbytes,
                        crew* cr) {
    if (!readycrew(cr, set.threads)) return nomemory;
    progress pr{set.progress, set.progressuser, 0};
    x.restored = 0;
    if (segbytes == 0) segbytes = thebudget(set.memory).segment;
    const uint64_t guard = segbytes / 4 < guardmost ? segbytes / 4 : guardmost;
    uint8_t* buf = nullptr;
    // First only what the first block is likely to need (more where it needs more), so
    // that a file whose first block is bad is not read further.
    uint64_t cap = 0, n = 0, want = firstread < segbytes ? firstread : segbytes, at = 0, needbyte = none;
    bool eof = false, readfail = false, wasgrow = false;
    runstate rs;
    rs.firstalone = true;
    uint64_t grown = 0;  // bytes held when the chain's block was found too long
    uint64_t taken = 0;  // bytes of the segment taken in when the file ended
    failure f = ok;
    for (;;) {
        // Short of memory, a segment of what fits goes on, as long as it holds more than
        // its guard past the chain's block and more than a block found too long.
        // The chain stops this near the end of the bytes held (a quarter of a first read).
        const uint64_t sguard = want / 4 < guard ? want / 4 : guard;
        const uint64_t least = wasgrow ? grown + 1 : at / 8 + sguard + 1;
        const uint64_t known = filebytes(in);
        if (!fill(in, &buf, &cap, &n, want, least, known < segbytes ? known + 1 : segbytes, &eof, &readfail)) {
            // A first block decoded ahead is written first, as the in-order restore has it.
            const failure walked = walkfirst(x, set, cr, &rs, pr, at);
            f = walked ? walked : nomemory;
            if (walked) taken = rs.decodedtaken;
            break;
        }
        // Another block follows only where the file holds a byte the last one did not take in.
        if (needbyte != none && n <= needbyte) {
            f = readfail ? cannotread : ok;
            taken = n;
            break;
        }
        const segment s{buf, n, eof, readfail, sguard};
        const chainat r = runsegment(x, set, s, at, &rs, pr, cr);
        if (r.state == ended) {
            f = r.fail;
            taken = r.taken < n ? r.taken : n;
            break;
        }
        // The bytes from the chain's block on are kept for the next segment.
        const uint64_t keep = r.at / 8;
        if (keep) memmove(buf, buf + keep, size_t(n - keep));
        n -= keep;
        pr.base += keep;
        rs.reach = rs.reach > keep ? rs.reach - keep : 0;
        rs.decodedtaken = rs.decodedtaken > keep ? rs.decodedtaken - keep : 0;
        at = r.at - 8 * keep;
        needbyte = r.needbyte == none ? none : r.needbyte - keep;
        want = segbytes;
        wasgrow = r.state == grow;
        if (rs.first && !rs.walkahead) want = firstread < segbytes ? firstread : segbytes;
        grown = n;
        // Four times the bytes held: a long block is read again once or twice, not often.
        if (wasgrow && want < 4 * n) want = 4 * n;
    }
    *nin = pr.base + taken;
    free(buf);
    closeledger(cr, x);
    return f;
}

}  // namespace lorv
