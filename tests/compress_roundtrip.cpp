// Files made by the built vusk restore byte for byte with the built lorv, over a table of
// inputs and over every table count and group size; and vusk's command-line outcomes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "texts.h"

namespace {

// One folder for the whole run, removed with everything in it when the run ends.
struct scratch {
    std::string path;
    scratch() {
        char pattern[] = "/tmp/vusktestXXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        path = pattern;
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string tempdir() {
    static const scratch dir;
    return dir.path;
}

void writefile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

std::string readfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int run(const std::string& cmd) {
    const int r = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

struct rtcase {
    const char* name;
    std::string data;
    const char* sizeswitch; // block size for both programs
};

std::vector<rtcase> cases() {
    std::string all;
    for (int v = 0; v < 256; ++v) all += char(v);
    std::string alt;
    for (int i = 0; i < 60000; ++i) alt += (i & 1) ? 'b' : 'a';
    return {
        {"empty", "", ""},
        {"onebyte", "q", ""},
        {"all256", all, ""},
        {"zerorun", std::string(150000, '\0'), ""},
        {"tworun", alt, ""},
        {"random", randombytes(70000, 1), ""},
        {"text", words(120000, 2), ""},
        {"fullblock", words(999, 3), "-K1"},     // 999 bytes + end of text = 1000 entries
        {"onemore", words(1000, 4), "-K1"},
        {"blocks", words(10 * 999 + 17, 5) + randombytes(3000, 6), "-K1"},
        {"twoblocks", words(400001, 7), ""},
    };
}

void roundtrip(const rtcase& c, const std::string& sw) {
    const std::string dir = tempdir();
    const std::string in = dir + "/" + c.name, packed = dir + "/r.vusk", out = dir + "/r";
    writefile(in, c.data);
    ASSERT_EQ(run(std::string(VUSKBIN) + " -s0 " + c.sizeswitch + " " + sw + " " + in), 0)
        << c.name << " " << sw;
    ASSERT_EQ(std::rename((in + ".vusk").c_str(), packed.c_str()), 0);
    remove(out.c_str());
    ASSERT_EQ(run(std::string(LORVBIN) + " -s0 " + c.sizeswitch + " " + packed), 0)
        << c.name << " " << sw;
    EXPECT_TRUE(readfile(out) == c.data) << c.name << " " << sw << " restores differently";
}

TEST(RoundTrip, InputsWithChosenCoding) {
    for (const auto& c : cases()) roundtrip(c, "");
}

TEST(RoundTrip, EveryTableCountAndGroupSize) {
    for (const auto& c : cases()) {
        for (int extra = 0; extra < 8; ++extra) {
            for (int g = 0; g < 4; ++g) {
                const int rounds = (extra + g) % 10;
                roundtrip(c, "-m" + std::to_string(100 * extra + 10 * g + rounds));
            }
        }
    }
}

TEST(CommandLine, Outcomes) {
    const std::string dir = tempdir();
    writefile(dir + "/plain", words(5000, 9));
    writefile(dir + "/done.vusk", "x");
    struct clcase {
        std::string args;
        int status;
        bool made; // plain.vusk exists afterwards
    } table[] = {
        {"plain", 0, true},
        {"-k1 plain", 0, true},                    // input removed, checked below
        {"nosuchfile", 1, false},
        {"done.vusk", 1, false},                   // refused, not compressed twice
        {"-e3 nosuch1 nosuch2 plain", 1, true},    // status 1 for any failure, the limit not reached
        {"nosuch1 plain", 1, true},                // by default every file is tried
        {"-e1 nosuch1 plain", 1, false},           // -e1 stops at the first
        {"-m800 plain", 2, false},                 // out of range digit: a wrong switch
        {"-m140 plain", 2, false},
        {"-K0 plain", 2, false},                   // block size below 2
        {"-M2148 plain", 2, false},                // 2^31 entries or more
        {"-x plain", 2, false},
        {"-w0 -m739 -K1 plain", 0, true},
    };
    for (const auto& c : table) {
        writefile(dir + "/plain", words(5000, 9));
        remove((dir + "/plain.vusk").c_str());
        EXPECT_EQ(run("cd " + dir + " && " + VUSKBIN + " " + c.args), c.status) << c.args;
        EXPECT_EQ(exists(dir + "/plain.vusk"), c.made) << c.args;
        EXPECT_EQ(exists(dir + "/plain"), c.args.rfind("-k1", 0) != 0) << c.args;
    }
    EXPECT_FALSE(exists(dir + "/done.vusk.vusk"));
}

} // namespace
