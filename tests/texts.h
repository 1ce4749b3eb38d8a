// Texts for the tests, each fixed by a seed: random bytes, random letters or codes of a
// small alphabet, words with skewed frequencies, runs, and mixed text with repeats.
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

// n letters drawn evenly from the first `alphabet` letters from 'a' on (past 'z' for an
// alphabet above 26, up to 256 codes).
inline std::string randomtext(size_t n, int alphabet, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char('a' + rng() % unsigned(alphabet));
    return s;
}

// n bytes drawn evenly from the codes 0 .. alphabet - 1.
inline std::string randomcodes(size_t n, int alphabet, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng() % unsigned(alphabet));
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

// Runs appended to start until it holds n bytes: each 1 to `longest` bytes of one of
// `letters` letters from `first` (the letter drawn before the length).
inline std::string runs(size_t n, uint32_t seed, char first, unsigned letters, unsigned longest,
                        std::string start = {}) {
    std::mt19937 rng(seed);
    while (start.size() < n) {
        const char c = char(first + rng() % letters);
        start.append(1 + rng() % longest, c);
    }
    start.resize(n);
    return start;
}

// Text with repeats, runs and stretches, as real files have them. Each piece is one of
// `kinds` (3 or 4) drawn evenly: 0 a repeat of 20 to 219 earlier bytes (once there are
// 100), 1 a run of 1 to 60 of one capital (drawn before the length), any other a stretch of 10 to 109 letters of
// an alphabet of 2 to 41 from 'a'. A stretch draws its letters from the text's own
// generator, or with ownseed from one of its own seeded by the text's (the seed drawn
// first, then the alphabet, then the length).
inline std::string mixedtext(size_t n, uint32_t seed, unsigned kinds, bool ownseed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const unsigned kind = rng() % kinds;
        if (kind == 0 && s.size() > 100) {
            const size_t from = rng() % (s.size() - 50);
            s += s.substr(from, 20 + rng() % 200);
        } else if (kind == 1) {
            const char c = char('A' + rng() % 26);
            s.append(1 + rng() % 60, c);
        } else if (ownseed) {
            const uint32_t own = rng();
            const int alphabet = 2 + int(rng() % 40);
            s += randomtext(10 + rng() % 100, alphabet, own);
        } else {
            const unsigned alphabet = 2 + rng() % 40;
            for (unsigned i = 10 + rng() % 100; i > 0; --i) s += char('a' + rng() % alphabet);
        }
    }
    s.resize(n);
    return s;
}
