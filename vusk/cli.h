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

// Settings of the run: the switches of the whole command line, wherever they stand.
struct options {
    uint32_t blocksize;    // of a compression (-K, -M, -1 ... -9)
    uint32_t limit;        // of a restore or test: -K/-M given, else VUSK_BLOCKSIZE_ANY
    int32_t mode;          // -1: the coding chosen per block
    int32_t printlevel;    // bit 1: a line per file, bit 2: a line per block (standard error)
    int32_t errorlimit;    // failed files that end the run
    int32_t deleteinput;   // -k1, --rm
    int32_t threads;       // 0: vusk_default_threads
    bool tostdout;         // -c
    bool force;            // -f: existing outputs replaced, inputs of any kind read
    bool verbose;          // -v: sizes, ratio and speed on the report line
    bool check;            // a seal after each block compressed (--check); --no-check: none
    action act;
    const char* outname;   // -o: the one input's output, else null
};

extern const options defaults;

// What the command line asks beyond its files.
struct commandline {
    bool help = false;
    bool version = false;
    bool named = false;  // a file was named
};

// One file to work on, with the run's settings.
struct job {
    const char* name;
    options opt;
};

// Why a command line is refused: the argument and what is wrong with it.
struct refusal {
    std::string arg;
    const char* text = nullptr;  // null: an unknown option
};

// The settings a program name stands for: unvusk restores, vuskcat restores to standard
// output; any other name compresses.
options defaultsfor(const char* argv0);

// Reads the default switches of the environment variable VUSK (words split at blanks)
// into *o: only the level, block size and threads, so that the environment never changes
// what is done to files; its block size is that of compression alone. False on any other
// word: then *why says which.
bool parseenv(const char* env, options* o, refusal* why);

// Reads the whole command line into jobs, every one with the settings of all the switches
// (as getopt does, switches may follow names; with "--" every later argument is a file).
// False on a wrong switch or a wrong combination: then *why says which, and nothing has
// been done.
bool parse(int argc, char** argv, const options& start, commandline* cl, std::vector<job>* jobs, refusal* why);

extern const char* const usagetext;
std::string versiontext();

// The run's state: failures so far, and the contexts made when first needed.
struct runstate {
    int64_t failures = 0;
    bool stop = false;        // no memory: every further file would fail too
    bool readerleft = false;  // standard output's reader has gone: the run ends quietly
    bool stdoutfailed = false;      // a write to standard output failed, and was said
    const char* current = nullptr;  // the file being restored or tested, for diagnostics
    vusk_compressor* compressor = nullptr;
    vusk_restorer* restorer = nullptr;
};

// Texts shared by the parts.
extern const char* const cannotopenread;
extern const char* const cannotread;
extern const char* const cannotopenwrite;
extern const char* const outputexists;
extern const char* const ending;

// Prints "vusk: ARG: TEXT" on standard error (after the progress line is erased), the
// text trimmed of its blanks; fail counts it as a failure too.
void message(const char* arg, const char* text);
void fail(runstate* s, const char* arg, const char* text);
// The failure of a file whose output is standard output: where the write failed because
// the reader has gone, no message and the run ends (quietly, as a filter does); else as
// fail with the result's text.
void failstdout(runstate* s, const char* arg, int result);
// Prints "vusk: TEXT" on standard error, for what concerns no file.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints a report line to standard error, the progress line erased first.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True once a report or failure could not be written to standard error.
bool reportlost();
// True when standard output is a pipe or socket whose reader has gone: a write to it
// failed because nobody reads, which ends the run quietly.
bool readerleft();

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
// Never wider than the terminal. Its rate is of the bytes read when compressing, of the
// bytes restored (or tested) otherwise.
void progressbegin(const char* name, int64_t size, bool enabled, action act);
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
