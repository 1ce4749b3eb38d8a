// Texts for the tests: random bytes, and words with skewed frequencies, both fixed by a seed.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

inline std::string randombytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// Words with skewed frequencies, so that blocks code with several tables.
inline std::string words(size_t n, uint32_t seed) {
    static const char* w[] = {"the ", "of ", "restore ", "block ", "and ", "sorted ", "a ",
                              "table\n", "value ", "run ", "zero ", "x", "quick ", "(", ") "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += w[std::min<uint32_t>(rng() % 20, 14)];
    s.resize(n);
    return s;
}
