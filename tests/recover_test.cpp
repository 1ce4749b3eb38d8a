// The built vuskrecover on files made by the built vusk and damaged in known ways. The
// original blocks' bit offsets come from vusk's own per-block report (-s2: the bits of
// each block's prologue, selectors and symbols). For every damage kind: each block whose
// bits the damage did not touch comes back byte for byte after lorv; each piece is a run
// of whole original blocks, each starting at its original bit; hit blocks that still
// read as well formed are counted. Then the report of an intact file, and the failures
// with the files they leave behind. Last, sealed files (vusk's default): each data block
// checked against its seal, seals not counted as blocks, the pieces sealed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#define VUSK_STATIC_LINKING_ONLY
#include "vusk.h"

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

// A file made by vusk without seals (--no-check: blocks alone, the layout these tests
// take apart), with where each of its blocks starts.
struct made {
    std::string sw;                  // lorv's block size switch for it
    std::string file;                // the .vusk bytes
    std::vector<uint64_t> starts;    // bit of each block's start, then the end of the last
    std::vector<std::string> texts;  // each block's text
    std::vector<uint64_t> prologues; // bits of each block's prologue
};

// With sealed, the file as vusk makes it by default: each block followed by its seal,
// which starts then counts with the block before it.
made makefile(const std::string& text, const std::string& sw, const std::vector<std::string>& extra = {}, bool sealed = false) {
    const std::string d = maketempdir();
    writefile(d + "/t", text);
    std::vector<std::string> args = {"-s2", sealed ? "--check" : "--no-check", sw};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("t");
    const runresult r = runprogram(vuskbin, args, d);
    EXPECT_EQ(r.status, 0) << r.err;
    made m{sw, readfile(d + "/t.vusk"), {0}, {}, {}};
    removetree(d);
    // "  block 0: 4999 bytes, 1 table, groups of 25, 0 rounds, bits: 194 prologue, 0 selectors, 9801 symbols"
    size_t at = 0;
    std::istringstream lines(r.err);  // the block lines of -s2
    for (std::string l; std::getline(lines, l);) {
        unsigned long long bytes = 0, prologue = 0, selectors = 0, symbols = 0;
        const size_t b = l.find("bits: ");
        if (l.rfind("  block ", 0) != 0 || b == std::string::npos) continue;
        EXPECT_EQ(sscanf(l.c_str(), "  block %*u: %llu bytes", &bytes), 1) << l;
        EXPECT_EQ(sscanf(l.c_str() + b, "bits: %llu prologue, %llu selectors, %llu symbols", &prologue, &selectors, &symbols), 3) << l;
        m.texts.push_back(text.substr(at, bytes));
        at += bytes;
        m.starts.push_back(m.starts.back() + prologue + selectors + symbols);
        m.prologues.push_back(prologue);
        vusk_seal f;
        if (sealed && vusk_read_seal(reinterpret_cast<const uint8_t*>(m.file.data()), m.file.size(), m.starts.back(), &f) ==
                          VUSK_SEAL_GOOD)
            m.starts.back() += f.bits;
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
    bool checked;  // its blocks all checked against their seals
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
        p.checked = l.find(", all checked against their seals,") != std::string::npos ||
                    l.find(", checked against its seal,") != std::string::npos;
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
        ps.push_back({0, "d.vusk", 0, 8 * damaged.size(), n, 0, false});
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
        if (p.checked) {
            EXPECT_TRUE(got == want) << "a piece whose blocks all agree with their seals restores to their texts\n" << r.out;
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
const std::vector<made>& files(bool sealed = false) {
    auto make = [](bool withseals) {
        const std::string prose = wordtext(60000, 1);
        return std::vector<made>{makefile(prose, "-K1", {}, withseals), makefile(prose, "-K5", {}, withseals),
                                 makefile(prose, "-K20", {}, withseals), makefile(prose, "-K5", {"-m700"}, withseals),
                                 makefile(randombytes(20000, 2), "-K4", {}, withseals)};
    };
    static const std::vector<made> plain = make(false), withseals = make(true);
    return sealed ? withseals : plain;
}

// A random bit of block i, past its header byte.
uint64_t bitin(const made& m, size_t i, std::mt19937& rng) {
    return m.starts[i] + 8 + rng() % (m.starts[i + 1] - m.starts[i] - 8);
}
// A random byte well inside the file.
uint64_t bytein(const made& m, std::mt19937& rng) { return 1 + rng() % (m.file.size() - 2); }

// Every damage kind on the files without seals and, the same, on the sealed ones: there
// a block's bits count with its seal's.
void damagekinds(bool sealed) {
    hits.clear();
    std::mt19937 rng(20261218);
    unsigned seed = 0;
    for (const made& m : files(sealed)) {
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
        // An untouched block between a hit one and one whose header byte is hit: found
        // by the search but with no readable follower, it is kept for its entries.
        for (size_t i = 1; i + 1 < n; i += 1 + n / 6)
            rows.push_back({"between two hit", {{flipbit, bitin(m, i - 1, rng), 0}, {flipbit, m.starts[i + 1], 0}}});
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

TEST(recover, damagekinds) { damagekinds(false); }
TEST(recover, damagekindssealed) { damagekinds(true); }

// Text of long runs of one letter, so that a hit near a block's end can move its
// end-of-block symbol and leave it readable.
std::string runtext(size_t n, unsigned seed) { return runs(n, seed, 'a', 4, 300); }

// The last bits of a block hit: the search resumes after that block's first bit, so
// that the next block is found even where the hit moved the block's end.
TEST(recover, hitatablocksend) {
    const made m = makefile(runtext(12000, 11), "-K1");
    ASSERT_GE(nblocks(m), 4u);
    for (size_t i = 0; i + 1 < nblocks(m); ++i)
        for (uint64_t back : {1, 2, 5}) {
            SCOPED_TRACE("block " + std::to_string(i) + ", bit " + std::to_string(back) + " from its end");
            checkcase(m, "end of a block", {{flipbit, m.starts[i + 1] - back, 0}}, unsigned(i));
        }
}

// lorv's result on a file (its status 0 or not, and the bytes it writes), through the
// library it restores with, at lorv's default block size.
struct lorvresult {
    bool ok;
    std::string out;
};
lorvresult aslorv(const std::string& file) {
    void* dst = nullptr;
    size_t len = 0;
    const int rc = vusk_restore_alloc(&dst, &len, file.data(), file.size(), VUSK_BLOCKSIZE_DEFAULT);
    lorvresult r{rc == VUSK_OK, dst ? std::string(static_cast<const char*>(dst), len) : ""};
    vusk_free(dst);
    return r;
}

// Whether a file is intact is lorv's verdict on it: with bits flipped in the
// prologues of blocks of eight tables (header, usage table, selector code), where the
// selector lookup that a block leaves matters to the next, vuskrecover calls a file
// intact exactly when lorv restores it, and where lorv fails, the first piece restores
// to exactly the blocks lorv wrote before it failed. vuskrecover takes the damaged files
// of a seed in one run, each file's verdict read from the lines of the report that name
// it; lorv's verdicts come from the library lorv restores with, each file on its own.
TEST(recover, verdictaslorv) {
    for (unsigned seed : {1u, 2u}) {
        const made m = makefile(wordtext(20000, seed), "-K4", {"-m721"});
        std::vector<uint64_t> flips = {75118, 15105, 60081};
        for (size_t i = 0; i < nblocks(m); ++i)
            for (uint64_t b = 0; b < 300 && b < m.prologues[i]; b += 1 + b % 2) flips.push_back(m.starts[i] + b);
        flips.erase(std::remove_if(flips.begin(), flips.end(), [&](uint64_t f) { return f >= 8 * m.file.size(); }), flips.end());
        const std::string d = maketempdir();
        std::vector<std::string> names, args;
        std::vector<lorvresult> lorvs;
        for (size_t k = 0; k < flips.size(); ++k) {
            std::string f = m.file;
            f[flips[k] / 8] = char(f[flips[k] / 8] ^ (0x80 >> (flips[k] % 8)));
            names.push_back("d" + std::to_string(k));
            args.push_back(names[k] + ".vusk");
            writefile(d + "/" + args[k], f);
            lorvs.push_back(aslorv(f));
        }
        const tree before = snapshot(d);
        const runresult r = runprogram(recoverbin, args, d);
        auto has = [](const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; };
        int lorvfailed = 0, restored = 0, worst = 0;
        std::set<std::string> written;  // the pieces the report names
        for (size_t k = 0; k < flips.size(); ++k) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", bit " + std::to_string(flips[k]));
            const std::string& n = names[k];
            const lorvresult& l = lorvs[k];
            (l.ok ? restored : lorvfailed)++;
            // vuskrecover's verdict: intact (status 0), pieces written (1), nothing (2).
            std::string mine;
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind(n + ".vusk: ", 0) == 0) mine += line + "\n";
            const std::vector<piece> ps = pieces(mine);
            const int status = mine.rfind(n + ".vusk: intact: ", 0) == 0 ? 0 : ps.empty() ? 2 : 1;
            if (status == 2) {
                EXPECT_TRUE(has(r.err, "vuskrecover: " + n + ".vusk: ")) << mine << r.err;
            }
            worst = std::max(worst, status);
            EXPECT_EQ(status == 0, l.ok) << mine;
            for (const piece& p : ps) written.insert("+" + p.name);
            if (!l.ok && status == 1) {
                ASSERT_FALSE(ps.empty());
                if (ps[0].from == 0) {
                    const lorvresult first = aslorv(readfile(d + "/" + ps[0].name));
                    EXPECT_TRUE(first.ok) << ps[0].name;
                    EXPECT_EQ(first.out, l.out) << mine;
                } else {
                    EXPECT_EQ(l.out, "") << mine;
                }
            }
        }
        EXPECT_EQ(r.status, worst) << r.err;
        EXPECT_EQ(changes(before, snapshot(d)), written) << "the pieces reported, and nothing else";
        EXPECT_GT(lorvfailed, 0);
        EXPECT_GT(restored, 0);
        removetree(d);
    }
}

// A block of two tables whose text (one group of symbols) is decoded with table 1,
// switched to by the selector bits sel (n of them); descs gives the selector code's
// description of each selector symbol 0..2. Table 0 codes otherwise than table 1.
void putselblock(bitwriter& bw, const std::string& text, const std::vector<std::pair<int, uint32_t>>& descs, uint32_t sel, int n) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    ASSERT_LE(syms.size(), 25u);
    putheader(bw, 2, 0);
    putusage(bw, used);
    for (const auto& [len, value] : descs) bw.put(vuskformat::selectordesc(len, value), vuskformat::selectordescbits);
    const int nsyms = int(used.size()) + 2;
    std::vector<double> weights;
    for (int i = 0; i < nsyms; ++i) weights.push_back(double(1 << (nsyms - i > 20 ? 20 : nsyms - i)));
    const std::vector<uint32_t> t0 = weightedlengths(weights), t1 = flatlengths(nsyms);
    putlengths(bw, t0);
    putlengths(bw, t1);
    bw.put(sel, n);
    for (uint32_t y : syms) putsymbol(bw, t1, y);
}

// The selector lookup carried from block to block: block b's selector code leaves the
// patterns of "1" uncovered and reads its switch there, as block a's code left it.
// Read on from a, b restores as lorv restores it; found by the search (a position no
// earlier block led to), b cannot start a piece, since its piece would not give it a's
// lookup; a piece that starts at a carries it to b.
TEST(recover, selectorlookupcarried) {
    const std::string ta = "abracadabra", tb = "cabbage", tc = "the end";
    bitwriter a, b, c, junk;
    putselblock(a, ta, {{2, 0}, {2, 1}, {1, 1}}, 1, 1);
    putselblock(b, tb, {{2, 0}, {2, 1}, {2, 0}}, 1, 1);
    putblock(c, tc);
    for (uint8_t x : randombytes(30, 14)) junk.put(x & 0x1F, 8);  // no header byte
    auto bitsof = [](bitwriter& w) {
        std::vector<uint8_t> v = w.finish();
        std::vector<bool> out;
        for (uint64_t i = 0; i < w.total; ++i) out.push_back((v[i / 8] >> (7 - i % 8)) & 1);
        return out;
    };
    const std::vector<bool> A = bitsof(a), B = bitsof(b), C = bitsof(c), J = bitsof(junk);
    auto join = [](std::initializer_list<const std::vector<bool>*> parts) {
        bitwriter w;
        for (const auto* p : parts)
            for (bool x : *p) w.put(x, 1);
        return w.finish();
    };
    struct row {
        std::string title;
        std::vector<uint8_t> file;
        int status;
        std::vector<std::string> restored;  // each piece's text, or the file's when intact
    };
    const row rows[] = {
        {"a b c: intact", join({&A, &B, &C}), 0, {ta + tb + tc}},
        {"a b junk c: b read on from a", join({&A, &B, &J, &C}), 1, {ta + tb, tc}},
        {"a junk b c: b found by the search", join({&A, &J, &B, &C}), 1, {ta, tc}},
        {"junk a b c: a piece from a", join({&J, &A, &B, &C}), 1, {ta + tb + tc}},
        {"junk b c", join({&J, &B, &C}), 1, {tc}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        const std::string d = maketempdir();
        writefile(d + "/d.vusk", r.file);
        const runresult l = runprogram(lorvbin, {"-s0", "-k", "d.vusk"}, d);
        const runresult o = runprogram(recoverbin, {"d.vusk"}, d);
        EXPECT_EQ(o.status, r.status) << o.out << o.err;
        std::vector<std::string> got;
        if (o.status == 0) {
            EXPECT_EQ(l.status, 0) << l.err;
            got.push_back(readfile(d + "/d"));
        }
        for (const piece& p : pieces(o.out)) {
            const runresult pr = runprogram(lorvbin, {"-s0", p.name}, d);
            EXPECT_EQ(pr.status, 0) << p.name << pr.err;
            got.push_back(readfile(d + "/" + p.name.substr(0, p.name.size() - 5)));
        }
        EXPECT_EQ(got, r.restored) << o.out;
        removetree(d);
    }
}

// The report of a damaged file, line for line: the piece lines, the damaged stretches
// with their bits and the block to check, the last line.
TEST(recover, reportlines) {
    const made m = makefile(wordtext(6000, 12), "-K1");
    ASSERT_EQ(nblocks(m), 7u);
    const auto& s = m.starts;
    const std::string b = std::to_string(8 * m.file.size());
    auto bits = [](uint64_t a, uint64_t z) { return "bits " + std::to_string(a) + "-" + std::to_string(z); };
    const std::string head = "d.vusk: damaged; the format has no checksum, so a block is judged by its structure alone\n";
    const std::string tail = "written, the largest block of 1000 entries (lorv needs no block size switch)\n";
    std::string junk = randombytes(40, 13);
    junk[0] = 0;  // no header byte at the first bits
    struct row {
        std::string title, file, out;
    };
    std::string hit2 = m.file;
    hit2[(s[2] + 300) / 8] ^= 0x10;
    const row rows[] = {
        {"block 2 hit", hit2,
         head + "d.vusk: piece 1 d.1.vusk: " + bits(0, s[2]) + ", 2 blocks, 2000 entries\n" +
             "d.vusk: damaged stretch: " + bits(s[2], s[3]) + ", between piece 1 and piece 2; check the last block of piece 1 (" +
             bits(s[1], s[2]) + "): its end may have been hit\n" + "d.vusk: piece 2 d.2.vusk: " + bits(s[3], s[7]) +
             ", 4 blocks, " + std::to_string(3 * 1000 + m.texts[6].size() + 1) + " entries\n" + "d.vusk: 2 pieces " + tail},
        {"junk before", junk + m.file,
         head + "d.vusk: damaged stretch: " + bits(0, 320) + ", before piece 1\n" + "d.vusk: piece 1 d.1.vusk: " +
             bits(320, 320 + s[7]) + ", 7 blocks, " + std::to_string(6 * 1000 + m.texts[6].size() + 1) + " entries\n" +
             "d.vusk: 1 piece " + tail},
        {"cut short", m.file.substr(0, (s[5] + s[6]) / 16),
         head + "d.vusk: piece 1 d.1.vusk: " + bits(0, s[5]) + ", 5 blocks, 5000 entries\n" + "d.vusk: damaged stretch: " +
             bits(s[5], 8 * ((s[5] + s[6]) / 16)) + ", after piece 1 to the end of the file; check the last block of piece 1 (" +
             bits(s[4], s[5]) + "): its end may have been hit\n" + "d.vusk: 1 piece " + tail},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        const std::string d = maketempdir();
        writefile(d + "/d.vusk", r.file);
        const runresult o = runprogram(recoverbin, {"d.vusk"}, d);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, "");
        removetree(d);
    }
    (void)b;
}

// A one-block file of n entries: a run of n - 1 bytes 'a' and the end of text. Its
// store is the run then the end of text, the block-sorted form of that text.
std::vector<uint8_t> runfile(uint64_t n) {
    bitwriter bw;
    putrunblock(bw, n);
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

// The file of runfile(n) appended at bit level: the block, then its padding bits.
void putrunfile(bitwriter& bw, uint64_t n) {
    for (uint8_t b : runfile(n)) bw.put(b, 8);
}

// Blocks too large for the memory left or for the limit the user gives are skipped,
// with a line each where a run of blocks leads to one; the real pieces around them are
// written. A store is grown only for a block counted to its end, so a real block that
// needs a larger store than the first one still gets it under a memory limit.
TEST(recover, hostileblocks) {
    const std::vector<std::string> texts = {wordtext(1500, 21), wordtext(999, 22), wordtext(999, 23), wordtext(700, 24)};
    const std::string ulimit = "ulimit -v 200000\nexec \"$0\" \"$@\"";
    struct row {
        std::string title;
        std::vector<uint8_t> file;
        std::vector<std::string> args;
        bool memorylimit;
        std::string line;                  // a line the report must hold, "" for none
        std::vector<std::string> restored;  // each piece's text
    };
    auto blocks = [&](bitwriter& bw, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) putblock(bw, texts[i]);
    };
    bitwriter nomem, limited, grown;
    blocks(nomem, 0, 2);
    const uint64_t nomemat = nomem.total;
    putrunfile(nomem, 60000000);  // a store of 240 MB
    blocks(nomem, 2, 4);
    blocks(limited, 0, 2);
    const uint64_t limitat = limited.total;
    putrunfile(limited, 3000000);
    blocks(limited, 2, 4);
    const std::vector<uint8_t> limitedfile = limited.finish();
    blocks(grown, 0, 2);
    grown.put(0x55, 8);
    putrunfile(grown, 2000000);
    const std::string run(1999999, 'a');
    const std::vector<row> rows = {
        {"no memory for its store", nomem.finish(), {"d.vusk"}, true,
         "d.vusk: block at bit " + std::to_string(nomemat) + " (bits " + std::to_string(nomemat) + "-", {texts[0] + texts[1], texts[2] + texts[3]}},
        {"over the -K limit", limitedfile, {"-K2000", "d.vusk"}, false,
         "d.vusk: block at bit " + std::to_string(limitat) + ": more than 2000000 entries, the limit, skipped", {texts[0] + texts[1], texts[2] + texts[3]}},
        {"over the -M limit", limitedfile, {"-M2", "d.vusk"}, false,
         "d.vusk: block at bit " + std::to_string(limitat) + ": more than 2000000 entries, the limit, skipped", {texts[0] + texts[1], texts[2] + texts[3]}},
        {"a real block larger than the first store", grown.finish(), {"d.vusk"}, true, "", {texts[0] + texts[1], run}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
#ifdef VUSK_SANITIZED
        if (r.memorylimit) continue;  // the sanitizers reserve more address space than the limit
#endif
        const std::string d = maketempdir();
        writefile(d + "/d.vusk", r.file);
        const tree before = snapshot(d);
        const runresult o = runprogram(recoverbin, r.args, d, r.memorylimit ? std::vector<std::string>{"sh", "-c", ulimit} : std::vector<std::string>{});
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_EQ(o.err, "");
        if (!r.line.empty()) {
            EXPECT_NE(o.out.find(r.line), std::string::npos) << o.out;
        }
        std::set<std::string> made;
        for (size_t k = 1; k <= r.restored.size(); ++k) made.insert("+d." + std::to_string(k) + ".vusk");
        EXPECT_EQ(changes(before, snapshot(d)), made) << o.out;
        std::vector<std::string> got;
        for (const piece& p : pieces(o.out)) {
            EXPECT_EQ(runprogram(lorvbin, {"-s0", "-K2001", p.name}, d).status, 0) << p.name;
            got.push_back(readfile(d + "/" + p.name.substr(0, p.name.size() - 5)));
        }
        EXPECT_EQ(got, r.restored) << o.out;
        removetree(d);
    }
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
    // Reads of the input made to come back empty from the n-th on (the file cut there)
    // or to fail, where strace can trace.
    const std::string tracefile = maketempdir() + "/trace";
    // Where strace cannot trace, the prefix still names it, so that the row is skipped.
    auto reads = [&](const std::string& inject) {
        const std::vector<std::string> p = traced(tracefile, "pread64", "pread64:" + inject);
        return p.empty() ? std::vector<std::string>{"strace"} : p;
    };
    const bool cantrace = !traced(tracefile, "pread64").empty();
    const row rows[] = {
        {"a FIFO", {"p.vusk"}, [](const std::string& dir, const std::string&) { EXPECT_EQ(mkfifo((dir + "/p.vusk").c_str(), 0644), 0); },
         {}, 2, "vuskrecover: p.vusk: cannot open to read: not a file\n", {}},
        {"a device", {"n.vusk"}, [](const std::string& dir, const std::string&) { EXPECT_EQ(symlink("/dev/zero", (dir + "/n.vusk").c_str()), 0); },
         {}, 2, "vuskrecover: n.vusk: cannot open to read: not a file\n", {}},
        {"a socket", {"s.vusk"}, [](const std::string& dir, const std::string&) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s/s.vusk", dir.c_str());
             EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             close(fd);
         }, {}, 2, "vuskrecover: s.vusk: cannot open to read: not a file\n", {}},
        {"the input cut to nothing before it is read", {"d.vusk"}, [](const std::string& dir, const std::string& f) { writefile(dir + "/d.vusk", f); },
         reads("retval=0:when=1"), 2, "vuskrecover: d.vusk: nothing readable, nothing written\n", {}},
        {"the input cut while the second piece is copied", {"d.vusk"}, [](const std::string& dir, const std::string& f) { writefile(dir + "/d.vusk", f); },
         reads("retval=0:when=3"), 2, "vuskrecover: d.vusk: cannot read input: no piece written\n", {}},
        {"a read error while the second piece is copied", {"d.vusk"}, [](const std::string& dir, const std::string& f) { writefile(dir + "/d.vusk", f); },
         reads("error=EIO:when=3"), 2, "vuskrecover: d.vusk: cannot read input: no piece written\n", {}},
        {"a read error while the input is searched", {"d.vusk"}, [](const std::string& dir, const std::string& f) { writefile(dir + "/d.vusk", f); },
         reads("error=EIO:when=1"), 2, "vuskrecover: d.vusk: cannot read input\n", {}},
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
        {"a limit that is not all digits", {"-K2x", "d.vusk"}, [](const std::string& dir, const std::string& f) {
             writefile(dir + "/d.vusk", f);
         }, {}, 2, "vuskrecover: -K2x: unknown switch\n", {}},
        {"a limit of 0", {"-M0", "d.vusk"}, [](const std::string& dir, const std::string& f) {
             writefile(dir + "/d.vusk", f);
         }, {}, 2, "vuskrecover: -M0: unknown switch\n", {}},
        {"a limit past the largest block", {"-M2148", "d.vusk"}, [](const std::string& dir, const std::string& f) {
             writefile(dir + "/d.vusk", f);
         }, {}, 2, "vuskrecover: -M2148: unknown switch\n", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        const bool injected = std::find(r.prefix.begin(), r.prefix.end(), "strace") != r.prefix.end();
        bool skip = injected && !cantrace;
#ifdef VUSK_SANITIZED
        // A dynamic program's loader reads its libraries with pread too, so the reads
        // counted are not the input's alone.
        skip = skip || injected;
#endif
        if (skip) continue;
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
        const bool stopped = r.args[0][0] == '-';
        // (Under injected reads the next file is read through the same injection.)
        if (r.prefix.empty() || r.prefix[0] != "env") {
            EXPECT_EQ(o.out.find(intactline("next.vusk", nblocks(m), 1000, "lorv needs no block size switch")) != std::string::npos, !stopped) << o.out;
        }
        removetree(dir);
    }
}

// Pieces are created new with the input's permission bits, whatever the umask: never
// more readable than the input, and readable by its owner as the input is.
TEST(recover, piecemodes) {
    const made m = makefile(wordtext(8000, 15), "-K1");
    std::string damaged = m.file;
    damaged[(m.starts[1] + 200) / 8] ^= 0x08;
    for (const char* mask : {"022", "077"})
        for (mode_t mode : {0600, 0640, 0755, 0444}) {
            SCOPED_TRACE(std::string("umask ") + mask + ", mode " + std::to_string(mode));
            const std::string d = maketempdir();
            writefile(d + "/d.vusk", damaged);
            ASSERT_EQ(chmod((d + "/d.vusk").c_str(), mode), 0);
            const runresult o = runprogram(recoverbin, {"d.vusk"}, d, {"sh", "-c", std::string("umask ") + mask + "; exec \"$0\" \"$@\""});
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_EQ(snapshot(d).size(), 3u);
            for (const char* name : {"d.1.vusk", "d.2.vusk"}) {
                struct stat st;
                ASSERT_EQ(stat((d + "/" + name).c_str(), &st), 0) << name;
                EXPECT_EQ(st.st_mode & 07777, mode) << name;
            }
            removetree(d);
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

// The names in a folder and the bytes of each file.
std::map<std::string, std::string> folder(const std::string& d) {
    std::map<std::string, std::string> files;
    for (const auto& [path, what] : snapshot(d)) files[path] = readfile(d + "/" + path);
    return files;
}

// A report that cannot be written (a full device, a closed stream) fails the run with
// status 2 and a message; the pieces are still all written, byte for byte those of a run
// whose report was read, and nothing of the report goes into them.
TEST(recover, lostreport) {
    const made m = makefile(wordtext(20000, 8), "-K2");
    std::string damaged = m.file;
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 4);
    const std::string want = maketempdir();
    writefile(want + "/good.vusk", m.file);
    writefile(want + "/bad.vusk", damaged);
    ASSERT_EQ(runprogram(recoverbin, {"good.vusk", "bad.vusk"}, want).status, 1);
    const std::map<std::string, std::string> after = folder(want);
    ASSERT_TRUE(after.count("bad.1.vusk")) << "the damage made no piece";
    const std::map<std::string, std::string> before{{"good.vusk", m.file}, {"bad.vusk", damaged}};
    const std::string lost = "vuskrecover: standard output: cannot write the report\n";
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* redirect;
        int status;
        std::string err;
        bool pieces;
    };
    for (const row& r : {row{"pieces, full", {"good.vusk", "bad.vusk"}, ">/dev/full", 2, lost, true},
                         row{"pieces, closed", {"good.vusk", "bad.vusk"}, ">&-", 2, lost, true},
                         row{"intact, full", {"good.vusk"}, ">/dev/full", 2, lost, false},
                         row{"nothing to report", {"-s0", "good.vusk", "bad.vusk"}, ">/dev/full", 1, "", true},
                         row{"usage, full", {}, ">/dev/full", 2, lost, false},
                         row{"usage, closed", {}, ">&-", 2, lost, false}}) {
        SCOPED_TRACE(r.what);
        const std::string d = maketempdir();
        for (const auto& [name, bytes] : before) writefile(d + "/" + name, bytes);
        const runresult got = runprogram(recoverbin, r.args, d, {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + r.redirect});
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(folder(d), r.pieces ? after : before);
        removetree(d);
    }
    removetree(want);
}

// The same text as a sealed file (vusk's default): each data block's bits as in the
// --no-check file m, each followed by its seal. Data block i starts at starts[i], its
// seal at seals[i] and ends at starts[i + 1].
struct sealedmade {
    std::string file;
    std::vector<uint64_t> starts, seals;
};

sealedmade makesealed(const made& m, const std::string& text) {
    const std::string d = maketempdir();
    writefile(d + "/t", text);
    const runresult r = runprogram(vuskbin, {m.sw, "t"}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    sealedmade s{readfile(d + "/t.vusk"), {0}, {}};
    removetree(d);
    const auto* data = reinterpret_cast<const uint8_t*>(s.file.data());
    for (size_t i = 0; i < nblocks(m); ++i) {
        s.seals.push_back(s.starts.back() + m.starts[i + 1] - m.starts[i]);
        vusk_seal f;
        EXPECT_EQ(vusk_read_seal(data, s.file.size(), s.seals.back(), &f), VUSK_SEAL_GOOD) << "seal " << i;
        EXPECT_EQ(f.length, m.texts[i].size());
        s.starts.push_back(s.seals.back() + f.bits);
    }
    EXPECT_EQ((s.starts.back() + 7) / 8, s.file.size());
    return s;
}

// A flip in data block k of the sealed file s that leaves the block readable with the
// same end but another text, found by trying its bits in turn (a few in a hundred do);
// the lookup carried from block 0 as a restore carries it. 0 when none is.
uint64_t silentflip(const sealedmade& s, size_t k) {
    vusk_scanner* sc = vusk_scanner_create(VUSK_BLOCKSIZE_DEFAULT);
    vusk_scanner_hash_text(sc, 1);
    std::vector<uint8_t> f(s.file.begin(), s.file.end());
    uint32_t lookup[VUSK_LOOKUP_ENTRIES];
    vusk_block_scan b;
    auto scanto = [&](size_t upto) {
        vusk_lookup_fresh(lookup);
        for (size_t i = 0; i <= upto; ++i) {
            vusk_scan_block(sc, f.data(), f.size(), s.starts[i], lookup, &b);
            memcpy(lookup, vusk_scanner_lookup(sc), sizeof lookup);
        }
    };
    scanto(k);
    const uint64_t hash = b.hash;
    uint64_t found = 0;
    for (uint64_t bit = s.starts[k] + 8; bit < s.seals[k] && !found; ++bit) {
        f[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        scanto(k);
        if (b.outcome == VUSK_SCAN_READABLE && b.end == s.seals[k] && b.hashed && b.hash != hash) found = bit;
        f[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    }
    vusk_scanner_free(sc);
    return found;
}

// Sealed files: the report line for line, and each piece restored by lorv and by vusk
// (a piece of a sealed file is a sealed file) to its blocks' texts.
TEST(recover, sealedfiles) {
    const std::string text = wordtext(6000, 12);
    const made m = makefile(text, "-K1");
    ASSERT_EQ(nblocks(m), 7u);
    const sealedmade s = makesealed(m, text);
    const auto& a = s.starts;
    const auto& z = s.seals;
    auto bits = [](uint64_t from, uint64_t to) { return "bits " + std::to_string(from) + "-" + std::to_string(to); };
    const std::string head = "d.vusk: damaged; a block is judged by its seal where it has one, by its structure otherwise\n";
    const std::string largest = "written, the largest block of 1000 entries (lorv needs no block size switch); ";
    const std::string lastentries = std::to_string(3 * 1000 + m.texts[6].size() + 1);
    const uint64_t flip = silentflip(s, 2);
    ASSERT_NE(flip, 0u) << "no flip of block 2 leaves it readable with other text";
    std::string silent = s.file, sealhit = s.file;
    silent[flip / 8] = char(silent[flip / 8] ^ (0x80 >> (flip % 8)));
    const uint64_t inseal = z[2] + 100;  // in its stretch of fields
    sealhit[inseal / 8] = char(sealhit[inseal / 8] ^ (0x80 >> (inseal % 8)));
    const uint64_t cutat = (a[5] + z[5]) / 16;
    struct row {
        std::string title, file;
        int status;
        std::string out;
        std::vector<std::pair<size_t, size_t>> pieces;  // first and last block of each
    };
    const row rows[] = {
        {"intact", s.file, 0,
         "d.vusk: intact: 7 blocks, all checked against their seals, the largest of 1000 entries (lorv needs no block size "
         "switch); nothing written\n",
         {}},
        {"block 2 restores other text", silent, 1,
         head + "d.vusk: piece 1 d.1.vusk: " + bits(0, a[2]) + ", 2 blocks, 2000 entries, all checked against their seals, " +
             "restored offset 0\n" + "d.vusk: block at bit " + std::to_string(a[2]) + " (" + bits(a[2], z[2]) +
             ", 1000 entries): its text disagrees with its seal, skipped\n" + "d.vusk: damaged stretch: " + bits(a[2], a[3]) +
             ", between piece 1 and piece 2\n" + "d.vusk: piece 2 d.2.vusk: " + bits(a[3], a[7]) + ", 4 blocks, " +
             lastentries + " entries, all checked against their seals, restored offset 2997\n" + "d.vusk: 2 pieces " +
             largest + "all 6 blocks checked against their seals\n",
         {{0, 1}, {3, 6}}},
        {"seal 2 hit", sealhit, 1,
         head + "d.vusk: piece 1 d.1.vusk: " + bits(0, z[2]) + ", 3 blocks, 3000 entries, 2 of them checked against their " +
             "seals, restored offset 0\n" + "d.vusk: damaged stretch: " + bits(z[2], a[3]) +
             ", between piece 1 and piece 2; check the last block of piece 1 (" + bits(a[2], z[2]) +
             "): its end may have been hit\n" + "d.vusk: piece 2 d.2.vusk: " + bits(a[3], a[7]) + ", 4 blocks, " +
             lastentries + " entries, all checked against their seals, restored offset 2997\n" + "d.vusk: 2 pieces " +
             largest + "6 of their 7 blocks checked against their seals\n",
         {{0, 2}, {3, 6}}},
        {"cut in block 5", s.file.substr(0, cutat), 1,
         head + "d.vusk: piece 1 d.1.vusk: " + bits(0, a[5]) + ", 5 blocks, 5000 entries, all checked against their seals, " +
             "restored offset 0\n" + "d.vusk: damaged stretch: " + bits(a[5], 8 * cutat) +
             ", after piece 1 to the end of the file\n" + "d.vusk: 1 piece " + largest +
             "all 5 blocks checked against their seals\n",
         {{0, 4}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        const std::string d = maketempdir();
        writefile(d + "/d.vusk", r.file);
        const runresult o = runprogram(recoverbin, {"d.vusk"}, d);
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, "");
        for (size_t k = 0; k < r.pieces.size(); ++k) {
            std::string want;
            for (size_t i = r.pieces[k].first; i <= r.pieces[k].second; ++i) want += m.texts[i];
            const std::string name = "d." + std::to_string(k + 1);
            const runresult v = runprogram(vuskbin, {"-dc", name + ".vusk"}, d);
            EXPECT_EQ(v.status, 0) << name << v.err;
            EXPECT_TRUE(v.out == want) << name << " restores with vusk to its blocks' texts";
            const runresult l = runprogram(lorvbin, {"-s0", name + ".vusk"}, d);
            EXPECT_EQ(l.status, 0) << name << l.err;
            EXPECT_TRUE(readfile(d + "/" + name) == want) << name << " restores with lorv to its blocks' texts";
        }
        removetree(d);
    }
}

}  // namespace
