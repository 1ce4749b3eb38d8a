// vusk: compresses each file named on the command line into the same name with ".vusk"
// appended. Switches act on the files after them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "compress.h"

namespace {

const char* const usagetext =
    "usage: vusk [switches] file ...\n"
    "Compresses each file into file.vusk; a switch acts on the files after it.\n"
    "Kn block size of 1000 n entries (default 200, that is 200,000)\n"
    "Mn block size of 1000000 n entries\n"
    "   a block holds one entry less of text; the block size is at least 2\n"
    "   and below 2^31. lorv needs the same K or M switch to restore.\n"
    "kn n=0 keep the original file (default), otherwise delete it\n"
    "   after it was compressed without error\n"
    "sn n odd: print one line per file with its sizes (default 1)\n"
    "   n with 2 set: print the coding of each block\n"
    "mn n=d1 d2 d3, three decimals: d1 0-7 extra tables, d2 0-3 group size\n"
    "   25, 50, 100 or 200, d3 0-9 refinement rounds after the first sweep;\n"
    "   without it the best coding is chosen for each block\n"
    "wn accepted for compatibility, no effect\n"
    "en n is the error limit: after a failure the next file is tried\n"
    "   until n files have failed (default 1)\n";

struct buffers {
    uint32_t cap;  // bytes of text per block
    uint8_t* text;
    int32_t* sa;
    uint16_t* syms;
    void* work;
};

buffers buf;

bool getbuffers(uint32_t blocksize) {
    const uint32_t cap = blocksize - 1;
    if (buf.text != nullptr && buf.cap == cap) return true;
    std::free(buf.text);
    std::free(buf.sa);
    std::free(buf.syms);
    std::free(buf.work);
    buf.cap = cap;
    buf.text = static_cast<uint8_t*>(std::malloc(size_t(cap) + 1));
    buf.sa = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t(cap) + 1)));
    buf.syms = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * (size_t(cap) + 2)));
    buf.work = std::malloc(vusk::worksize(cap + 2));
    if (buf.text && buf.sa && buf.syms && buf.work) return true;
    std::free(buf.text);
    std::free(buf.sa);
    std::free(buf.syms);
    std::free(buf.work);
    buf.text = nullptr;
    buf.sa = nullptr;
    buf.syms = nullptr;
    buf.work = nullptr;
    return false;
}

vusk::bitwriter writer;

// Compresses one open input into one open output; returns nullptr or a failure text.
const char* compressfile(FILE* in, FILE* out, const vusk::settings& set, uint64_t* nin,
                         uint64_t* nout) {
    vusk::bitstart(&writer, out);
    *nin = 0;
    for (uint32_t block = 0;; ++block) {
        const size_t n = fread(buf.text, 1, buf.cap, in);
        if (ferror(in)) return "cannot read input";
        if (n == 0 && block > 0) break;
        *nin += n;
        bool used[fmt::nvalues];
        int nsym = 0;
        const uint32_t nsyms = vusk::blocksort(buf.text, uint32_t(n), buf.sa, buf.syms, used, &nsym);
        vusk::blockstats st;
        vusk::encodeblock(buf.syms, nsyms, nsym, used, set.mode, buf.work, &writer, &st);
        if (writer.failed) return "cannot write output";
        if (set.printlevel & 2)
            printf("  block %u: %zu bytes, %d table%s, groups of %d, %d rounds, bits: "
                   "%llu prologue, %llu selectors, %llu symbols\n",
                   block, n, st.ntables, st.ntables == 1 ? "" : "s", st.groupsize, st.rounds,
                   (unsigned long long)st.prologuebits, (unsigned long long)st.selectorbits,
                   (unsigned long long)st.symbolbits);
        if (n < buf.cap) break;
    }
    if (!vusk::bitfinish(&writer)) return "cannot write output";
    *nout = writer.total;
    return nullptr;
}

// The switch value as the restorer reads it: digits from the third character on,
// without a check, in wrapping 32-bit arithmetic.
int32_t switchvalue(const char* arg) {
    uint32_t v = 0;
    for (const char* c = arg + 2; *c; ++c) v = v * 10 + uint32_t(int32_t(static_cast<signed char>(*c)) - '0');
    return int32_t(v);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("%s\n", usagetext);
        return 0;
    }
    vusk::settings set{fmt::defaultblocksize, -1, 1};
    int32_t errorlimit = 1, deleteinput = 0, errorcount = 0;
    for (int i = 1; i < argc && errorcount < errorlimit; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            const int32_t v = switchvalue(arg);
            const int64_t k = int64_t(v) * 1000, m = int64_t(v) * 1000000;
            bool ok = true;
            switch (arg[1]) {
            case 'K':
            case 'M': {
                const int64_t size = arg[1] == 'K' ? k : m;
                ok = size >= 2 && size < (int64_t(1) << 31);
                if (ok) set.blocksize = uint32_t(size);
                break;
            }
            case 'e': errorlimit = v; break;
            case 'k': deleteinput = v; break;
            case 's': set.printlevel = v; break;
            case 'm':
                ok = v >= 0 && v / 100 <= 7 && (v / 10) % 10 <= 3;
                if (ok) set.mode = v;
                break;
            case 'w': break;
            default: ok = false;
            }
            if (!ok) {
                errorcount = errorlimit;
                fprintf(stderr, "\n vusk3 fails, file %s\n%s\n", arg, " option wrong ");
                ++errorcount;
            }
            continue;
        }
        const char* fail = nullptr;
        const std::string name = arg;
        const std::string outname = name + ".vusk";
        FILE* in = fopen(arg, "rb");
        FILE* out = nullptr;
        bool created = false;
        uint64_t nin = 0, nout = 0;
        if (in == nullptr) {
            fail = "cannot open to read";
        } else if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".vusk") == 0) {
            fail = " already a .vusk file ";
        } else if ((out = fopen(outname.c_str(), "wb")) == nullptr) {
            fail = "cannot open to write ";
        } else {
            created = true;
            if (!getbuffers(set.blocksize)) {
                fail = "not enough space from malloc";
                errorcount = errorlimit;
            } else {
                fail = compressfile(in, out, set, &nin, &nout);
            }
        }
        if (out != nullptr && fclose(out) != 0 && fail == nullptr) fail = "cannot write output";
        if (in != nullptr) fclose(in);
        if (fail != nullptr) {
            // a partial compressed file is of no use; the input stays
            if (created) remove(outname.c_str());
            fprintf(stderr, "\n vusk3 fails, file %s\n%s\n", arg, fail);
            ++errorcount;
            continue;
        }
        if (deleteinput != 0) remove(arg);
        if (set.printlevel & 1)
            printf("\n file %s compressed as  %s, %llu to %llu bytes, %.3f bits per byte\n", arg,
                   outname.c_str(), (unsigned long long)nin, (unsigned long long)nout,
                   nin > 0 ? 8.0 * double(nout) / double(nin) : 0.0);
    }
    return errorcount > 255 ? 255 : (errorcount < 0 ? 0 : errorcount);
}
