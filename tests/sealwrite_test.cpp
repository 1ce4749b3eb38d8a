// The seals that vusk writes: its sealed files restore with lorv and vusk -d to the text;
// walked from the first bit, each data block (read with the library's scanner) is
// followed by a seal that parses at its end with the block's length and hash, and every
// summed one with its number, end and chain; after the last seal only the last byte's
// padding is left; and the data blocks' bits joined are the --no-check file bit for bit.
// At -K1, the default, -K900 and -M2, on corpus files, the empty file and one byte.
#define VUSK_STATIC_LINKING_ONLY
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "infolder.h"
#include "runner.h"
#include "seal.h"
#include "texts.h"
#include "vusk.h"

namespace {

using vuskformat::sealfields;

// Bits appended most significant first; the last byte padded with zeros.
struct bitstring {
    std::string bytes;
    uint64_t nbits = 0;
    void append(const std::string& src, uint64_t from, uint64_t to) {
        for (uint64_t b = from; b < to; ++b) {
            if (nbits % 8 == 0) bytes += '\0';
            if ((uint8_t(src[b / 8]) >> (7 - b % 8)) & 1) bytes.back() = char(bytes.back() | (0x80 >> (nbits % 8)));
            ++nbits;
        }
    }
};

uint32_t kindat(uint64_t index, bool last) {
    return last ? vuskformat::seallast : vuskformat::sealsummedat(uint32_t(index)) ? vuskformat::sealsummed
                                                                                  : vuskformat::sealplain;
}

// Walks the sealed file: data block, seal, ... to the last seal; the seals' fields
// against the text. Returns the data blocks' bits joined.
std::string walksealed(const std::string& file, const std::string& text, const std::string& what) {
    SCOPED_TRACE(what);
    vusk_scanner* s = vusk_scanner_create(4000000);
    EXPECT_NE(s, nullptr);
    uint32_t lookup[VUSK_LOOKUP_ENTRIES];
    vusk_lookup_fresh(lookup);
    const auto* data = reinterpret_cast<const uint8_t*>(file.data());
    bitstring blocks;
    uint64_t at = 0, offset = 0, chain = 0;
    for (uint64_t index = 0;; ++index) {
        vusk_block_scan b{};
        vusk_scan_block(s, data, file.size(), at, lookup, &b);
        if (b.outcome != VUSK_SCAN_READABLE) {
            ADD_FAILURE() << "no data block at bit " << at << ", block " << index;
            break;
        }
        std::copy_n(vusk_scanner_lookup(s), VUSK_LOOKUP_ENTRIES, lookup);
        blocks.append(file, at, b.end);
        sealfields f;
        int n = 0;
        if (vuskformat::sealparse(data, file.size(), b.end, &f, &n) != vuskformat::sealgood) {
            ADD_FAILURE() << "no seal after block " << index << " at bit " << b.end;
            break;
        }
        const uint64_t length = b.entries - 1;
        EXPECT_EQ(f.length, length) << index;
        EXPECT_LE(offset + length, text.size()) << index;
        const std::string piece = text.substr(std::min<size_t>(offset, text.size()), length);
        EXPECT_EQ(f.hash, vuskformat::sealhash(piece.data(), piece.size())) << index;
        offset += length;
        chain = vuskformat::sealchain(chain, f.hash);
        at = b.end + uint64_t(n);
        const bool last = (at + 7) / 8 >= file.size();
        EXPECT_EQ(f.kind, kindat(index, last)) << index;
        if (f.kind != vuskformat::sealplain) {
            EXPECT_EQ(f.index, index);
            EXPECT_EQ(f.end, offset) << index;
            EXPECT_EQ(f.chain, chain) << index;
        }
        if (f.kind == vuskformat::seallast || last) break;
    }
    EXPECT_EQ(offset, text.size()) << "the seals' lengths make up the text";
    EXPECT_EQ((at + 7) / 8, file.size()) << "the last seal ends in the file's last byte";
    vusk_scanner_free(s);
    return blocks.bytes;
}

class sealwrite : public infolder {};

TEST_F(sealwrite, SealedFilesRestoreAndEachBlockHasItsSeal) {
    struct input {
        std::string name, text;
    };
    std::vector<input> inputs = {{"empty", ""}, {"one", "q"}, {"prose", words(300000, 7)}};
    // The corpus files up to 2.5 MB, when there is a corpus beside the project.
    const std::filesystem::path corpus = CORPUSDIR;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(corpus, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().extension() != ".md" && it->file_size() <= 2500000)
            inputs.push_back({it->path().filename().string(), readfile(it->path().string())});
    for (const char* sw : {"-K1", "-K200", "-K900", "-M2"}) {
        for (const input& in : inputs) {
            // -K1 blocks take the longest to walk: the small files and the prose alone there.
            if (std::string(sw) == "-K1" && in.text.size() > 300000) continue;
            const std::string what = in.name + " " + sw;
            SCOPED_TRACE(what);
            put("t", in.text);
            ASSERT_EQ(runprogram(VUSKBIN, {"-f", sw, "t"}, dir).status, 0);
            const std::string sealed = readfile(at("t.vusk"));
            ASSERT_EQ(runprogram(VUSKBIN, {"-f", "--no-check", sw, "-o", "plain.vusk", "t"}, dir).status, 0);
            const std::string plain = readfile(at("plain.vusk"));
            EXPECT_GT(sealed.size(), plain.size());

            const runresult d = runprogram(VUSKBIN, {"-dc", "t.vusk"}, dir);
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_TRUE(d.out == in.text) << "vusk -d restores differently";
            std::remove(at("t").c_str());
            const runresult l = runprogram(LORVBIN, {"-s0", sw, "t.vusk"}, dir);
            EXPECT_EQ(l.status, 0) << l.err;
            EXPECT_EQ(l.out + l.err, "");
            EXPECT_TRUE(readfile(at("t")) == in.text) << "lorv restores differently";

            EXPECT_TRUE(walksealed(sealed, in.text, what) == plain) << "the data blocks are not the --no-check file";
        }
    }
}

// The switch's last word counts, wherever it stands, and --check is the default.
TEST_F(sealwrite, CheckAndNoCheck) {
    put("t", words(5000, 3));
    struct row {
        std::vector<std::string> args;
        bool sealed;
    } rows[] = {
        {{}, true},
        {{"--check"}, true},
        {{"--no-check"}, false},
        {{"--no-check", "--check"}, true},
        {{"--check", "t", "--no-check"}, false},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"-f", "-c"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        if (std::find(r.args.begin(), r.args.end(), "t") == r.args.end()) args.push_back("t");
        const runresult c = runprogram(VUSKBIN, args, dir);
        ASSERT_EQ(c.status, 0) << c.err;
        const auto* data = reinterpret_cast<const uint8_t*>(c.out.data());
        // One block: its seal is the last one, at the file's end.
        const uint64_t last = uint64_t(vuskformat::sealsize(vuskformat::seallast));
        bool found = false;
        for (uint64_t pad = 0; pad < 8 && 8 * c.out.size() >= last + pad; ++pad) {
            sealfields f;
            int n = 0;
            found = found || vuskformat::sealparse(data, c.out.size(), 8 * c.out.size() - last - pad, &f, &n) ==
                                 vuskformat::sealgood;
        }
        EXPECT_EQ(found, r.sealed) << testing::PrintToString(r.args);
    }
    EXPECT_EQ(runprogram(VUSKBIN, {"--no-checks", "t"}, dir).status, 2);
    EXPECT_EQ(runprogram(VUSKBIN, {"--check=none", "t"}, dir).status, 2);
}

}  // namespace
