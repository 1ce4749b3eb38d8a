// Hostile files for bench/workbound.sh, each of a given size, and what they hold:
//   workfiles fill k out     one tiny block whose k run digits fill 2^(k+1) - 1 entries
//   workfiles switch g out   one block of eight tables and about g groups of 25 symbols,
//                            each group opened by a selector that switches the table
//   workfiles tiny b out     b blocks of eight tables, each holding only the end of text:
//                            the most tables built per input bit
// Prints the file's bits, the entries stored and the bytes restored.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "blockwriter.h"

namespace {

std::vector<uint8_t> fill(int k, uint64_t& entries) {
    // Values 97 and 256; a flat code of four symbols: run digit 2 k times, then the
    // end-of-text value (position 1), then the end of the block.
    const std::vector<uint32_t> lens = {2, 2, 2, 2};
    bitwriter bw;
    putheader(bw, 1, 0);
    putusage(bw, {97, 256});
    putlengths(bw, lens);
    for (int i = 0; i < k; ++i) putsymbol(bw, lens, 1);
    putsymbol(bw, lens, 2);
    putsymbol(bw, lens, 3);
    entries = (uint64_t(1) << (k + 1)) - 1;
    return bw.finish();
}

std::vector<uint8_t> switches(int g, uint64_t& entries) {
    std::mt19937 rng(1);
    std::string text(size_t(25) * size_t(g), '\0');
    for (auto& c : text) c = char('a' + rng() % 20);
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    const size_t ngroups = (syms.size() + 24) / 25;
    std::vector<int> groups;
    for (size_t i = 0; i < ngroups; ++i) groups.push_back(int((i * 3 + 1) % 8));  // never the same twice running
    std::vector<std::vector<uint32_t>> tables;
    for (int t = 0; t < 8; ++t) {
        std::vector<uint32_t> lens = flatlengths(int(used.size()) + 2);
        std::shuffle(lens.begin(), lens.end() - 1, rng);
        tables.push_back(lens);
    }
    bitwriter bw;
    putblockwith(bw, text, 0, groups, tables);
    entries = text.size() + 1;
    return bw.finish();
}

std::vector<uint8_t> tiny(int b, uint64_t& entries) {
    const std::vector<std::vector<uint32_t>> tables(8, flatlengths(3));
    bitwriter bw;
    for (int i = 0; i < b; ++i) putblockwith(bw, "", 0, {0}, tables);
    entries = uint64_t(b);
    return bw.finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: workfiles fill|switch|tiny size out\n");
        return 2;
    }
    const std::string kind = argv[1];
    const int n = atoi(argv[2]);
    uint64_t entries = 0, blocks = 1;
    std::vector<uint8_t> file;
    if (kind == "fill") file = fill(n, entries);
    else if (kind == "switch") file = switches(n, entries);
    else if (kind == "tiny") file = tiny(n, entries), blocks = uint64_t(n);
    else return 2;
    FILE* f = fopen(argv[3], "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) return 1;
    printf("%zu %llu %llu\n", 8 * file.size(), static_cast<unsigned long long>(entries),
           static_cast<unsigned long long>(entries - blocks));
    return 0;
}
