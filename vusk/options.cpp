// vusk's switches: lorv's letters with a value glued to them, the value-less letters
// that compressors share (grouped as -dc), long names, and the usage text.
#include <cstring>
#include <string>

#include "cli.h"

namespace cli {

// The values go by position, so they must keep the order of the fields in options. Mode -1 leaves
// the coding to be chosen per block, 0 threads means one per processor, and INT32_MAX as error
// limit lets every file be tried.
const options defaults{VUSK_BLOCKSIZE_DEFAULT, VUSK_BLOCKSIZE_ANY, -1, 0, INT32_MAX, 0, 0,
                       false, false, false, true, action::compress, nullptr};

// The ranges named here repeat the bounds that valueswitch checks, so the two change together:
// 2147483 for -K is (2^31 - 1) / 1000 rounded down, and 2147 for -M the same with 1000000.
const char* const usagetext =
    "usage: vusk [switches] [file ...]\n"
    "Compresses each file into file.vusk (with -d restores file.vusk as file). Switches\n"
    "may stand anywhere and act on every file. The file - is standard input, to standard\n"
    "output; so is standard input when no file is named and it is not a terminal.\n"
    "Nothing is printed on success but with -v; failures go to standard error.\n"
    "-z, --compress    compress (the default)\n"
    "-d, --decompress  restore: name.vusk as name, - or standard input to standard output\n"
    "    --uncompress  the same as -d;  --to-stdout  the same as -c\n"
    "-t, --test        decode and check every block of each file, write nothing\n"
    "-c, --stdout      write to standard output and keep the files; several files\n"
    "                  make one stream. -c0 writes files again, -c1 is -c\n"
    "-o FILE           write the output of the one file named (or of standard input)\n"
    "                  to FILE\n"
    "-f, --force       replace an existing output, and read an input that is not a\n"
    "                  regular file\n"
    "-k, --keep        keep the input (the default); -k0 the same, -k1 remove it\n"
    "    --rm          remove the input after success (the same as -k1)\n"
    "-q, --quiet       print failures alone (the default; the same as -s0)\n"
    "-v, --verbose     a line per file on standard error: sizes, ratio, time and speed\n"
    "    --check       write a seal after each block: its length and hash, for checks\n"
    "                  (the default; every restorer restores seals as nothing)\n"
    "    --no-check    write the blocks alone, without seals\n"
    "-1 ... -9         blocks of n x 100000 entries (-9 is -K900)\n"
    "    --fast        -1;  --best  -9\n"
    "-Kn               blocks of 1000 n entries, n 1 to 2147483 (default 200, that is\n"
    "                  200,000); with -d or -t the largest block taken, as lorv -Kn\n"
    "-Mn               blocks of 1000000 n entries, n 1 to 2147 (with -d: as lorv -Mn)\n"
    "                  Without -K or -M, -d and -t take any block that fits in half\n"
    "                  the memory; lorv needs the K or M switch a file was made with.\n"
    "-sn               n 0 to 3 (default 0); n odd: one line per file, n with 2 set: a\n"
    "                  line per block compressed, on standard error. The last of -q,\n"
    "                  -v, -s counts\n"
    "-mn               n=d1 d2 d3, three decimals: d1 0-7 extra tables, d2 0-3 group\n"
    "                  size 25, 50, 100 or 200, d3 0-9 refinement rounds after the\n"
    "                  first sweep; without it the best coding is chosen per block\n"
    "-Tn, --threads=n  n threads (0 to 1024) compress, restore or test blocks side by\n"
    "                  side, with the same output; default (or n=0) one per processor\n"
    "-en               n 1 to 2147483647: the run ends once n files have failed\n"
    "                  (default: every file is tried)\n"
    "-wn               accepted for compatibility, no effect\n"
    "-h, --help        print this text;  -V, --version  print the version\n"
    "--                every argument after it is a file\n"
    "Values are decimal digits alone (none stands for 0); value-less letters may be\n"
    "grouped (-dc, -kc). The environment variable VUSK may hold default switches: the\n"
    "level (-1 ... -9, --fast, --best, -K, -M) and -T. A wrong switch anywhere stops the\n"
    "run before any file is touched. unvusk is vusk -d, vuskcat is vusk -dc.\n"
    "Exit status: 0 all done, 1 a file failed, 2 a wrong switch or usage.\n";

std::string versiontext() {
    return std::string("vusk ") + VUSK_VERSION_STRING + " (libvusk " + vusk_version() + ")\n";
}

namespace {

// The value of digits: none standing for 0; false when another character is there or
// the value passes max.
bool digitsvalue(const char* p, int64_t max, int32_t* v) {
    // The sum is 64 bits wide and compared with max after each digit, so it stops growing before
    // it can overflow, however long the text. With max 3, "12" gives 1, then 12, and is refused;
    // "003" gives 3. *v is written only on success.
    int64_t x = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        x = x * 10 + (*p - '0');
        if (x > max) return false;
    }
    *v = int32_t(x);
    return true;
}

bool isdigit_(char c) { return c >= '0' && c <= '9'; }

// A letter that takes the rest of its argument as its value.
bool valueswitch(char letter, const char* value, options* o) {
    // Digits are checked before anything is stored, so a refused value leaves o as it was.
    int32_t v = 0;
    switch (letter) {
    case 'K':
    case 'M': {
        // Dividing the largest signed 32-bit number by the unit bounds v so that v * unit, worked
        // out in 64 bits, stays within it: -M2147 gives 2147000000, while -M2148 is refused. A
        // bare -K reads as 0 and fails the test for v < 1.
        const int64_t unit = letter == 'K' ? 1000 : 1000000;
        if (!digitsvalue(value, ((int64_t(1) << 31) - 1) / unit, &v) || v < 1) return false;
        o->blocksize = uint32_t(v * unit);
        // With -d or -t this is the largest block taken. The levels -1 to -9 set the block size
        // alone and leave the limit.
        o->limit = o->blocksize;
        return true;
    }
    case 'e':
        if (!digitsvalue(value, INT32_MAX, &v) || v < 1) return false;
        o->errorlimit = v;
        return true;
    case 's':
        if (!digitsvalue(value, 3, &o->printlevel)) return false;
        // -s counts over an earlier -v, so the share, time and speed that verbose adds go too.
        o->verbose = false;
        return true;
    case 'm':
        // The maximum 739 bounds the first digit at 7, and the second test bounds the middle one
        // at 3: 245 is below 739, but 245 / 10 % 10 is 4, so it is refused, while 235 passes. A
        // bare -m gives mode 0, not the -1 of the defaults.
        if (!digitsvalue(value, 739, &v) || (v / 10) % 10 > 3) return false;
        o->mode = v;
        return true;
    // The value must still be a number in range, but it is dropped.
    case 'w': return digitsvalue(value, INT32_MAX, &v);
    case 'T': return digitsvalue(value, VUSK_THREADS_MAX, &o->threads);
    default: return false;
    }
}

void setquiet(options* o) {
    o->printlevel = 0;
    o->verbose = false;
}
void setverbose(options* o) {
    // Level 1 is the line per file. It replaces the whole level, so -s2 followed by -v no longer
    // prints block lines.
    o->printlevel = 1;
    o->verbose = true;
}

// A group of short switches after its '-': value-less letters in any number, then at
// most one value switch taking the rest. k and c take digits after them as their value.
bool shortswitches(const char* p, options* o, commandline* cl) {
    // For -dK300, d sets the restore and the loop goes on; K is no value-less letter, so
    // valueswitch gets "300" and its result ends the group. A letter unknown to both switches is
    // refused there. Settings made before a refused letter stay in o.
    while (*p) {
        const char letter = *p++;
        switch (letter) {
        case 'k':
        case 'c':
            // A digit here makes all the rest of the argument the value, 0 or 1: -k1 removes the
            // input, while -k2 and -c1v are refused.
            if (isdigit_(*p)) {
                int32_t v = 0;
                if (!digitsvalue(p, 1, &v)) return false;
                if (letter == 'k') o->deleteinput = v;
                else o->tostdout = v != 0;
                return true;
            }
            // Without a digit the letter has its plain meaning and the group goes on; a plain k
            // also undoes an earlier -k1 or --rm.
            if (letter == 'k') o->deleteinput = 0;
            else o->tostdout = true;
            break;
        case 'd': o->act = action::restore; break;
        case 'z': o->act = action::compress; break;
        case 't': o->act = action::test; break;
        case 'f': o->force = true; break;
        case 'q': setquiet(o); break;
        case 'v': setverbose(o); break;
        case 'h': cl->help = true; break;
        case 'V': cl->version = true; break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            // Further digits are further levels, not one number: -19 sets 100000, then 900000, and
            // the last one stays.
            o->blocksize = uint32_t(letter - '0') * 100000u;
            break;
        default: return valueswitch(letter, p, o);
        }
    }
    return true;
}

bool longswitch(const char* name, options* o, commandline* cl) {
    static const char threads[] = "threads=";
    // The array's size counts its closing zero, hence the - 1. An empty value is refused here,
    // though a bare -T stands for 0.
    if (std::strncmp(name, threads, sizeof threads - 1) == 0)
        return name[sizeof threads - 1] != '\0' && valueswitch('T', name + sizeof threads - 1, o);
    const struct {
        const char* name;
        char letter;  // the short switch it stands for
    } table[] = {{"stdout", 'c'},  {"to-stdout", 'c'}, {"decompress", 'd'}, {"uncompress", 'd'}, {"compress", 'z'},
                 {"test", 't'},   {"force", 'f'},      {"keep", 'k'},       {"quiet", 'q'},
                 {"verbose", 'v'}, {"help", 'h'},      {"version", 'V'}};
    for (const auto& t : table)
        if (std::strcmp(name, t.name) == 0) {
            // The string ends right after the letter, so k and c find no digit and take their
            // plain meaning. A letter that needs a value would not work in this table.
            const char s[2] = {t.letter, '\0'};
            return shortswitches(s, o, cl);
        }
    if (std::strcmp(name, "rm") == 0) {
        o->deleteinput = 1;
        return true;
    }
    if (std::strcmp(name, "check") == 0 || std::strcmp(name, "no-check") == 0) {
        // Just two names get here, and their first letters tell them apart.
        o->check = name[0] == 'c';
        return true;
    }
    if (std::strcmp(name, "fast") == 0) return shortswitches("1", o, cl);
    if (std::strcmp(name, "best") == 0) return shortswitches("9", o, cl);
    return false;
}

}  // namespace

namespace {

const char* const needsname = "needs a file name";
const char* const onlyone = "takes one input file";
const char* const notwithtest = "does not go with -t";
const char* const notwithstdout = "does not go with -c";
const char* const notfromenv = "not taken from the environment (only -1 ... -9, --fast, --best, -Kn, -Mn, -Tn)";

// The switches the environment may hold: the level, the block size and the threads.
bool environmentswitch(const std::string& w) {
    // This decides only which switches are allowed; whether their values are right is left to
    // oneswitch. -K900x passes here and is refused there.
    if (w == "--fast" || w == "--best") return true;
    if (w.rfind("--threads=", 0) == 0) return true;
    if (w.size() < 2 || w[0] != '-') return false;
    // These letters take the whole rest of the word, so no other switch can follow in it. Levels
    // are checked to the last character for the same reason: -1c is refused.
    if (w[1] == 'K' || w[1] == 'M' || w[1] == 'T') return true;
    for (size_t i = 1; i < w.size(); ++i)
        if (w[i] < '1' || w[i] > '9') return false;
    return true;
}

// Reads one switch argument into o; false when it is wrong.
bool oneswitch(const char* a, options* o, commandline* cl) {
    // The caller must pass a '-' and at least one more character.
    return a[1] == '-' ? longswitch(a + 2, o, cl) : shortswitches(a + 1, o, cl);
}

}  // namespace

// Only the part after the last slash counts, so /usr/bin/vuskcat is vuskcat. The result is just a
// starting point: a later -z still turns unvusk to compressing.
options defaultsfor(const char* argv0) {
    options o = defaults;
    const char* base = std::strrchr(argv0, '/');
    base = base != nullptr ? base + 1 : argv0;
    if (std::strcmp(base, "unvusk") == 0) o.act = action::restore;
    if (std::strcmp(base, "vuskcat") == 0) {
        o.act = action::restore;
        o.tostdout = true;
    }
    return o;
}

bool parseenv(const char* env, options* o, refusal* why) {
    if (env == nullptr) return true;
    const char* p = env;
    // oneswitch needs a place for help and version, but environmentswitch lets neither through.
    commandline unused;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        if (*p == '\0') return true;
        const char* e = p;
        while (*e != '\0' && *e != ' ' && *e != '\t' && *e != '\n') ++e;
        const std::string word(p, size_t(e - p));
        p = e;
        // A block size here is that of compression alone: the limit of a restore stays.
        const uint32_t limit = o->limit;
        // The order matters: a switch not allowed here must not reach oneswitch, which would
        // change o.
        if (!environmentswitch(word) || !oneswitch(word.c_str(), o, &unused)) {
            why->arg = word;
            why->text = notfromenv;
            return false;
        }
        o->limit = limit;
    }
}

// Switches gather in one o, copied into the jobs only at the end, so one after a file name acts on
// that file too. On success jobs holds at least one entry, which main relies on when it reads
// jobs[0].
bool parse(int argc, char** argv, const options& start, commandline* cl, std::vector<job>* jobs, refusal* why) {
    options o = start;
    std::vector<const char*> files;
    bool onlyfiles = false;  // after "--"
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // A lone "-" is standard input, not a switch. An empty argument also counts as a file, and
        // its a[1] is never read.
        if (onlyfiles || a[0] != '-' || a[1] == '\0') {
            files.push_back(a);
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            onlyfiles = true;
            continue;
        }
        // -o takes its name glued or as the next argument.
        if (a[1] == 'o') {
            // The next argument is taken whatever it looks like: -o -d names a file "-d". The o
            // must come first in its argument, since shortswitches does not know it and refuses
            // -do.
            const char* name = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (name == nullptr || name[0] == '\0') {
                *why = {a, needsname};
                return false;
            }
            o.outname = name;
            continue;
        }
        // With no text given, the message becomes "unknown option" and the argument.
        if (!oneswitch(a, &o, cl)) {
            *why = {a, nullptr};
            return false;
        }
    }
    // Noted before "-" is added below, so that main can tell no file at all from a "-" that was
    // typed.
    cl->named = !files.empty();
    // With no file named, standard input.
    if (files.empty()) files.push_back("-");
    if (o.outname != nullptr && !cl->help && !cl->version) {
        // The first conflict found is the one reported. Standard input taken by default counts as
        // one file, so -o works with it.
        const char* const text = files.size() > 1            ? onlyone
                                 : o.act == action::test     ? notwithtest
                                 : o.tostdout                ? notwithstdout
                                                             : nullptr;
        if (text != nullptr) {
            *why = {"-o", text};
            return false;
        }
        // "-o -" is standard output.
        if (std::strcmp(o.outname, "-") == 0) {
            // From here on it is the same as -c. The conflicts were checked before this, so -o -
            // with -t or an explicit -c is still refused.
            o.outname = nullptr;
            o.tostdout = true;
        }
    }
    for (const char* f : files) jobs->push_back({f, o});
    return true;
}

}  // namespace cli
