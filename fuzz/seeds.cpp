// Writes the fuzz target's seed inputs into a folder: valid files at every table count
// and group size, long codes, several blocks, both store layouts, several files in one
// input, and malformed files of each kind. Each file is prefixed by its size byte
// (0: 1000 entries, 1: 100000, 2: 200000, 255: 17000000, the split layout; from 192 on
// the output's disk fills up after (byte - 192) * 4096 bytes).
// With a second folder, the seeds of the thread target (fuzzthreads) go there: the same
// files and files of many chunks, each after a header of two bytes (thread count, block
// size switch, room).
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockwriter.h"
#include "format.h"
#ifdef FUZZSEEDS_COMPRESS
#include "vusk.h"
#endif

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

void putmultitable(bitwriter& bw, const std::string& text, int ntables, int groupcode, unsigned seed) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const size_t groupsize = size_t(25) << groupcode;
    const size_t ngroups = (syms.size() + groupsize - 1) / groupsize;
    std::mt19937 rng(seed);
    std::vector<int> groups;
    for (size_t g = 0; g < ngroups; ++g) groups.push_back(rng() % 3 == 0 && g ? groups.back() : int(rng() % unsigned(ntables)));
    putblockwith(bw, text, groupcode, groups, tablesfor(int(used.size()) + 2, ntables, seed));
}

bytes multitable(const std::string& text, int ntables, int groupcode, unsigned seed) {
    bitwriter bw;
    putmultitable(bw, text, ntables, groupcode, seed);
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

// The thread target's header: thread count 2, 3, 7 or 16 (threadpick 0-3), block size
// switch any, 1000, 200000 or 900000 (sizepick 0-3), and a room of mantissa << shift
// bytes (shift 0-14), or the most room (shift 15; the mantissa then picks the segments of
// the file restore, 1024 << mantissa % 6 bytes).
enum { anysize, size1000, size200000, size900000 };
constexpr int fullroom = 15;

bytes headed(int threadpick, int sizepick, int shift, uint8_t mantissa, const bytes& file) {
    bytes b(2 + file.size());
    b[0] = uint8_t(threadpick | sizepick << 2 | shift << 4);
    b[1] = mantissa;
    std::copy(file.begin(), file.end(), b.begin() + 2);
    return b;
}

// Text with repeats, runs and stretches over small alphabets, as real files have them.
std::string mixedtext(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const unsigned kind = rng() % 4;
        if (kind == 0 && s.size() > 100) {
            const size_t from = rng() % (s.size() - 50), len = 20 + rng() % 300;
            s += s.substr(from, std::min(len, s.size() - from));
        } else if (kind == 1) {
            s += std::string(1 + rng() % 80, char('A' + rng() % 26));
        } else {
            s += randomtext(10 + rng() % 100, 2 + int(rng() % 12), rng());
        }
    }
    s.resize(n);
    return s;
}

// text in blocks of blocksize entries: the library's compressor where it is built, else
// the test kit's blocks (of at most 20000 bytes, its sort being slow).
bytes compressed(const std::string& text, uint32_t blocksize) {
#ifdef FUZZSEEDS_COMPRESS
    // The bound at this block size: smaller blocks take more than vusk_compress_bound's.
    vusk_compressor* c = vusk_compressor_create();
    const bool set = c != nullptr && vusk_compressor_set_blocksize(c, blocksize) == VUSK_OK;
    bytes out(set ? vusk_compressor_bound(c, text.size()) : 0);
    vusk_compressor_free(c);
    size_t len = out.size();
    if (vusk_compress(out.data(), &len, text.data(), text.size(), blocksize, 1) == VUSK_OK) {
        out.resize(len);
        return out;
    }
#endif
    const size_t piece = std::min<size_t>(blocksize - 1, 20000);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < text.size(); i += piece) pieces.push_back(text.substr(i, piece));
    return makefile(pieces);
}

// A block of eight tables whose selector code leaves the patterns 000xxxxx uncovered and
// whose one selector is 0000: it decodes with the lookup entry of an earlier block.
void putcarried(bitwriter& bw, const std::string& text) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    putheader(bw, 8, 0);
    putusage(bw, used);
    for (uint32_t m = 0; m <= 8; ++m) bw.put(vuskformat::selectordesc(3, std::min(m + 1, 7u)), 6);
    const std::vector<uint32_t> flat = flatlengths(int(used.size()) + 2);
    for (int t = 0; t < 8; ++t) putlengths(bw, flat);
    bw.put(0, 4);
    for (uint32_t s : syms) putsymbol(bw, flat, s);
}

// Blocks over many chunks whose selector lookup carries: an eight-table block whose code
// covers every pattern, then plain blocks with blocks among them that read its entries.
bytes carriedfile() {
    bitwriter bw;
    putmultitable(bw, std::string(40, 'e') + "covers every pattern", 8, 0, 21);
    std::mt19937 rng(22);
    for (int i = 0; i < 160; ++i) {
        putblock(bw, randomtext(100 + rng() % 400, 3 + int(rng() % 20), rng()));
        if (i % 3 == 1) putcarried(bw, "carried" + std::to_string(i % 10));
    }
    return bw.finish();
}

std::vector<std::pair<std::string, bytes>> threadseeds() {
    std::vector<std::pair<std::string, bytes>> seeds;
    // The expander's seeds (small: the threaded call restores them on one thread), each
    // at a thread count and switch of its own.
    int i = 0;
    for (const auto& [name, b] : allseeds()) {
        const bytes file(b.begin() + 1, b.end());
        seeds.push_back({name, headed(i % 4, i / 4 % 4, fullroom, uint8_t(i % 6), file)});
        ++i;
    }

    // Files of many chunks (up to 32 KB, the run's longest input): many blocks of 1000
    // entries, blocks of 200000 (text repeated, so that two fit) and of 900000.
    const bytes small = compressed(mixedtext(80000, 1), 1000);
    const std::string part = mixedtext(60000, 2);
    const bytes mid = compressed(part + part.substr(300) + part + part.substr(7) + "tail", 200000);
    std::string runs;
    std::mt19937 rng(3);
    while (runs.size() < 2000000) runs += std::string(50 + rng() % 4000, char('a' + rng() % 3)) + randomtext(40, 26, rng());
    const bytes large = compressed(runs, 900000);
    std::vector<std::string> tiny;
    for (int k = 0; k < 500; ++k) tiny.push_back(randomtext(1 + rng() % 150, 2 + int(rng() % 25), rng()));
    const bytes writer = makefile(tiny);
    const bytes carried = carriedfile();
    const std::pair<const char*, const bytes*> files[] = {
        {"small", &small}, {"mid", &mid}, {"large", &large}, {"writer", &writer}, {"carried", &carried}};
    for (const auto& [name, f] : files) {
        const std::string n = name;
        // Room for all at each switch; then rooms that run out at a third of the file, and
        // in its first kilobytes.
        for (int k = 0; k < 4; ++k) seeds.push_back({n + "room" + std::to_string(k), headed(k, k, fullroom, uint8_t(k + 2), *f)});
        seeds.push_back({n + "third", headed(1, anysize, 12, uint8_t(std::min<size_t>(255, f->size() / 4096 + 1)), *f)});
        seeds.push_back({n + "short", headed(3, size900000, 4, 211, *f)});
    }

    // Damaged: bits flipped, a cut, bytes put in, a byte after the end.
    bytes flipped = small;
    for (size_t at : {small.size() / 3, small.size() / 2 + 5, small.size() * 4 / 5}) flipped[at] ^= 0x10;
    seeds.push_back({"flipped", headed(2, size1000, fullroom, 1, flipped)});
    seeds.push_back({"cut", headed(3, anysize, fullroom, 2, bytes(small.begin(), small.begin() + long(small.size() * 7 / 10)))});
    bytes inserted = writer;
    inserted.insert(inserted.begin() + long(inserted.size() / 2), {0x31, 0x41, 0x59, 0x26});
    seeds.push_back({"inserted", headed(0, size200000, fullroom, 3, inserted)});
    bytes longer = carried;
    longer.push_back(0xFF);
    seeds.push_back({"longer", headed(1, size1000, fullroom, 4, longer)});

    // False starts: copies of a block that restores on its own, spliced into the file at
    // byte positions and after its end.
    const bytes block = makefile({mixedtext(2500, 4)});
    bytes spliced = writer;
    for (size_t k = 6; k >= 1; --k) spliced.insert(spliced.begin() + long(writer.size() * k / 7), block.begin(), block.end());
    seeds.push_back({"spliced", headed(2, anysize, fullroom, 5, spliced)});
    bytes after = writer;
    for (int k = 0; k < 4; ++k) after.insert(after.end(), block.begin(), block.end());
    seeds.push_back({"after", headed(3, size1000, fullroom, 0, after)});
    bytes copies;
    for (int k = 0; k < 12; ++k) copies.insert(copies.end(), block.begin(), block.end());
    seeds.push_back({"copies", headed(0, anysize, fullroom, 1, copies)});
    bytes garbage(20000);
    for (auto& g : garbage) g = uint8_t(rng());
    seeds.push_back({"garbage", headed(1, anysize, fullroom, 2, garbage)});
    return seeds;
}

bool writeall(const std::string& folder, const std::vector<std::pair<std::string, bytes>>& seeds) {
    for (const auto& [name, b] : seeds) {
        const std::string path = folder + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        bool written = f && fwrite(b.data(), 1, b.size(), f) == b.size();
        if (f && fclose(f) != 0) written = false;
        if (!written) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: fuzzseeds folder [threadsfolder]\n");
        return 2;
    }
    if (!writeall(argv[1], allseeds())) return 1;
    if (argc == 3 && !writeall(argv[2], threadseeds())) return 1;
    return 0;
}
