// Runs the fuzz target's inputs without the fuzzing engine: every file named, and every
// file in every folder named. Used by the tests to replay the seeds and past findings.
// With -digest first, prints each input's name and outcome digest (fuzz/crosscheck.sh).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" uint64_t fuzzdigest(const uint8_t* data, size_t size);

static bool digests = false;

static void replay(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const uint64_t d = fuzzdigest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (digests) printf("%s %016llx\n", p.filename().c_str(), static_cast<unsigned long long>(d));
}

int main(int argc, char** argv) {
    size_t n = 0;
    int i = 1;
    if (argc > 1 && std::string(argv[1]) == "-digest") digests = true, ++i;
    for (; i < argc; ++i) {
        const std::filesystem::path p = argv[i];
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) replay(e.path()), ++n;
        } else if (std::filesystem::is_regular_file(p)) {
            replay(p), ++n;
        } else {
            fprintf(stderr, "no such input: %s\n", argv[i]);
            return 1;
        }
    }
    if (!digests) printf("%zu inputs replayed\n", n);
    return n ? 0 : 1;
}
