// vusk's command line: its settings, the files it works on, and the parts of the run
// (switches, progress and reports, compression, restore and test) that share them.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vusk.h"

namespace cli {

enum class action { compress, restore, test };

// Settings of the run, changed by switches for the files that follow them.
struct options {
    uint32_t blocksize;    // of a compression (-K, -M, -1 ... -9)
    uint32_t limit;        // of a restore or test: -K/-M given, else VUSK_BLOCKSIZE_ANY
    int32_t mode;          // -1: the coding chosen per block
    int32_t printlevel;    // bit 1: a line per file, bit 2: a line per block
    int32_t errorlimit;    // failed files that end the run
    int32_t deleteinput;   // -k1, --rm
    int32_t threads;       // 0: vusk_default_threads
    bool tostdout;         // -c
    bool force;            // -f: existing outputs replaced, inputs of any kind read
    bool verbose;          // -v: sizes, ratio and speed on the report line
    action act;
};

extern const options defaults;

// What the command line asks beyond its files.
struct commandline {
    bool help = false;
    bool version = false;
    bool named = false;  // a file was named
};

// One file to work on, with the settings in force where it was named.
struct job {
    const char* name;
    options opt;
};

// Reads the whole command line into jobs (with "--" every later argument is a file).
// False on a wrong switch: then *wrong is it, and nothing has been done.
bool parse(int argc, char** argv, commandline* cl, std::vector<job>* jobs, const char** wrong);

extern const char* const usagetext;
void printversion();

// The run's state: failures so far, and the contexts made when first needed.
struct runstate {
    int64_t failures = 0;
    bool stop = false;  // no memory: every further file would fail too
    vusk_compressor* compressor = nullptr;
    vusk_restorer* restorer = nullptr;
};

// Texts shared by the parts.
extern const char* const cannotopenread;
extern const char* const cannotread;
extern const char* const cannotopenwrite;
extern const char* const outputexists;
extern const char* const ending;

// Prints a file's failure (after the progress line is erased) and counts it.
void fail(runstate* s, const char* arg, const char* text);
// Prints a report line to f, the progress line erased first.
void say(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Opens a named input: anything but a regular file is refused without force (before it
// is opened, and once open), a folder with the text folder, a name ending in .vusk with
// the text vuskname when that is not null. Null with *text set on failure; *st is the
// open file's.
struct inputrules {
    bool force;
    const char* notregular;
    const char* folder;
    const char* vuskname;
};
FILE* openinput(const char* arg, const inputrules& rules, struct stat* st, const char** text);

// Raises the capacity of the pipe fd to a megabyte where it is less and the system lets
// it (the restore on threads reads a megabyte at a time; at the default 64 KB the writer
// and the reader take turns every 64 KB). Left as it was where it cannot.
void widenpipe(int fd);

// The progress line of a file on standard error: shown when enabled and standard error
// is a terminal, once the work has lasted a second or at once when size is unknown (-1).
void progressbegin(const char* name, int64_t size, bool enabled);
void progressupdate(void* user, uint64_t in, uint64_t out);  // a vusk_progress_fn
void progressend();
// Seconds since progressbegin.
double progresselapsed();
bool progresswanted(const options& o);

// Speed in MB/s of n bytes in t seconds.
double speed(uint64_t n, double t);

// The parts of the run: jobs[i] and, under -c, those after it that join its stream.
// Compression marks the jobs it takes into its stream as done.
void compressjobs(runstate* s, const std::vector<job>& jobs, size_t i, std::vector<bool>* done);
void restorejob(runstate* s, const job& j);
void testjob(runstate* s, const job& j);

}  // namespace cli
