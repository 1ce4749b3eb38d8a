// What the expander adds for vuskrecover: the bit reader's memory source, the count of
// a block's entries without a store, the cycle check without output, the quiet table
// check, and the scan of blocks at any bit with its cheap filter of positions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bitreader.h"
#include "blockwriter.h"
#include "decode.h"
#include "expand.h"
#include "expander.h"
#include "format.h"
#include "memfile.h"
#include "texts.h"
#include "prologue.h"
#include "scan.h"
#include "walk.h"
#include "window.h"

// The block search, short of its scratch memory, must find the same positions by the
// whole check of every header position.
#include "refusecalloc.h"

namespace {

using namespace lorv;

// The same refills and takes through a file and through memory give the same bits,
// end-of-file counts and failures, over sizes around the memory windows (256 bytes,
// then twice as many each time) and the file's.
TEST(memorysource, readsasthefile) {
    const size_t window = sizeof(bitreader::buf);
    static bitreader file, memory;
    std::mt19937 rng(7);
    for (size_t size : {size_t(0), size_t(1), size_t(9), size_t(255), size_t(256), size_t(257), size_t(767),
                        size_t(768), size_t(769), window - 1, window + 3, 3 * window + 11}) {
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<uint8_t> bytes(size);
            for (auto& b : bytes) b = uint8_t(rng());
            memfile mf(bytes);
            startreader(file, mf.f);
            startmemreader(memory, bytes.data(), bytes.size());
            for (uint64_t op = 0;; ++op) {
                const int need = 1 + int(rng() % 24);
                const bool ok = refill(file, need);
                ASSERT_EQ(refill(memory, need), ok) << size << " op " << op;
                if (!ok) {
                    EXPECT_EQ(memory.fail, file.fail);
                    break;
                }
                const int k = 1 + int(rng() % uint32_t(need));
                ASSERT_EQ(take(memory, k), take(file, k)) << size << " op " << op;
                ASSERT_EQ(memory.eofcount, file.eofcount);
                ASSERT_EQ(consumedpastend(memory), consumedpastend(file));
                ASSERT_EQ(memory.narrow, file.narrow);
            }
        }
    }
}

expander x;

// The prologue of the first block of file read into x.
void readfirst(const std::vector<uint8_t>& file) {
    startmemreader(x.reader, file.data(), file.size());
    for (uint32_t& c : x.charcount) c = 0;
    ASSERT_EQ(readprologue(x), ok);
}

// Counting a block's entries gives what decoding it into the store gives, in both the
// loop for blocks of at most eight values and the general one, with several tables; a
// limit below the entries fails as the store's size does.
TEST(countblock, entriesandcountsasdecoded) {
    ASSERT_TRUE(allocstore(x.store, 100000));
    struct row {
        std::string text;
        int ntables;
    };
    const row rows[] = {{"", 1},
                        {"banana", 1},
                        {std::string(5000, 'a') + randomcodes(3000, 4, 1), 1},
                        {randomcodes(20000, 200, 2), 1},
                        {randomcodes(20000, 6, 3) + std::string(9000, 'z'), 3},
                        {randomcodes(30000, 120, 4), 8}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text.size());
        bitwriter bw;
        if (r.ntables == 1) {
            putblock(bw, r.text);
        } else {
            std::vector<uint32_t> used, syms;
            blocksymbols(r.text, used, syms);
            std::vector<std::vector<uint32_t>> tables(size_t(r.ntables), flatlengths(int(used.size()) + 2));
            std::vector<int> groups;
            for (size_t g = 0; g * 25 < syms.size(); ++g) groups.push_back(int(g % size_t(r.ntables)));
            putblockwith(bw, r.text, 0, groups, tables);
        }
        const std::vector<uint8_t> file = bw.finish();
        readfirst(file);
        uint32_t entries = 0, eotrow = 0;
        ASSERT_EQ(decodeblock(x, 100000, &entries, &eotrow), ok);
        EXPECT_EQ(entries, r.text.size() + 1);
        const uint64_t decodedat = consumed(x.reader);
        std::vector<uint32_t> decoded(x.charcount, x.charcount + vuskformat::ncounters);
        readfirst(file);
        uint32_t counted = 0;
        ASSERT_EQ(countblock(x, uint32_t(maxblockentries), &counted), ok);
        EXPECT_EQ(counted, entries);
        EXPECT_EQ(consumed(x.reader), decodedat);
        EXPECT_EQ(std::vector<uint32_t>(x.charcount, x.charcount + vuskformat::ncounters), decoded);
        readfirst(file);
        EXPECT_STREQ(failedtext(countblock(x, entries - 1, &counted)), "blocksize too small");
    }
    freestore(x.store);
}

// Fills x's store with values as the decoder does; the entry of the end of text.
uint32_t fill(const std::vector<uint32_t>& values) {
    for (uint32_t& c : x.charcount) c = 0;
    uint32_t eotrow = 0;
    for (size_t e = 0; e < values.size(); ++e) {
        const uint32_t v = values[e];
        if (v == vuskformat::eotvalue) eotrow = uint32_t(e);
        if (x.store.split) x.store.words[e] = x.charcount[v], x.store.bytes[e] = uint8_t(v);
        else x.store.words[e] = (v & 0xFF) << 24 | x.charcount[v];
        ++x.charcount[v];
    }
    return eotrow;
}

// The check without output says what the walk says, for well-formed stores and broken
// ones, plain and in segments, in both layouts.
TEST(checkblock, agreeswiththewalk) {
    std::mt19937 rng(3);
    memsink sink;
    for (uint32_t blocksize : {100000u, 17000000u}) {
        ASSERT_TRUE(allocstore(x.store, blocksize));
        for (size_t n : {0u, 1u, 7u, 2047u, 2049u, 50000u}) {
            const std::vector<uint32_t> good = blocksort(randomcodes(n, n < 100 ? 3 : 60, unsigned(n)));
            std::vector<std::vector<uint32_t>> stores = {good};
            for (int k = 0; k < 4 && n > 2; ++k) {
                std::vector<uint32_t> v = good;
                std::swap(v[rng() % v.size()], v[rng() % v.size()]);
                stores.push_back(v);
            }
            std::vector<uint32_t> twoeot = good;
            twoeot[0] = vuskformat::eotvalue;
            stores.push_back(twoeot);
            for (const auto& v : stores) {
                const uint32_t entries = uint32_t(v.size());
                const char* checked = failedtext(checkblock(x, entries, fill(v)));
                startout(x.out, sink.f);
                const char* walked = failedtext(writeblock(x, entries, fill(v)));
                x.out.n = 0;
                EXPECT_EQ(checked == nullptr, walked == nullptr) << n;
                if (checked && walked) {
                    EXPECT_STREQ(checked, walked);
                }
            }
        }
        freestore(x.store);
    }
}

// Lengths that form no complete code fail alike with and without a receiver of the
// diagnostics: with one it gets genhuffdec's text, without one nothing is printed (as
// the scanner's tries need).
TEST(diagnostics, incompletecodereportsonlytoitsreceiver) {
    bitwriter bw;
    putheader(bw, 1, 0);
    putusage(bw, {97, vuskformat::eotvalue});
    putlengths(bw, {2, 2, 2, 3});  // S = 4: an incomplete code
    const std::vector<uint8_t> file = bw.finish();
    for (bool receiver : {true, false}) {
        std::string got;
        const diagnostics diag{
            receiver ? lorv::messagefn([](void* u, const char* t) { *static_cast<std::string*>(u) += t; }) : nullptr,
            &got};
        fflush(stderr);
        const int saved = dup(2);
        FILE* capture = tmpfile();
        dup2(fileno(capture), 2);
        startmemreader(x.reader, file.data(), file.size());
        const char* f = failedtext(readprologue(x, diag));
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fseek(capture, 0, SEEK_END);
        const long printed = ftell(capture);
        fclose(capture);
        EXPECT_STREQ(f, "decode tables wrong");
        EXPECT_EQ(printed, 0) << receiver;
        EXPECT_EQ(got, receiver ? "genhuffdec error in code sum ffffffff" : "") << receiver;
    }
}

// Blocks back to back in mid-byte, of one and of several tables, at every group size:
// each is found where it starts, ends where the next starts, and the filter of
// positions never passes over a start, whatever bit it is asked from.
TEST(scanblock, findseveryblockwhereitstarts) {
    bitwriter bw;
    std::vector<uint64_t> starts;
    std::vector<uint64_t> entries;
    for (int b = 0; b < 10; ++b) {
        starts.push_back(bw.total);
        const std::string text = randomcodes(200 + 150 * size_t(b), b % 2 ? 5 : 90, unsigned(b));
        entries.push_back(text.size() + 1);
        if (b % 3 == 0) {
            putblock(bw, text);
        } else {
            std::vector<uint32_t> used, syms;
            blocksymbols(text, used, syms);
            const int ntables = 2 + b % 7;
            std::vector<std::vector<uint32_t>> tables(size_t(ntables), flatlengths(int(used.size()) + 2));
            std::vector<int> groups;
            const int groupcode = b % 4;
            for (size_t g = 0; g * (size_t(25) << groupcode) < syms.size(); ++g) groups.push_back(int((g * 5) % size_t(ntables)));
            putblockwith(bw, text, groupcode, groups, tables);
        }
    }
    starts.push_back(bw.total);
    const std::vector<uint8_t> file = bw.finish();
    static scanner sc;
    ASSERT_TRUE(startscanner(sc, maxblockentries));
    uint32_t fresh[vuskformat::seltablesize] = {};
    for (size_t b = 0; b + 1 < starts.size(); ++b) {
        blockscan s;
        scanblock(sc, file.data(), file.size(), starts[b], fresh, s);
        ASSERT_EQ(s.outcome, readable) << b;
        EXPECT_EQ(s.end, starts[b + 1]) << b;
        EXPECT_EQ(s.entries, entries[b]) << b;
        EXPECT_EQ(s.taken >= file.size(), b + 2 == starts.size()) << b;
        for (uint64_t from = starts[b] > 300 ? starts[b] - 300 : 0; from <= starts[b]; ++from)
            ASSERT_LE(nextstart(file.data(), file.size(), from), starts[b]) << b << " from " << from;
    }
    // A block cut short is not readable; nor is a position past the end.
    blockscan s;
    scanblock(sc, file.data(), file.size() - 1, starts[starts.size() - 2], fresh, s);
    EXPECT_EQ(s.outcome, unreadable);
    EXPECT_TRUE(s.reachedend);
    scanblock(sc, file.data(), file.size(), 8 * file.size(), fresh, s);
    EXPECT_EQ(s.outcome, unreadable);
    EXPECT_EQ(nextstart(file.data(), file.size(), 8 * file.size()), 8 * file.size());
    endscanner(sc);
}

// The search is the first position where the checks of one position pass, from every
// start: over bytes of every kind (random; mostly ones, where most positions have a
// header byte and long runs of one kind; mostly zeros; a real file's blocks), sizes that
// end within a stretch of the search or just past one, and starts near the end; and the
// search bounded below a bit, anywhere.
TEST(nextstart, firstpositionthatfits) {
    std::mt19937_64 rng(11);
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t n : {size_t(1), size_t(9), size_t(200), size_t(256), size_t(257), size_t(600), size_t(3000)})
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<uint8_t> b(n);
            for (auto& x : b) {
                const uint64_t r = rng();
                x = uint8_t(kind == 0 ? r : kind == 1 ? r | rng() | rng() : kind == 2 ? r & rng() & rng() : r | rng());
            }
            inputs.push_back(b);
        }
    bitwriter bw;
    for (int b = 0; b < 6; ++b) putblock(bw, randomcodes(700 + 300 * size_t(b), 2 + 50 * b, unsigned(b)));
    inputs.push_back(bw.finish());
    // Prologues at every bit offset among random bits, over usage tables of short runs,
    // long runs and runs of every length between.
    bitwriter pw;
    for (int b = 0; b < 400; ++b) {
        for (int i = int(rng() % 70); i > 0; --i) pw.put(uint32_t(rng() & 1), 1);
        std::vector<uint32_t> present;
        const uint64_t density = rng() % 5;
        for (uint32_t v = 0; v < 256; ++v)
            if (density == 4 ? (v / (1 + b % 40)) % 2 == 0 : rng() % 4 < density) present.push_back(v);
        present.push_back(vuskformat::eotvalue);
        putheader(pw, 1, b % 4);
        putusage(pw, present);
        putlengths(pw, flatlengths(int(present.size()) + 2));
    }
    inputs.push_back(pw.finish());
    size_t fits = 0;
    for (const auto& b : inputs) {
        const uint64_t nbits = 8 * b.size();
        // The first fitting position from each bit, from the back.
        std::vector<uint64_t> first(nbits + 1, nbits);
        for (uint64_t p = nbits; p-- > 0;) {
            first[p] = startfits(b.data(), b.size(), p) ? p : first[p + 1];
            fits += first[p] == p;
        }
        for (uint64_t from = 0; from <= nbits; from += 1 + rng() % 37) {
            // Bounded: the same first position where it lies before the bound, else the
            // bound (stretch ends and positions just before the bound among them).
            const uint64_t to = from + rng() % 5000;
            const uint64_t want = to < nbits ? (first[from] < to ? first[from] : to) : first[from];
            for (bool refused : {false, canrefusecalloc}) {
                refusefrom = refused ? 0 : SIZE_MAX;
                refuseto = refused ? SIZE_MAX : 0;
                const uint64_t got = nextstart(b.data(), b.size(), from);
                const uint64_t bounded = nextstartbefore(b.data(), b.size(), from, to);
                refusefrom = SIZE_MAX, refuseto = 0;
                ASSERT_EQ(got, first[from]) << b.size() << " bytes from " << from << (refused ? ", no memory" : "");
                ASSERT_EQ(bounded, want) << b.size() << " bytes from " << from << " to " << to
                                         << (refused ? ", no memory" : "");
            }
        }
    }
    EXPECT_GT(fits, 400u);  // the comparison says something only where positions fit
}

// The input window over a file that shrinks between reads: what is left is read and
// the file then ends there, a window never holds bytes past the end, and it moves and
// grows as asked, up to its most.
TEST(inputwindow, fileshrinksbetweenreads) {
    char path[] = "/tmp/windowtestXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes(300000);
    std::mt19937 rng(5);
    for (auto& b : bytes) b = uint8_t(rng());
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    inputwindow w;
    ASSERT_TRUE(startwindow(w, fd, bytes.size(), 65536, 200000));
    ASSERT_EQ(needbytes(w, 1000, 5000), windowok);
    EXPECT_LE(w.base, 1000u);
    EXPECT_GE(w.base + w.len, 6000u);
    EXPECT_EQ(memcmp(w.buf, bytes.data() + w.base, w.len), 0);
    EXPECT_FALSE(atend(w));
    EXPECT_EQ(needbytes(w, 1000, 200001), windowfull);
    ASSERT_EQ(needbytes(w, 30000, 150000), windowok);  // moved and grown
    EXPECT_GE(w.base + w.len, 180000u);
    EXPECT_EQ(memcmp(w.buf, bytes.data() + w.base, w.len), 0);
    ASSERT_EQ(ftruncate(fd, 250000), 0);
    ASSERT_EQ(needbytes(w, 120000, 190000), windowok);
    EXPECT_EQ(w.size, 250000u);
    EXPECT_TRUE(atend(w));
    EXPECT_EQ(w.base + w.len, 250000u);
    EXPECT_EQ(memcmp(w.buf, bytes.data() + w.base, w.len), 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    uint8_t b[16];
    EXPECT_EQ(readat(fd, 100, 16, b), 0);
    endwindow(w);
    close(fd);
    unlink(path);
}

}  // namespace
