// Writes the fuzz target's seed inputs into a folder: valid files at every table count
// and group size, long codes, several blocks, both store layouts, several files in one
// input, and malformed files of each kind. Each file is prefixed by its size byte
// (0: 1000 entries, 1: 100000, 2: 200000, 255: 17000000, the split layout; from 192 on
// the output's disk fills up after (byte - 192) * 4096 bytes).
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockwriter.h"
#include "format.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string randomtext(size_t n, int alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char('a' + rng() % unsigned(alphabet));
    return s;
}

bytes sized(uint8_t pick, const bytes& file) {
    bytes b(file.size() + 1, pick);
    std::copy(file.begin(), file.end(), b.begin() + 1);
    return b;
}

// Several files in one input, restored one after another.
bytes joined(const std::vector<bytes>& files) {
    bytes b;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) b.insert(b.end(), {'F', 'I', 'L', 'E'});
        b.insert(b.end(), files[i].begin(), files[i].end());
    }
    return b;
}

// Lengths 1, 2, 3, ... with the last two equal: the longest code is n - 1 bits.
std::vector<uint32_t> stairlengths(int n) {
    std::vector<uint32_t> lens;
    for (int i = 0; i < n - 1; ++i) lens.push_back(uint32_t(i + 1));
    lens.push_back(uint32_t(n - 1));
    return lens;
}

// Tables that differ in which symbols get short codes.
std::vector<std::vector<uint32_t>> tablesfor(int nsyms, int ntables, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint32_t>> tables;
    for (int t = 0; t < ntables; ++t) {
        std::vector<uint32_t> lens = t % 3 == 2 && nsyms <= 25 ? stairlengths(nsyms) : flatlengths(nsyms);
        std::shuffle(lens.begin(), lens.end() - 1, rng);
        tables.push_back(lens);
    }
    return tables;
}

bytes multitable(const std::string& text, int ntables, int groupcode, unsigned seed) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const size_t groupsize = size_t(25) << groupcode;
    const size_t ngroups = (syms.size() + groupsize - 1) / groupsize;
    std::mt19937 rng(seed);
    std::vector<int> groups;
    for (size_t g = 0; g < ngroups; ++g) groups.push_back(rng() % 3 == 0 && g ? groups.back() : int(rng() % unsigned(ntables)));
    bitwriter bw;
    putblockwith(bw, text, groupcode, groups, tablesfor(int(used.size()) + 2, ntables, seed));
    return bw.finish();
}

// One table whose longest code has longest bits: a staircase over longest + 1 symbols.
bytes longcodes(int longest) {
    const std::string text = randomtext(400, longest - 2, unsigned(longest));
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const std::vector<uint32_t> lens = stairlengths(int(used.size()) + 2);
    bitwriter bw;
    putheader(bw, 1, 0);
    putusage(bw, used);
    putlengths(bw, lens);
    for (uint32_t s : syms) putsymbol(bw, lens, s);
    return bw.finish();
}

// A block of the given store values over the used values, with a flat code.
void putstore(bitwriter& bw, const std::vector<uint32_t>& values, const std::vector<uint32_t>& used) {
    const std::vector<uint32_t> lens = flatlengths(int(used.size()) + 2);
    putheader(bw, 1, 0);
    putusage(bw, used);
    putlengths(bw, lens);
    for (uint32_t s : storesymbols(values, used)) putsymbol(bw, lens, s);
}

std::vector<std::pair<std::string, bytes>> allseeds() {
    std::vector<std::pair<std::string, bytes>> seeds;
    seeds.push_back({"abc", sized(2, {0xe0, 0x10, 0x1a, 0x45, 0x42, 0x21, 0x8d, 0x44, 0x00})});

    for (int ntables = 1; ntables <= 8; ++ntables)
        for (int g = 0; g < 4; ++g) {
            const std::string text = randomtext(size_t(120) << g, 6 + ntables, unsigned(ntables * 4 + g));
            seeds.push_back({"tables" + std::to_string(ntables) + "group" + std::to_string(g),
                             sized(uint8_t(g % 3), multitable(text, ntables, g, unsigned(g)))});
        }
    for (int longest : {7, 12, 18, 24}) seeds.push_back({"long" + std::to_string(longest), sized(2, longcodes(longest))});

    seeds.push_back({"blocks", sized(1, makefile({"banana", "", "hello, world\n", std::string(300, 'x') + "yz",
                                                  randomtext(700, 26, 1)}))});
    seeds.push_back({"split", sized(255, makefile({"banana split", "split", ""}))});
    seeds.push_back({"fulldisk", joined({sized(193, makefile({randomtext(3000, 4, 2), randomtext(3000, 4, 3)})),
                                         sized(192, makefile({"", ""}))})});
    seeds.push_back({"fullblock", sized(0, makefile({std::string(999, 'q')}))});
    seeds.push_back({"overfull", sized(0, makefile({std::string(600, 'q'), std::string(1000, 'r')}))});

    // Eight tables and then two: the second file's selector lookup keeps the first's
    // entries where its own code leaves patterns uncovered.
    const std::string text = randomtext(500, 10, 9);
    seeds.push_back({"carryover", joined({sized(2, multitable(text, 8, 0, 3)), sized(1, multitable(text, 2, 0, 4)),
                                          sized(255, makefile({"abc"}))})});

    // Malformed files, one of each kind.
    bitwriter usage;
    putheader(usage, 1, 0);
    for (int i = 0; i < 10; ++i) usage.put(1, 2);
    bitwriter incomplete;
    putheader(incomplete, 1, 0);
    putusage(incomplete, {97, 256});
    putlengths(incomplete, {2, 2, 2, 3});
    bitwriter noeot, twoeot;
    putstore(noeot, {97, 97, 98}, {97, 98});
    putstore(twoeot, {256, 97, 98, 256}, {97, 98, 256});
    bitwriter selvalue;  // a selector description whose value does not fit its length
    putheader(selvalue, 2, 0);
    putusage(selvalue, {97, 256});
    selvalue.put(vuskformat::selectordesc(1, 5), 6);
    bitwriter nousage;  // no value present: every symbol is a run digit
    putheader(nousage, 1, 0);
    putusage(nousage, {});
    putlengths(nousage, {1, 1});
    for (int i = 0; i < 40; ++i) nousage.put(1, 1);
    bytes cut = makefile({"first block", randomtext(1000, 26, 5)});
    cut.resize(cut.size() - 3);
    seeds.push_back({"empty", sized(2, {})});
    seeds.push_back({"wrongfirst", sized(2, {0x00})});
    seeds.push_back({"wrongusage", sized(2, usage.finish())});
    seeds.push_back({"incomplete", sized(2, incomplete.finish())});
    seeds.push_back({"noeot", sized(2, noeot.finish())});
    seeds.push_back({"twoeot", sized(2, twoeot.finish())});
    seeds.push_back({"selvalue", sized(2, selvalue.finish())});
    seeds.push_back({"nousage", sized(0, nousage.finish())});
    seeds.push_back({"cut", sized(2, cut)});
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzzseeds folder\n");
        return 2;
    }
    for (const auto& [name, b] : allseeds()) {
        const std::string path = std::string(argv[1]) + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
