// The built vuskrecover on files made by the built vusk and damaged in known ways. The
// original blocks' bit offsets come from vusk's own per-block report (-s2: the bits of
// each block's prologue, selectors and symbols). For every damage kind: each block whose
// bits the damage did not touch comes back byte for byte after lorv; each piece is a run
// of whole original blocks, each starting at its original bit; hit blocks that still
// read as well formed are counted. Then the report of an intact file, and the failures
// with the files they leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <set>

#include "blockwriter.h"
#include "format.h"
#include "runner.h"
#include "texts.h"

namespace {

const std::string vuskbin = VUSKBIN;
const std::string lorvbin = LORVBIN;
const std::string recoverbin = RECOVERBIN;

// A text of words, compressible as prose is.
std::string wordtext(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        std::string w;
        for (int k = 1 + int(rng() % 9); k > 0; --k) w += char('a' + rng() % 26);
        words.push_back(w);
    }
    std::string s;
    while (s.size() < n) s += words[rng() % words.size()] + (rng() % 11 == 0 ? ".\n" : " ");
    s.resize(n);
    return s;
}

// A file made by vusk, with where each of its blocks starts.
struct made {
    std::string sw;                  // lorv's block size switch for it
    std::string file;                // the .vusk bytes
    std::vector<uint64_t> starts;    // bit of each block's start, then the end of the last
    std::vector<std::string> texts;  // each block's text
};

made makefile(const std::string& text, const std::string& sw, const std::vector<std::string>& extra = {}) {
    const std::string d = maketempdir();
    writefile(d + "/t", text);
    std::vector<std::string> args = {"-s2", sw};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("t");
    const runresult r = runprogram(vuskbin, args, d);
    EXPECT_EQ(r.status, 0) << r.err;
    made m{sw, readfile(d + "/t.vusk"), {0}, {}};
    removetree(d);
    // "  block 0: 4999 bytes, 1 table, groups of 25, 0 rounds, bits: 194 prologue, 0 selectors, 9801 symbols"
    size_t at = 0;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        unsigned long long bytes = 0, prologue = 0, selectors = 0, symbols = 0;
        const size_t b = l.find("bits: ");
        if (l.rfind("  block ", 0) != 0 || b == std::string::npos) continue;
        EXPECT_EQ(sscanf(l.c_str(), "  block %*u: %llu bytes", &bytes), 1) << l;
        EXPECT_EQ(sscanf(l.c_str() + b, "bits: %llu prologue, %llu selectors, %llu symbols", &prologue, &selectors, &symbols), 3) << l;
        m.texts.push_back(text.substr(at, bytes));
        at += bytes;
        m.starts.push_back(m.starts.back() + prologue + selectors + symbols);
    }
    EXPECT_EQ(at, text.size()) << "vusk -s2 lists every block";
    EXPECT_EQ((m.starts.back() + 7) / 8, m.file.size()) << "the blocks' bits fill the file";
    return m;
}

size_t nblocks(const made& m) { return m.texts.size(); }

// One change to the file, at positions of the original file.
enum kind { flipbit, zerobytes, cutbytes, insertbytes, shorten };
struct change {
    kind k;
    uint64_t at;  // flipbit: a bit; else a byte (shorten: the bytes kept)
    uint64_t n;   // bytes zeroed, cut or inserted
};

std::string applychanges(std::string f, std::vector<change> cs, unsigned seed) {
    // From the back, so that each change's position is still that of the original.
    std::sort(cs.begin(), cs.end(), [](const change& a, const change& b) {
        return (a.k == flipbit ? a.at / 8 : a.at) > (b.k == flipbit ? b.at / 8 : b.at);
    });
    std::mt19937 rng(seed);
    for (const change& c : cs) {
        switch (c.k) {
        case flipbit: f[c.at / 8] = char(f[c.at / 8] ^ (0x80 >> (c.at % 8))); break;
        case zerobytes: f.replace(c.at, c.n, std::string(std::min<uint64_t>(c.n, f.size() - c.at), '\0')); break;
        case cutbytes: f.erase(c.at, c.n); break;
        case insertbytes: {
            std::string junk(c.n, '\0');
            for (auto& ch : junk) ch = char(rng());
            f.insert(c.at, junk);
            break;
        }
        case shorten: f.resize(c.at); break;
        }
    }
    return f;
}

// True when the change alters or removes a bit of from..to-1, or puts bytes inside it.
bool touches(const change& c, uint64_t from, uint64_t to) {
    switch (c.k) {
    case flipbit: return c.at >= from && c.at < to;
    case zerobytes:
    case cutbytes: return 8 * c.at < to && 8 * (c.at + c.n) > from;
    case insertbytes: return 8 * c.at > from && 8 * c.at < to;
    case shorten: return 8 * c.at < to;
    }
    return true;
}

// Where an original bit (not cut out) lies in the damaged file.
uint64_t moved(const std::vector<change>& cs, uint64_t b) {
    int64_t shift = 0;
    for (const change& c : cs) {
        if (c.k == insertbytes && 8 * c.at <= b) shift += int64_t(8 * c.n);
        if (c.k == cutbytes && 8 * (c.at + c.n) <= b) shift -= int64_t(8 * c.n);
    }
    return uint64_t(int64_t(b) + shift);
}

struct piece {
    size_t number;
    std::string name;
    uint64_t from, to, blocks, entries;
};

std::vector<piece> pieces(const std::string& report) {
    std::vector<piece> ps;
    // "d.vusk: piece 1 d.1.vusk: bits 0-638487, 6 blocks, 300000 entries"
    std::istringstream lines(report);
    for (std::string l; std::getline(lines, l);) {
        const size_t at = l.find(": piece ");
        if (at == std::string::npos) continue;
        piece p{};
        char name[200] = "";
        unsigned long long from = 0, to = 0, blocks = 0, entries = 0;
        const int got = sscanf(l.c_str() + at, ": piece %zu %199[^:]: bits %llu-%llu, %llu block%*[s], %llu entries", &p.number,
                               name, &from, &to, &blocks, &entries);
        const int got1 = got == 6 ? 6 : sscanf(l.c_str() + at, ": piece %zu %199[^:]: bits %llu-%llu, %llu block, %llu entries",
                                                 &p.number, name, &from, &to, &blocks, &entries);
        EXPECT_EQ(got1, 6) << l;
        p.name = name;
        p.from = from, p.to = to, p.blocks = blocks, p.entries = entries;
        ps.push_back(p);
    }
    return ps;
}

// Hit blocks that came back in a piece, by damage kind, and how many of them hold the
// original bytes.
struct hitcount {
    int cases = 0, hit = 0, back = 0, exact = 0;
};
std::map<std::string, hitcount> hits;

// Runs vuskrecover on the damaged file and checks every piece against the original.
void checkcase(const made& m, const std::string& kindname, const std::vector<change>& cs, unsigned seed) {
    const std::string d = maketempdir();
    const std::string damaged = applychanges(m.file, cs, seed);
    writefile(d + "/d.vusk", damaged);
    const runresult r = runprogram(recoverbin, {"d.vusk"}, d);
    const size_t n = nblocks(m);
    std::vector<bool> hit(n);
    for (size_t i = 0; i < n; ++i)
        for (const change& c : cs) hit[i] = hit[i] || touches(c, m.starts[i], m.starts[i + 1]);
    EXPECT_EQ(readfile(d + "/d.vusk"), damaged) << "the input is never changed";
    std::vector<piece> ps = pieces(r.out);
    const bool intact = r.out.find("d.vusk: intact: ") == 0;
    if (intact) {
        // Damage that leaves every block well formed (a flip in the group size of a block
        // of one table, say): the file itself is then the one piece.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(ps.empty());
        EXPECT_EQ(changes({}, snapshot(d)), std::set<std::string>{"+d.vusk"}) << "nothing written";
        ps.push_back({0, "d.vusk", 0, 8 * damaged.size(), n, 0});
    } else if (ps.empty()) {
        EXPECT_EQ(r.status, 2) << r.out << r.err;
    } else {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
    }
    std::vector<int> cover(n, -1);  // piece holding each original block
    hitcount& hc = hits[kindname];
    ++hc.cases;
    for (size_t i = 0; i < n; ++i) hc.hit += hit[i];
    for (const piece& p : ps) {
        // Its first block starts at an original block's first bit.
        size_t first = n;
        for (size_t i = 0; i < n; ++i) {
            const bool cut = std::any_of(cs.begin(), cs.end(), [&](const change& c) {
                return c.k == cutbytes && touches(c, m.starts[i], m.starts[i] + 1);
            });
            if (!cut && moved(cs, m.starts[i]) == p.from) first = i;
        }
        if (first == n || first + p.blocks > n || p.blocks == 0) {
            ADD_FAILURE() << "false start at bit " << p.from << ", or more blocks than the file has\n" << r.out;
            continue;
        }
        const size_t last = first + p.blocks - 1;
        if (!hit[last] && !intact) {
            EXPECT_EQ(p.to, moved(cs, m.starts[last + 1])) << "piece ends where its last block does\n" << r.out;
        }
        if (!intact) {
            EXPECT_EQ(p.name, "d." + std::to_string(p.number) + ".vusk");
        }
        const runresult lr = runprogram(lorvbin, {"-s0", m.sw, p.name}, d);
        EXPECT_EQ(lr.status, 0) << p.name << lr.err;
        const std::string got = readfile(d + "/" + p.name.substr(0, p.name.size() - 5));
        // Blocks are matched from the front up to the first hit one, from the back down
        // to the last; when the lengths add up, every block is matched.
        std::string want;
        for (size_t i = first; i <= last; ++i) want += m.texts[i];
        std::vector<bool> exact(p.blocks, got == want);
        if (got.size() == want.size()) {
            for (size_t i = first, at = 0; i <= last; at += m.texts[i++].size())
                exact[i - first] = got.compare(at, m.texts[i].size(), m.texts[i]) == 0;
        } else {
            for (size_t i = first, at = 0; i <= last && !hit[i]; at += m.texts[i++].size())
                exact[i - first] = got.compare(at, m.texts[i].size(), m.texts[i]) == 0;
            for (size_t i = last + 1, at = got.size(); i-- > first && !hit[i];) {
                if (at < m.texts[i].size()) break;
                at -= m.texts[i].size();
                exact[i - first] = got.compare(at, m.texts[i].size(), m.texts[i]) == 0;
            }
        }
        for (size_t i = first; i <= last; ++i) {
            EXPECT_EQ(cover[i], -1) << "block " << i << " in two pieces";
            cover[i] = int(p.number);
            if (hit[i]) {
                ++hc.back;
                hc.exact += exact[i - first];
            } else {
                EXPECT_TRUE(exact[i - first]) << "untouched block " << i << " restores to other bytes\n" << r.out;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (!hit[i]) {
            EXPECT_NE(cover[i], -1) << "untouched block " << i << " of " << n << " lost\n" << r.out;
        }
    }
    removetree(d);
}

// The files damaged: prose at three block sizes, prose with eight tables switched in
// small groups, and bytes that do not compress.
const std::vector<made>& files() {
    static const std::vector<made> fs = [] {
        const std::string prose = wordtext(60000, 1);
        return std::vector<made>{makefile(prose, "-K1"), makefile(prose, "-K5"), makefile(prose, "-K20"),
                                 makefile(prose, "-K5", {"-m700"}), makefile(randombytes(20000, 2), "-K4")};
    }();
    return fs;
}

// A random bit of block i, past its header byte.
uint64_t bitin(const made& m, size_t i, std::mt19937& rng) {
    return m.starts[i] + 8 + rng() % (m.starts[i + 1] - m.starts[i] - 8);
}
// A random byte well inside the file.
uint64_t bytein(const made& m, std::mt19937& rng) { return 1 + rng() % (m.file.size() - 2); }

TEST(recover, damagekinds) {
    std::mt19937 rng(20261218);
    unsigned seed = 0;
    for (const made& m : files()) {
        SCOPED_TRACE(m.sw + ", " + std::to_string(nblocks(m)) + " blocks");
        ASSERT_GE(nblocks(m), 2u);
        const size_t n = nblocks(m), last = n - 1;
        struct row {
            std::string kind;
            std::vector<change> cs;
        };
        std::vector<row> rows;
        for (size_t i = 0; i < n; ++i) rows.push_back({"bit flipped", {{flipbit, bitin(m, i, rng), 0}}});
        for (size_t i = 0, k = 0; i < n; i += 1 + n / 12, ++k)
            rows.push_back({"header byte", {{flipbit, m.starts[i] + k % 8, 0}}});
        for (int k = 0; k < 4; ++k) {
            rows.push_back({"zeroed sector", {{zerobytes, bytein(m, rng), 4096}}});
            rows.push_back({"bytes cut", {{cutbytes, bytein(m, rng), 1 + rng() % 16}}});
            rows.push_back({"bytes inserted", {{insertbytes, bytein(m, rng), 1 + rng() % 16}}});
            rows.push_back({"cut short", {{shorten, bytein(m, rng), 0}}});
            rows.push_back({"first block", {{flipbit, bitin(m, 0, rng), 0}}});
            rows.push_back({"last block", {{flipbit, bitin(m, last, rng), 0}}});
        }
        // Two stretches, apart by one block or more.
        for (size_t i = 0; i + 2 < n; i += 1 + n / 8)
            rows.push_back({"two stretches", {{flipbit, bitin(m, i, rng), 0}, {cutbytes, m.starts[i + 2 + rng() % (n - i - 2)] / 8 + 1, 3}}});
        for (const row& r : rows) {
            SCOPED_TRACE(r.kind);
            checkcase(m, r.kind, r.cs, ++seed);
        }
    }
    std::cout << "hit blocks that came back well formed, by damage kind:\n";
    for (const auto& [kind, c] : hits)
        std::cout << "  " << kind << ": " << c.cases << " files, " << c.hit << " blocks hit, " << c.back
                  << " came back, " << c.exact << " of them with their own bytes\n";
}

// A one-block file of n entries: a run of n - 1 bytes 'a' and the end of text. Its
// store is the run then the end of text, the block-sorted form of that text.
std::vector<uint8_t> runfile(uint64_t n) {
    bitwriter bw;
    putheader(bw, 1, 0);
    putusage(bw, {'a', fmt::eotvalue});
    const std::vector<uint32_t> lens = flatlengths(4);
    putlengths(bw, lens);
    for (uint32_t d : rundigits(n - 1)) putsymbol(bw, lens, d);
    putsymbol(bw, lens, 2);  // position 1: the end of text
    putsymbol(bw, lens, 3);  // end of block
    return bw.finish();
}

std::vector<uint8_t> bytesof(const std::string& s) { return {s.begin(), s.end()}; }

std::string intactline(const std::string& name, size_t blocks, uint64_t most, const std::string& sw) {
    return name + ": intact: " + std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") + ", the largest of " +
           std::to_string(most) + " entries (" + sw + "); nothing written\n";
}

// An intact file is reported with its largest block and the switch lorv needs for it,
// and nothing is written; whatever the block size, no switch is needed here.
TEST(recover, intactfiles) {
    const std::string d = maketempdir();
    struct row {
        std::string name;
        std::vector<uint8_t> file;
        size_t blocks;
        uint64_t most;
        std::string sw;
    };
    const made k5 = makefile(wordtext(30000, 3), "-K5");
    const made k300 = makefile(randombytes(300000, 4), "-K300");
    const row rows[] = {
        {"k5.vusk", bytesof(k5.file), 7, 5000, "lorv needs no block size switch"},
        {"k300.vusk", bytesof(k300.file), 2, 300000, "restore with lorv -K300"},
        {"m2.vusk", runfile(2000000), 1, 2000000, "restore with lorv -M2"},
        {"k2001.vusk", runfile(2000001), 1, 2000001, "restore with lorv -K2001"},
        {"empty.vusk", runfile(1), 1, 1, "lorv needs no block size switch"},
    };
    for (const row& r : rows) writefile(d + "/" + r.name, r.file);
    const tree before = snapshot(d);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const runresult o = runprogram(recoverbin, {r.name}, d);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, intactline(r.name, r.blocks, r.most, r.sw));
        EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(changes(before, snapshot(d)), std::set<std::string>{});
    const runresult quiet = runprogram(recoverbin, {"-s0", "k5.vusk", "-s1", "k300.vusk"}, d);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, intactline("k300.vusk", 2, 300000, "restore with lorv -K300"));
    removetree(d);
}

// A block of more entries than the packed store holds is found in the split layout,
// the store grown from the first block's size; its piece restores.
TEST(recover, largeblockinsplitlayout) {
    const std::string d = maketempdir();
    const uint64_t n = (uint64_t(1) << 24) + 3;
    std::vector<uint8_t> f = bytesof(makefile(wordtext(3000, 5), "-K1").file);
    bitwriter bw;
    for (uint8_t b : f) bw.put(b, 8);
    bw.put(0x55, 8);  // a damaged byte between the small blocks and the large one
    std::vector<uint8_t> big = runfile(n);
    for (uint8_t b : big) bw.put(b, 8);
    writefile(d + "/d.vusk", bw.finish());
    const runresult o = runprogram(recoverbin, {"d.vusk"}, d);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.out.find("d.vusk: piece 2 d.2.vusk: bits " + std::to_string(8 * f.size() + 8) + "-"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("1 block, " + std::to_string(n) + " entries"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("(restore with lorv -K16778)"), std::string::npos) << o.out;
    EXPECT_EQ(runprogram(lorvbin, {"-s0", "-K16778", "d.2.vusk"}, d).status, 0);
    EXPECT_EQ(readfile(d + "/d.2"), std::string(n - 1, 'a'));
    removetree(d);
}

// A block whose store cannot be had fails the file, and nothing of it is written.
TEST(recover, nomemoryforthestore) {
#ifdef LORV_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
    const std::string d = maketempdir();
    const std::vector<uint8_t> small = bytesof(makefile(wordtext(3000, 9), "-K1").file);
    bitwriter bw;
    for (uint8_t b : small) bw.put(b, 8);
    bw.put(0x55, 8);
    for (uint8_t b : runfile(60000000)) bw.put(b, 8);  // a store of 300 MB
    writefile(d + "/d.vusk", bw.finish());
    const tree before = snapshot(d);
    const runresult o = runprogram(recoverbin, {"d.vusk"}, d, {"sh", "-c", "ulimit -v 200000\nexec \"$0\" \"$@\""});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "vuskrecover: d.vusk: not enough memory for a block store\n");
    EXPECT_EQ(changes(before, snapshot(d)), std::set<std::string>{});
    removetree(d);
}

// Every failure: its line on standard error, the exit status, the run going on to the
// next file, and the folder as it was but for what the run was asked to write.
TEST(recover, failures) {
    const made m = makefile(wordtext(60000, 6), "-K1");
    // A bit flipped in block 1: piece 1 is block 0, piece 2 the rest.
    std::string damaged = m.file;
    const uint64_t flip = m.starts[1] + (m.starts[2] - m.starts[1]) / 2;
    damaged[flip / 8] = char(damaged[flip / 8] ^ (0x80 >> (flip % 8)));
    using setupfn = void (*)(const std::string&, const std::string&);
    struct row {
        std::string title;
        std::vector<std::string> args;
        setupfn setup;
        std::vector<std::string> prefix;
        int status;
        std::string err;             // the failure line, "" for none
        std::set<std::string> made;  // what the run adds to the folder
    };
    const std::vector<std::string> fsize = {"sh", "-c", "ulimit -f 8\nexec \"$0\" \"$@\""};
    const row rows[] = {
        {"no .vusk ending", {"d.vus"}, [](const std::string& dir, const std::string& f) { writefile(dir + "/d.vus", f); },
         {}, 2, "vuskrecover: d.vus: the name does not end in .vusk\n", {}},
        {"no such file", {"gone.vusk"}, nullptr, {}, 2, "vuskrecover: gone.vusk: cannot open to read\n", {}},
        {"a folder", {"f.vusk"}, [](const std::string& dir, const std::string&) { mkdir((dir + "/f.vusk").c_str(), 0755); },
         {}, 2, "vuskrecover: f.vusk: cannot open to read: not a file\n", {}},
        {"nothing readable", {"j.vusk"}, [](const std::string& dir, const std::string&) { writefile(dir + "/j.vusk", randombytes(3000, 7)); },
         {}, 2, "vuskrecover: j.vusk: nothing readable, nothing written\n", {}},
        {"an empty file", {"e.vusk"}, [](const std::string& dir, const std::string&) { writefile(dir + "/e.vusk", ""); },
         {}, 2, "vuskrecover: e.vusk: nothing readable, nothing written\n", {}},
        {"a piece name taken by a file", {"d.vusk"}, [](const std::string& dir, const std::string& f) {
             writefile(dir + "/d.vusk", f);
             writefile(dir + "/d.2.vusk", "precious");
         }, {}, 2, "vuskrecover: d.vusk: a file named d.2.vusk exists: no piece written\n", {}},
        {"a piece name taken by a dangling link", {"d.vusk"}, [](const std::string& dir, const std::string& f) {
             writefile(dir + "/d.vusk", f);
             EXPECT_EQ(symlink("nowhere", (dir + "/d.1.vusk").c_str()), 0);
         }, {}, 2, "vuskrecover: d.vusk: a file named d.1.vusk exists: no piece written\n", {}},
        {"the second piece past the file-size limit", {"d.vusk"}, [](const std::string& dir, const std::string& f) {
             writefile(dir + "/d.vusk", f);
         }, fsize, 2, "vuskrecover: d.vusk: cannot write d.2.vusk: no piece written\n", {}},
        {"pieces written", {"d.vusk"}, [](const std::string& dir, const std::string& f) { writefile(dir + "/d.vusk", f); },
         {}, 1, "", {"+d.1.vusk", "+d.2.vusk"}},
        {"an unknown switch stops the run", {"-x", "d.vusk"}, [](const std::string& dir, const std::string& f) {
             writefile(dir + "/d.vusk", f);
         }, {}, 2, "vuskrecover: -x: unknown switch\n", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        const std::string dir = maketempdir();
        if (r.setup) r.setup(dir, damaged);
        writefile(dir + "/next.vusk", m.file);
        const tree before = snapshot(dir);
        std::vector<std::string> args = r.args;
        args.push_back("next.vusk");
        const runresult o = runprogram(recoverbin, args, dir, r.prefix);
        EXPECT_EQ(o.status, r.status) << o.out << o.err;
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(changes(before, snapshot(dir)), r.made);
        // The next file is reported intact unless the run stopped.
        const bool stopped = r.args[0] == "-x";
        EXPECT_EQ(o.out.find(intactline("next.vusk", nblocks(m), 1000, "lorv needs no block size switch")) != std::string::npos, !stopped) << o.out;
        removetree(dir);
    }
}

// The exit status is the largest that applies over the files.
TEST(recover, exitstatus) {
    const std::string d = maketempdir();
    const made m = makefile(wordtext(20000, 8), "-K2");
    std::string damaged = m.file;
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 4);
    writefile(d + "/good.vusk", m.file);
    writefile(d + "/bad.vusk", damaged);
    struct row {
        std::vector<std::string> args;
        int status;
    };
    for (const row& r : {row{{"good.vusk"}, 0}, row{{"good.vusk", "bad.vusk"}, 1}, row{{"gone.vusk", "good.vusk"}, 2},
                         row{{"bad.vusk", "gone.vusk", "good.vusk"}, 2}}) {
        for (const char* piece : {"bad.1.vusk", "bad.2.vusk"}) unlink((d + "/" + piece).c_str());
        EXPECT_EQ(runprogram(recoverbin, r.args, d).status, r.status) << r.args.size();
    }
    const runresult usage = runprogram(recoverbin, {}, d);
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out.rfind("vuskrecover [switches] name.vusk ...\n", 0), 0u) << usage.out;
    removetree(d);
}

}  // namespace
