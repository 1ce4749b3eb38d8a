// What the expander adds for vuskrecover: the bit reader's memory source, the count of
// a block's entries without a store, the cycle check without output, the quiet table
// check, and the scan of blocks at any bit with its cheap filter of positions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
#include "plainfits.h"
#include "runner.h"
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

// The searches of bytes b against first, the first fitting position from each bit (the
// number of bits where none): from bits at random, from every bit near the end, bounded
// just before, at and after the next fitting position, and chained a piece at a time as
// the restore on threads asks (each from the bit after the last found); with and
// without the search's scratch memory.
void expectsearches(const std::vector<uint8_t>& b, const std::vector<uint64_t>& first, const std::string& name,
                    std::mt19937_64& rng) {
    const uint64_t nbits = 8 * b.size();
    auto want = [&](uint64_t from, uint64_t to) {
        if (to > nbits) to = nbits;
        if (from >= to) return to;
        return first[from] < to ? first[from] : to;
    };
    for (bool refused : {false, canrefusecalloc}) {
        refusefrom = refused ? 0 : SIZE_MAX;
        refuseto = refused ? SIZE_MAX : 0;
        const std::string how = name + (refused ? ", no memory" : "");
        // Each search from a bit at random passes over up to a block: fewer of them over
        // real files, and fewer still where every header is read the whole way.
        const uint64_t tries = (nbits < 100000 ? 400 : 40) / (refused ? 4 : 1);
        std::vector<uint64_t> froms;
        for (uint64_t from = 0; from <= nbits; from += 1 + rng() % (1 + 2 * nbits / tries)) froms.push_back(from);
        for (uint64_t from = nbits > 600 ? nbits - 600 : 0; from <= nbits; ++from) froms.push_back(from);
        for (uint64_t from : froms) {
            ASSERT_EQ(nextstart(b.data(), b.size(), from), first[from]) << how << " from " << from;
            const uint64_t f = first[from];
            for (uint64_t to : {from + rng() % 5000, f - 1, f, f + 1, f + 2 + rng() % 3000, from + 1, nbits + 5})
                ASSERT_EQ(nextstartbefore(b.data(), b.size(), from, to), want(from, to))
                    << how << " from " << from << " to " << to;
        }
        for (uint64_t p = 0; p < nbits;) {
            const uint64_t to = p + 1 + rng() % 150000;
            const uint64_t q = nextstartbefore(b.data(), b.size(), p, to);
            ASSERT_EQ(q, want(p, to)) << how << " chained from " << p << " to " << to;
            p = q < to && q < nbits ? q + 1 : q;
        }
    }
    refusefrom = SIZE_MAX, refuseto = 0;
}

// What the vusk program makes of a corpus file at the switch; nothing where there is no
// corpus or no program.
std::vector<uint8_t> corpusfile(const std::string& name, const std::string& k) {
    const std::string source = std::string(CORPUS) + "/" + name;
    if (std::string(VUSKBIN).empty() || !exists(source)) return {};
    const packedfile p = packfile(VUSKBIN, "x", readfile(source), {k, "-f"});
    EXPECT_EQ(p.status, 0) << name << " " << k << ": " << p.err;
    return std::vector<uint8_t>(p.bytes.begin(), p.bytes.end());
}

// The search is the first position where the checks of one position pass, and the checks
// are the plain ones, at every position: over bytes of every kind (all zeros; all ones,
// where every position has a header byte and the usage table one long run; random;
// mostly ones, with long runs of one kind; mostly zeros; blocks of the test kit;
// prologues at every bit offset; the vusk program's files of corpus files at several
// block sizes), sizes that end within a stretch of the search or just past one.
TEST(nextstart, firstpositionthatfits) {
    std::mt19937_64 rng(11);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
    for (size_t n : {size_t(1), size_t(9), size_t(200), size_t(256), size_t(257), size_t(600), size_t(3000)}) {
        inputs.push_back({"zeros " + std::to_string(n), std::vector<uint8_t>(n, 0)});
        inputs.push_back({"ones " + std::to_string(n), std::vector<uint8_t>(n, 0xFF)});
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<uint8_t> b(n);
            for (auto& x : b) {
                const uint64_t r = rng();
                x = uint8_t(kind == 0 ? r : kind == 1 ? r | rng() | rng() : kind == 2 ? r & rng() & rng() : r | rng());
            }
            inputs.push_back({"random kind " + std::to_string(kind) + ", " + std::to_string(n), b});
        }
    }
    bitwriter bw;
    for (int b = 0; b < 6; ++b) putblock(bw, randomcodes(700 + 300 * size_t(b), 2 + 50 * b, unsigned(b)));
    inputs.push_back({"kit blocks", bw.finish()});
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
    // Lengths that move by a long pending count: a raise of k + 1 (k furthers, then up)
    // from 3 and a lower of k + 3 back to 1, so the table [3, k + 4, 1, 1] fits while
    // k + 4 is at most the longest length; and a long count kept through a same.
    for (int k = 0; k <= 40; ++k)
        for (int shape = 0; shape < 3; ++shape) {
            for (int i = int(rng() % 9); i > 0; --i) pw.put(uint32_t(rng() & 1), 1);
            putheader(pw, 1, 0);
            putusage(pw, {0, vuskformat::eotvalue});
            auto further = [&](int n) {
                for (int i = 0; i < n; ++i) pw.put(vuskformat::lengthfurther, 2);
            };
            pw.put(vuskformat::lengthup, 2);
            if (shape == 2) {
                further(k);
                pw.put(vuskformat::lengthsame, 2);  // 3 again, the count kept
                pw.put(vuskformat::lengthdown, 2);  // 3 - (k + 1)
                pw.put(vuskformat::lengthsame, 2);
                continue;
            }
            further(k);
            pw.put(vuskformat::lengthup, 2);
            further(shape == 0 ? k + 2 : 0);
            if (shape == 1)
                for (int i = 0; i < k + 3; ++i) pw.put(vuskformat::lengthdown, 2);
            else
                pw.put(vuskformat::lengthdown, 2);
            pw.put(vuskformat::lengthsame, 2);
        }
    inputs.push_back({"prologues", pw.finish()});
    // Usage codes that cover one value each (kinds alternating, digits 1), so that a walk
    // takes nvalues codes, with header bytes at random bits: the walks of the last
    // positions of a stretch reach furthest past it.
    for (uint8_t slow : {uint8_t(0x22), uint8_t(0x88)}) {
        bitwriter sw;
        for (int i = 0; i < 1500; ++i) {
            if (rng() % 40 == 0) sw.put(0xE0 | uint32_t(rng() & 0x1F), 8);
            sw.put(rng() % 8 == 0 ? uint32_t(rng() & 0xFF) : slow, rng() % 16 == 0 ? 1 + int(rng() % 7) : 8);
        }
        inputs.push_back({"slow usage " + std::to_string(slow), sw.finish()});
    }
    size_t real = 0;
    for (const auto& [name, k] : {std::pair<const char*, const char*>{"cantrbry/alice29.txt", "-K1"},
                                  {"cantrbry/alice29.txt", "-K100"}, {"cantrbry/alice29.txt", "-K200"},
                                  {"cantrbry/kennedy.xls", "-K900"}, {"snappy/fireworks.jpeg", "-K200"}}) {
        std::vector<uint8_t> f = corpusfile(name, k);
        if (f.empty()) continue;
        ++real;
        inputs.push_back({std::string(name) + " " + k, std::move(f)});
    }
    if (real == 0) std::printf("no corpus or no vusk: the search is not tried on real files\n");
    size_t fits = 0;
    for (const auto& [name, b] : inputs) {
        const uint64_t nbits = 8 * b.size();
        // The first fitting position from each bit, from the back.
        std::vector<uint64_t> first(nbits + 1, nbits);
        for (uint64_t p = nbits; p-- > 0;) {
            const bool plain = plainfits(b.data(), b.size(), p);
            ASSERT_EQ(startfits(b.data(), b.size(), p), plain) << name << " at " << p;
            first[p] = plain ? p : first[p + 1];
            fits += plain;
        }
        expectsearches(b, first, name, rng);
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
