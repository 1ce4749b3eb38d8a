// The bit reader against the format's byte-at-a-time reader: same bits, same failures
// at the same refill, same end-of-file counts, over files that end on and beside the
// input window's edges.
#include <gtest/gtest.h>

#include <random>

#include "bitreader.h"
#include "blockwriter.h"
#include "expand.h"
#include "expander.h"
#include "memfile.h"

namespace {

using namespace lorv;

// The expander of the whole test program, as a restorer keeps one from file to file.
expander& run() {
    static expander* const x = newexpander();
    return *x;
}

// The reader as the format gives it: a 32-bit accumulator, one byte per refill step.
struct bytereader {
    const std::vector<uint8_t>& file;
    size_t pos = 0;
    uint32_t bitbuf = 0;
    int bitcount = 0;
    int eofcount = 0;
    bool refill(int need) {
        while (bitcount < need) {
            uint32_t byte = 0;
            if (pos < file.size()) {
                byte = file[pos++];
            } else {
                if (eofcount > 3) return false;
                ++eofcount;
            }
            bitbuf = bitbuf << 8 | byte;
            bitcount += 8;
        }
        return true;
    }
    uint32_t take(int k) {
        bitcount -= k;
        return (bitbuf >> bitcount) & ((1u << k) - 1);
    }
    bool consumedpastend() const { return eofcount * 8 > bitcount; }
    bool morebytes() const { return pos < file.size(); }
};

TEST(bitreader, matchesthebytereader) {
    const size_t window = sizeof(bitreader::buf);
    const size_t sizes[] = {0, 1, 3, 7, 8, 9, 100, window - 9, window - 1, window, window + 1, window + 8,
                            2 * window + 5};
    std::mt19937 rng(5);
    static bitreader br;
    for (size_t size : sizes) {
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<uint8_t> file(size);
            for (auto& b : file) b = uint8_t(rng());
            memfile mf(file);
            bytereader model{file};
            startreader(br, mf.f);
            for (uint64_t op = 0;; ++op) {
                const int need = 1 + int(rng() % 24);
                const bool ok = model.refill(need);
                ASSERT_EQ(refill(br, need), ok) << size << " op " << op;
                if (!ok) {
                    EXPECT_STREQ(failedtext(br.fail), "end of file too early ");
                    break;
                }
                EXPECT_EQ(br.eofcount, model.eofcount);
                const int k = 1 + int(rng() % uint32_t(need));
                ASSERT_EQ(take(br, k), model.take(k)) << size << " op " << op;
                ASSERT_EQ(consumedpastend(br), model.consumedpastend()) << size << " op " << op;
                // The look-ahead between blocks, asked now and then as the block loop does.
                if (rng() % 16 == 0) {
                    ASSERT_EQ(morebytes(br), model.morebytes()) << size << " op " << op;
                }
            }
        }
    }
}

// A one-table block of text whose code has lengths 1, 2, 3, ... so that its longest
// code (the end-of-block symbol's) is nused + 1 bits long.
void putskewed(bitwriter& bw, const std::string& text, uint32_t* eoblen) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const size_t n = used.size() + 2;
    std::vector<uint32_t> lengths(n);
    for (size_t i = 0; i < n; ++i) lengths[i] = uint32_t(std::min(i + 1, n - 1));
    putheader(bw, 1, 0);
    putusage(bw, used);
    putlengths(bw, lengths);
    for (uint32_t s : syms) putsymbol(bw, lengths, s);
    *eoblen = lengths.back();
}

TEST(expandfile, straybyteisnoticedunlessthelastrefillreadit) {
    // After the last block, a stray byte that the byte-at-a-time reader pulled in while
    // refilling to maxbits before the end-of-block symbol is ignored; one it never read
    // starts a new block (here failing on its header). Codes of 3 to 24 bits, ending at
    // every bit of a byte.
    ASSERT_TRUE(storefits(run().store, 200000) || allocstore(run().store, 200000));
    int ignored = 0, noticed = 0;
    for (int alphabet = 2; alphabet <= 22; ++alphabet) {
        for (size_t len = 20; len < 28; ++len) {
            std::string text;
            for (size_t i = 0; i < len; ++i) text += char('a' + (i * 7 + i / 3) % size_t(alphabet));
            bitwriter bw;
            uint32_t eoblen = 0;
            putskewed(bw, text, &eoblen);
            const uint64_t end = bw.total;
            std::vector<uint8_t> file = bw.finish();
            const size_t size = file.size();
            file.push_back(0x00);
            const uint64_t maxbits = std::max<uint32_t>(8, eoblen);
            const bool pulled = (end - eoblen + maxbits + 7) / 8 > size;
            memfile in(file);
            memsink out;
            const char* f = failedtext(expandfile(run(), in.f, out.f, 200000));
            if (pulled) {
                EXPECT_EQ(f, nullptr) << alphabet << " " << len;
                EXPECT_EQ(out.text(), text);
                ++ignored;
            } else {
                EXPECT_STREQ(f, "wrong first character") << alphabet << " " << len;
                ++noticed;
            }
        }
    }
    EXPECT_GT(ignored, 0);
    EXPECT_GT(noticed, 0);
}

}  // namespace
