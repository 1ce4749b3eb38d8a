// Seals: the codec's round trip and what it refuses, and files with a seal after each
// block restored by lorv and the library exactly as the same files without them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "blockwriter.h"
#include "canon.h"
#include "format.h"
#include "runner.h"
#include "seal.h"
#include "vusk.h"

namespace {

using vuskformat::sealfields;
using bytes = std::vector<uint8_t>;

constexpr uint64_t all64 = ~uint64_t(0);

sealfields plain(uint32_t length, uint64_t hash) {
    sealfields f;
    f.length = length;
    f.hash = hash;
    return f;
}
sealfields summed(uint32_t kind, uint32_t length, uint64_t hash, uint32_t index, uint64_t end, uint64_t chain) {
    sealfields f = plain(length, hash);
    f.kind = kind;
    f.index = index;
    f.end = end;
    f.chain = chain;
    return f;
}

bool samefields(const sealfields& a, const sealfields& b) {
    return a.version == b.version && a.kind == b.kind && a.length == b.length && a.hash == b.hash &&
           a.index == b.index && a.end == b.end && a.chain == b.chain;
}

std::string show(const sealfields& f) {
    return "kind " + std::to_string(f.kind) + " length " + std::to_string(f.length) + " hash " +
           std::to_string(f.hash) + " index " + std::to_string(f.index) + " end " + std::to_string(f.end) +
           " chain " + std::to_string(f.chain);
}

// Zero, largest and drawn values of every layout.
std::vector<sealfields> fieldtable() {
    std::vector<sealfields> t = {
        plain(0, 0),
        plain(~0u, all64),
        plain(1, 1),
        summed(vuskformat::sealsummed, 0, 0, 0, 0, 0),
        summed(vuskformat::seallast, 0, 0, 0, 0, 0),
        summed(vuskformat::sealsummed, ~0u, all64, ~0u, all64, all64),
        summed(vuskformat::seallast, ~0u, all64, ~0u, all64, all64),
        summed(vuskformat::seallast, 5, vuskformat::sealhash("hello", 5), 0, 5, vuskformat::sealchain(0, 0)),
    };
    std::mt19937_64 rng(32);
    for (int k = 0; k < 24; ++k) {
        const uint32_t length = uint32_t(rng());
        const uint64_t end = length + (rng() >> 2);
        const uint32_t kind = uint32_t(k % 3);
        t.push_back(kind == vuskformat::sealplain ? plain(length, rng())
                                                  : summed(kind, length, rng(), uint32_t(rng()), end, rng()));
    }
    return t;
}

// The seal of f at bit startbit of a buffer whose bits before it are set, and its bits.
bytes sealat(const sealfields& f, int startbit, int* nbits) {
    bytes b(vuskformat::sealmaxbytes + 8, 0);
    b[0] = uint8_t(0xFF << (8 - startbit));
    *nbits = vuskformat::sealbits(f, b.data(), startbit);
    return b;
}

TEST(SealCodec, RoundTripsEveryLayoutAtEveryStartBit) {
    for (const sealfields& f : fieldtable()) {
        for (int startbit = 0; startbit < 8; ++startbit) {
            SCOPED_TRACE(show(f) + " at bit " + std::to_string(startbit));
            int n = 0;
            const bytes b = sealat(f, startbit, &n);
            ASSERT_EQ(n, vuskformat::sealsize(f.kind));
            EXPECT_EQ(b[0] >> (8 - startbit), (1 << startbit) - 1) << "the bits before the seal are kept";
            const int endbit = startbit + n;
            for (int k = endbit; k < int(b.size()) * 8; ++k) ASSERT_EQ(b[size_t(k / 8)] >> (7 - k % 8) & 1, 0) << k;
            EXPECT_TRUE(vuskformat::sealsigned(b.data(), b.size(), uint64_t(startbit)));
            for (int k = startbit + 1; k < endbit; ++k)
                ASSERT_FALSE(vuskformat::sealsigned(b.data(), b.size(), uint64_t(k))) << "signature inside at " << k;
            sealfields g;
            int m = 0;
            ASSERT_EQ(vuskformat::sealparse(b.data(), b.size(), uint64_t(startbit), &g, &m), vuskformat::sealgood);
            EXPECT_TRUE(samefields(f, g)) << show(g);
            EXPECT_EQ(m, n);
            // Exactly its bytes are enough; one bit fewer is not a seal.
            const uint64_t need = uint64_t(endbit + 7) / 8;
            EXPECT_EQ(vuskformat::sealparse(b.data(), need, uint64_t(startbit), &g, &m), vuskformat::sealgood);
            if (endbit % 8 == 1) {
                EXPECT_EQ(vuskformat::sealparse(b.data(), need - 1, uint64_t(startbit), &g, &m), vuskformat::sealbroken);
            }
        }
    }
}

TEST(SealCodec, SizesAndRefusals) {
    EXPECT_LT(vuskformat::sealsize(vuskformat::sealplain), vuskformat::sealsize(vuskformat::sealsummed));
    EXPECT_EQ(vuskformat::sealsize(vuskformat::sealsummed), vuskformat::sealsize(vuskformat::seallast));
    EXPECT_LE((vuskformat::sealsize(vuskformat::seallast) + 7) / 8 + 1, vuskformat::sealmaxbytes);
    uint8_t b[vuskformat::sealmaxbytes] = {};
    sealfields f = plain(3, 3);
    f.version = 0;
    EXPECT_EQ(vuskformat::sealbits(f, b, 0), 0);
    f.version = 16;
    EXPECT_EQ(vuskformat::sealbits(f, b, 0), 0);
    f = plain(3, 3);
    f.kind = 3;
    EXPECT_EQ(vuskformat::sealbits(f, b, 0), 0);
    EXPECT_EQ(vuskformat::sealbits(summed(vuskformat::sealsummed, 10, 0, 0, 9, 0), b, 0), 0) << "end before the block's start";
    EXPECT_EQ(vuskformat::sealbits(plain(3, 3), b, 8), 0);
    EXPECT_GT(vuskformat::sealbits(summed(vuskformat::seallast, 10, 0, 0, 10, 0), b, 0), 0);
}

TEST(SealCodec, ALaterVersionIsWellFormedButNotTaken) {
    sealfields f = summed(vuskformat::seallast, 7, 77, 1, 14, 777);
    f.version = 2;
    uint8_t b[vuskformat::sealmaxbytes] = {};
    const int n = vuskformat::sealbits(f, b, 0);
    sealfields g = plain(1, 1);
    int m = 0;
    EXPECT_EQ(vuskformat::sealparse(b, sizeof b, 0, &g, &m), vuskformat::sealnewer);
    EXPECT_EQ(m, n);
    EXPECT_TRUE(samefields(g, plain(1, 1))) << "fields untouched";
}

// Every bit of a seal flipped, and both bits of each 2-bit code: never a seal with
// other fields, nor any seal at all.
TEST(SealCodec, EveryFlipIsRefused) {
    const std::vector<sealfields> t = {plain(1000, 0x0123456789abcdef),
                                      summed(vuskformat::sealsummed, 999, 42, 63, 64000, 7),
                                      summed(vuskformat::seallast, 0, vuskformat::sealhash("", 0), 0, 0, 1)};
    for (const sealfields& f : t) {
        SCOPED_TRACE(show(f));
        for (int startbit : {0, 5}) {
            int n = 0;
            const bytes good = sealat(f, startbit, &n);
            int none = 0;
            for (int width : {1, 2}) {
                for (int k = startbit; k + width <= startbit + n; ++k) {
                    if (width == 2 && (k - startbit) % 2 == 1) continue;
                    bytes b = good;
                    for (int j = k; j < k + width; ++j) b[size_t(j / 8)] ^= uint8_t(0x80 >> (j % 8));
                    sealfields g;
                    int m = 0;
                    const vuskformat::sealstatus st = vuskformat::sealparse(b.data(), b.size(), uint64_t(startbit), &g, &m);
                    ASSERT_TRUE(st == vuskformat::sealnone || st == vuskformat::sealbroken)
                        << "bits " << k << " width " << width << ": " << int(st) << " " << show(g);
                    none += st == vuskformat::sealnone;
                }
            }
            // The signature's flips are no signature; the rest are broken seals.
            EXPECT_EQ(none, vuskformat::sealsignaturebits + vuskformat::sealsignaturebits / 2);
        }
    }
}

// The search for signatures finds, from every start, the first bit where sealsigned
// holds: over random bytes with seals written at every bit offset, near both ends too.
TEST(SealCodec, SearchFindsTheFirstSignature) {
    std::mt19937 rng(41);
    for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> b(600 + round * 7);
        for (auto& c : b) c = uint8_t(rng());
        // Seals at bit offsets 0, 3 and 7 of bytes in the middle, and one ending in the last byte.
        for (const uint64_t at : {uint64_t(8 * 100), uint64_t(8 * 250 + 3), uint64_t(8 * 400 + 7)})
            vuskformat::sealbits(plain(uint32_t(at), at), b.data() + at / 8, int(at % 8));
        const int tail = vuskformat::sealsize(vuskformat::sealplain);
        const uint64_t last = 8 * b.size() - uint64_t(tail);
        vuskformat::sealbits(plain(7, 7), b.data() + last / 8, int(last % 8));
        uint64_t want = 8 * b.size();
        for (uint64_t from = 8 * b.size() + 1; from-- > 0;) {
            if (from < 8 * b.size() && vuskformat::sealsigned(b.data(), b.size(), from)) want = from;
            ASSERT_EQ(vuskformat::sealnext(b.data(), b.size(), from), want) << "from bit " << from;
        }
    }
    const uint8_t few[4] = {0xE0, 0x9A, 0x34, 0x8B};
    EXPECT_EQ(vuskformat::sealnext(few, sizeof few, 0), 32u) << "a signature cut short";
    // A signature in the last 40 bits, at the last bit where one fits.
    const uint8_t atend[7] = {0x00, 0x11, 0xE0, 0x9A, 0x34, 0x8B, 0x70};
    EXPECT_EQ(vuskformat::sealnext(atend, sizeof atend, 0), 16u);
    EXPECT_EQ(vuskformat::sealnext(atend, sizeof atend, 17), 56u);
}

TEST(SealCodec, HashAndChain) {
    // XXH3-64 of known texts, as the packaged library gives them.
    EXPECT_EQ(vuskformat::sealhash("", 0), 0x2D06800538D394C2ull);
    EXPECT_EQ(vuskformat::sealhash("a", 1), 0xE6C632B61E964E1Full);
    const uint64_t h1 = vuskformat::sealhash("one", 3), h2 = vuskformat::sealhash("two", 3);
    EXPECT_NE(vuskformat::sealchain(vuskformat::sealchain(0, h1), h2), vuskformat::sealchain(vuskformat::sealchain(0, h2), h1));
    EXPECT_NE(vuskformat::sealchain(0, h1), h1);
}

// The seal as a block of the format: its code lengths (read with the format's rules)
// make a complete code in which every symbol has a code and the end-of-block symbol is
// longest, over a usage table that ends at 257 positions with the end-of-text value.
TEST(SealCodec, IsAWellFormedEmptyBlock) {
    for (uint32_t kind : {vuskformat::sealplain, vuskformat::seallast}) {
        uint8_t b[vuskformat::sealmaxbytes] = {};
        const int n = vuskformat::sealbits(summed(kind, 12, 34, 5, 60, 78), b, 0);
        uint64_t at = 0;
        auto take = [&](int k) {
            uint32_t v = 0;
            for (int j = 0; j < k; ++j, ++at) v = v << 1 | (b[at / 8] >> (7 - at % 8) & 1);
            return v;
        };
        EXPECT_EQ(take(8), 0xE0u);
        vuskformat::usagestate us;
        std::vector<uint32_t> used;
        uint32_t position = 0;
        while (position < 257) {
            const uint32_t c = take(2);
            const uint64_t r = vuskformat::usagestep(us, c);
            for (uint64_t j = 0; j < r; ++j, ++position)
                if (vuskformat::usagepresent(c)) used.push_back(position);
        }
        ASSERT_EQ(position, 257u);
        ASSERT_EQ(used.back(), 256u);
        const int nsyms = int(used.size()) + 2;
        vuskformat::lengthstate ls;
        std::vector<uint32_t> lengths;
        while (int(lengths.size()) < nsyms) {
            if (!vuskformat::lengthstep(ls, take(2))) continue;
            ASSERT_TRUE(vuskformat::lengthfits(ls.length));
            lengths.push_back(uint32_t(ls.length));
        }
        const uint32_t top = lengths.back();
        for (uint32_t l : lengths) EXPECT_LE(l, top);
        std::vector<uint32_t> codes(lengths.size());
        EXPECT_EQ(vuskformat::canonicalcodes(lengths.data(), nsyms, codes.data()), 1u << top) << "complete";
        // The end-of-text value's move-to-front symbol, then the end of the block.
        EXPECT_EQ(take(int(lengths[size_t(nsyms - 2)])), codes[size_t(nsyms - 2)]);
        EXPECT_EQ(take(int(top)), codes[size_t(nsyms - 1)]);
        EXPECT_EQ(int(at), n);
    }
}

// Test files: data blocks, a seal after each when sealed.
struct sealer {
    bitwriter bw;
    uint64_t end = 0, chain = 0;
    uint32_t index = 0;
    std::vector<uint64_t> sealstarts;

    void seal(const std::string& text, bool last) {
        sealfields f;
        f.length = uint32_t(text.size());
        f.hash = vuskformat::sealhash(text.data(), text.size());
        end += text.size();
        chain = vuskformat::sealchain(chain, f.hash);
        if (last || vuskformat::sealsummedat(index)) {
            f.kind = last ? vuskformat::seallast : vuskformat::sealsummed;
            f.index = index;
            f.end = end;
            f.chain = chain;
        }
        ++index;
        uint8_t b[vuskformat::sealmaxbytes] = {};
        const int n = vuskformat::sealbits(f, b, 0);
        sealstarts.push_back(bw.total);
        for (int k = 0; k + 8 <= n; k += 8) bw.put(b[k / 8], 8);
        if (n % 8) bw.put(b[n / 8] >> (8 - n % 8), n % 8);
    }
};

bytes makesealed(const std::vector<std::string>& texts, std::vector<uint64_t>* starts = nullptr) {
    sealer s;
    for (size_t i = 0; i < texts.size(); ++i) {
        putblock(s.bw, texts[i]);
        s.seal(texts[i], i + 1 == texts.size());
    }
    if (starts) *starts = s.sealstarts;
    return s.bw.finish();
}

std::string randomtext(std::mt19937& rng, size_t n, int alphabet) {
    std::string t(n, 'a');
    for (char& c : t) c = char('a' + int(rng() % uint32_t(alphabet)));
    return t;
}

// lorv on one file named f.vusk in a fresh folder: status, what it prints, the output.
struct lorvresult {
    int status;
    std::string out, err, restored;
};
lorvresult runlorv(const bytes& file, const std::vector<std::string>& switches) {
    const std::string dir = maketempdir();
    writefile(dir + "/f.vusk", file);
    std::vector<std::string> args = switches;
    args.push_back("f.vusk");
    const runresult r = runprogram(LORVBIN, args, dir);
    lorvresult out{r.status, r.out, r.err, exists(dir + "/f") ? readfile(dir + "/f") : ""};
    removetree(dir);
    return out;
}

struct libresult {
    int rc;
    std::string restored;
};
libresult runlibrary(const bytes& file, uint32_t blocksize, int threads) {
    void* dst = nullptr;
    size_t len = 0;
    int rc;
    if (threads == 1) {
        rc = vusk_restore_alloc(&dst, &len, file.data(), file.size(), blocksize);
    } else {
        std::string room(64 << 20, '\0');
        len = room.size();
        rc = vusk_restore_threads(room.data(), &len, file.data(), file.size(), blocksize, threads);
        return {rc, room.substr(0, len)};
    }
    libresult r{rc, dst ? std::string(static_cast<char*>(dst), len) : ""};
    vusk_free(dst);
    return r;
}

// The sealed file against the plain one: lorv's status, texts and bytes, and the
// library's result and bytes, the same; and the plain one restores to the texts.
void expectsameassealless(const std::vector<std::string>& texts, const std::string& kswitch, uint32_t blocksize) {
    const bytes plainfile = makefile(texts);
    std::vector<uint64_t> starts;
    const bytes sealed = makesealed(texts, &starts);
    std::string all;
    for (const std::string& t : texts) all += t;
    const std::vector<std::string> sw = kswitch.empty() ? std::vector<std::string>{} : std::vector<std::string>{kswitch};
    const lorvresult want = runlorv(plainfile, sw), got = runlorv(sealed, sw);
    EXPECT_EQ(want.status, 0);
    EXPECT_EQ(want.restored, all);
    EXPECT_EQ(want.err, "");
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_TRUE(got.restored == want.restored) << got.restored.size() << " bytes against " << want.restored.size();
    for (int threads : {1, 4}) {
        SCOPED_TRACE("library on " + std::to_string(threads) + " threads");
        const libresult a = runlibrary(plainfile, blocksize, threads), b = runlibrary(sealed, blocksize, threads);
        EXPECT_EQ(a.rc, VUSK_OK);
        EXPECT_EQ(b.rc, a.rc);
        EXPECT_TRUE(b.restored == a.restored) << b.restored.size() << " bytes against " << a.restored.size();
    }
    // Each seal is where it was written, with its fields; no data block's start is signed.
    ASSERT_EQ(starts.size(), texts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        sealfields f;
        int n = 0;
        ASSERT_EQ(vuskformat::sealparse(sealed.data(), sealed.size(), starts[i], &f, &n), vuskformat::sealgood) << i;
        EXPECT_EQ(f.length, texts[i].size());
        EXPECT_EQ(f.hash, vuskformat::sealhash(texts[i].data(), texts[i].size()));
        EXPECT_EQ(f.kind, i + 1 == texts.size() ? vuskformat::seallast
                          : vuskformat::sealsummedat(uint32_t(i)) ? vuskformat::sealsummed : vuskformat::sealplain);
        if (f.kind == vuskformat::seallast) {
            EXPECT_EQ(f.end, all.size());
        }
        const uint64_t next = starts[i] + uint64_t(n);
        EXPECT_FALSE(vuskformat::sealsigned(sealed.data(), sealed.size(), next)) << "block " << i + 1;
    }
    EXPECT_FALSE(vuskformat::sealsigned(sealed.data(), sealed.size(), 0));
}

TEST(SealedFiles, RestoreAsWithoutSeals) {
    std::mt19937 rng(7);
    struct size {
        std::string kswitch;
        uint32_t blocksize;
    };
    for (const size& s : {size{"-K1", 1000}, size{"-K50", 50000}, size{"", VUSK_BLOCKSIZE_DEFAULT}}) {
        SCOPED_TRACE("block size " + std::to_string(s.blocksize));
        const size_t full = s.blocksize - 1;
        const std::vector<std::vector<std::string>> files = {
            {""},
            {"a"},
            {randomtext(rng, full, 200)},
            {randomtext(rng, full, 3), "", randomtext(rng, 17, 26), randomtext(rng, full, 256)},
        };
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE("file " + std::to_string(i));
            expectsameassealless(files[i], s.kswitch, s.blocksize);
        }
    }
}

// Seventy blocks: a summed seal after block 63 and the last after block 69.
TEST(SealedFiles, ManyBlocksWithSummedSeals) {
    std::mt19937 rng(70);
    std::vector<std::string> texts;
    for (int i = 0; i < 70; ++i) texts.push_back(randomtext(rng, rng() % 900, 1 + int(rng() % 255)));
    expectsameassealless(texts, "-K1", 1000);
}

// A block of two tables whose selector code leaves the patterns 000xxxxx to an earlier
// block's entries, and whose first selector is in them: after a two-table block with a
// flat selector code (symbol 2, "switch to table 1", has the code 00) it decodes its
// text with table 1; on its own it keeps table 0 and fails.
void putleftover(bitwriter& bw, const std::string& text) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const int n = int(used.size()) + 2;
    ASSERT_LE(syms.size(), 25u) << "one group";
    putheader(bw, 2, 0);
    putusage(bw, used);
    bw.put(vuskformat::selectordesc(1, 1), 6);
    bw.put(vuskformat::selectordesc(2, 1), 6);
    bw.put(vuskformat::selectordesc(3, 1), 6);
    std::vector<double> weights(size_t(n), 1.0);
    for (int k = 0; k < n; ++k) weights[size_t(k)] = double(n - k);
    const std::vector<uint32_t> table1 = weightedlengths(weights);
    putlengths(bw, flatlengths(n));
    putlengths(bw, table1);
    bw.put(0, 2);  // the selector: an earlier block's entry for 00
    std::vector<uint32_t> codes(static_cast<size_t>(n));
    vuskformat::canonicalcodes(table1.data(), n, codes.data());
    ASSERT_EQ(codes[syms[0]] >> (table1[syms[0]] - 1), 0u) << "the selector's third bit 0 keeps it in 000xxxxx";
    for (uint32_t s : syms) putsymbol(bw, table1, s);
}

TEST(SealedFiles, SelectorLookupCarriesAcrossSeals) {
    const std::string first = std::string(80, 'x') + "two tables, flat selector code" + std::string(30, 'y');
    const std::string second = "zzzzzzzzzzlater";
    std::vector<uint32_t> used, syms;
    blocksymbols(first, used, syms);
    const std::vector<uint32_t> flat = flatlengths(int(used.size()) + 2);
    std::vector<int> groups((syms.size() + 24) / 25);
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = int(g % 2);

    sealer with, without;
    putblockwith(with.bw, first, 0, groups, {flat, flat});
    putblockwith(without.bw, first, 0, groups, {flat, flat});
    with.seal(first, false);
    putleftover(with.bw, second);
    putleftover(without.bw, second);
    with.seal(second, true);
    const bytes sealed = with.bw.finish(), unsealed = without.bw.finish();

    const lorvresult want = runlorv(unsealed, {}), got = runlorv(sealed, {});
    EXPECT_EQ(want.status, 0);
    EXPECT_EQ(want.err, "");
    EXPECT_EQ(want.restored, first + second);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.restored, want.restored);
    for (int threads : {1, 4}) {
        const libresult a = runlibrary(unsealed, VUSK_BLOCKSIZE_DEFAULT, threads);
        const libresult b = runlibrary(sealed, VUSK_BLOCKSIZE_DEFAULT, threads);
        EXPECT_EQ(a.rc, VUSK_OK) << threads;
        EXPECT_EQ(b.rc, a.rc) << threads;
        EXPECT_EQ(b.restored, a.restored) << threads;
    }
    // The fixture leans on the carried entries: the second block alone does not restore.
    bitwriter alone;
    putleftover(alone, second);
    EXPECT_NE(runlorv(alone.finish(), {}).status, 0);
}

}  // namespace
