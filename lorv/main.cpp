// lorv: restores files made by the block-sorting compressor vusk.
// Switches act on the file names after them; each name.vusk is restored as name.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "outfile.h"
#include "usage.h"
#include "vusk.h"

namespace {

// Settings of the run, changed by switches for the files that follow them.
uint32_t blocksize = VUSK_BLOCKSIZE_DEFAULT;
int32_t errorlimit = 1;
int32_t deleteinput = 0;
int32_t printlevel = 1;

// Failed arguments so far; wider than the limit so that limit + 1 never overflows.
int64_t errorcount = 0;

const char* const optionwrong = " option wrong ";
const char* const cannotopenread = "cannot open to read";
const char* const noterminator = " no .vusk terminator ";
const char* const cannotopenwrite = "cannot open to write ";
const char* const nomemory = "not enough space from malloc";
const char* const ending = ".vusk";

void report(const std::string& arg, const char* text) {
    fprintf(stderr, "\n lorv3 fails, file %s\n%s\n", arg.c_str(), text);
    ++errorcount;
}

// A switch's number: digits from the third character on, each character taken as a
// signed 8-bit value less '0', with 32-bit wrapping and no check that it is a digit.
uint32_t switchvalue(const std::string& arg) {
    uint32_t value = 0;
    for (size_t i = 2; i < arg.size(); ++i)
        value = value * 10 + uint32_t(int32_t(static_cast<int8_t>(arg[i])) - '0');
    return value;
}

// Applies a switch; false for an unrecognised letter.
bool applyswitch(const std::string& arg) {
    const char letter = arg.size() > 1 ? arg[1] : '\0';
    const uint32_t value = switchvalue(arg);
    switch (letter) {
    case 'K': blocksize = value * 1000u; return true;
    case 'M': blocksize = value * 1000000u; return true;
    case 'e': errorlimit = int32_t(value); return true;
    case 'k': deleteinput = int32_t(value); return true;
    case 's': printlevel = int32_t(value); return true;
    default: return false;
    }
}

// True when the open file is a folder: it opens, but reading it fails, and by then the
// output would have been created over whatever had its name.
bool isfolder(FILE* input) {
    struct stat st;
    return fstat(fileno(input), &st) == 0 && S_ISDIR(st.st_mode);
}

// The restorer's diagnostics, on standard error as they come.
void diagnostic(void*, const char* text) { fprintf(stderr, "\n%s\n", text); }

void restore(vusk_restorer* r, const std::string& arg) {
    FILE* input = fopen(arg.c_str(), "rb");
    if (!input) return report(arg, cannotopenread);
    if (isfolder(input)) {
        fclose(input);
        return report(arg, cannotopenread);
    }
    const size_t n = arg.size();
    if (n <= 5 || arg.compare(n - 5, 5, ending) != 0) {
        fclose(input);
        return report(arg, noterminator);
    }
    const std::string outname = arg.substr(0, n - 5);
    // An existing file under the output name is replaced only by a complete restore; the
    // output name must not be the input itself under any name.
    struct stat source;
    fileio::output out;
    if (!fileio::sourceof(fileno(input), &source) || !fileio::check(outname, source, false, &out) ||
        fileio::open(&out, source) == nullptr) {
        fclose(input);
        return report(arg, cannotopenwrite);
    }
    // A switch's block size is a multiple of 8 (1000 and 10^6 are, and 2^32 is): never one
    // of the library's marks, except 0, which restores no block at all.
    vusk_restorer_set_blocksize(r, blocksize == 0 ? VUSK_BLOCKSIZE_NONE : blocksize);
    if (vusk_restorer_reserve(r) != VUSK_OK) {
        fileio::finish(&out, source, false, false);
        fclose(input);
        errorcount = errorlimit;
        return report(arg, nomemory);
    }
    const int result = vusk_restore_file(r, input, out.file);
    if (result != VUSK_OK) {
        fileio::finish(&out, source, false, false);
        fclose(input);
        return report(arg, vusk_result_text(result));
    }
    fclose(input);
    // The input goes only once the restored file is on the disk.
    if (!fileio::finish(&out, source, true, deleteinput != 0)) return report(arg, vusk_result_text(VUSK_E_WRITE));
    if (deleteinput != 0) remove(arg.c_str());
    if (printlevel & 1) printf("\n file %s restored as  %s\n", arg.c_str(), outname.c_str());
}
// The status of a run whose reports on standard output may have been lost: a report or
// usage text that could not be written counts as one more failure, so that the run never
// ends with 0 after it. Nothing is printed about it.
int finalstatus(int64_t failures) {
    const bool lost = fflush(stdout) != 0 || ferror(stdout) != 0;
    const int64_t n = failures + (lost ? 1 : 0);
    return n > 255 ? 255 : int(n);
}
} // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit or into a pipe without a reader fails as any
    // other write does, and the run goes on to the next file.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    fileio::removetemponsignal();
    fileio::holdclosedstreams();
    if (argc < 2) {
        fputs(usagetext, stdout);
        return finalstatus(0);
    }
    // One restorer for the run: coding tables and selector lookup carry from file to file.
    vusk_restorer* r = vusk_restorer_create();
    if (!r) {
        report(argv[1], nomemory);
        return 1;
    }
    vusk_restorer_set_diagnostics(r, diagnostic, nullptr);
    for (int i = 1; i < argc && errorcount < errorlimit; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') {
            if (!applyswitch(arg)) {
                errorcount = errorlimit;
                report(arg, optionwrong);
            }
            continue;
        }
        restore(r, arg);
    }
    vusk_restorer_free(r);
    return finalstatus(errorcount);
}
