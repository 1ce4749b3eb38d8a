// Compression: a file into file.vusk, or the files bound for standard output as one
// stream, so that what reaches standard output always restores as their bytes joined.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cli.h"
#include "outfile.h"

namespace cli {

namespace {

const char* const alreadyvusk = " already a .vusk file ";
const char* const toterminal = "compressed data not written to a terminal";
const char* const notregular = "not a regular file: not compressed without -f";

// Standard input goes to standard output unless -o names a file.
bool tostandardoutput(const job& j) {
    return j.opt.tostdout || (std::strcmp(j.name, "-") == 0 && j.opt.outname == nullptr);
}

// The block lines of -s2, on standard error with the other reports.
void printblock(void*, const char* line) { say("%s\n", line); }

// The run's compressor set for o, its buffers there; false without memory (which ends
// the run: every further file would need them too).
bool setup(runstate* s, const options& o) {
    if (s->compressor == nullptr) s->compressor = vusk_compressor_create();
    vusk_compressor* const c = s->compressor;
    const bool ok = c != nullptr && vusk_compressor_set_blocksize(c, o.blocksize) == VUSK_OK &&
                    vusk_compressor_set_mode(c, o.mode) == VUSK_OK &&
                    vusk_compressor_set_threads(c, o.threads) == VUSK_OK &&
                    vusk_compressor_set_check(c, o.check ? 1 : 0) == VUSK_OK &&
                    vusk_compressor_set_block_report(c, (o.printlevel & 2) ? printblock : nullptr, nullptr) == VUSK_OK &&
                    vusk_compressor_set_progress(c, progressupdate, nullptr) == VUSK_OK &&
                    vusk_compressor_reserve(c) == VUSK_OK;
    if (!ok) s->stop = true;
    return ok;
}

// The switch lorv needs for blocks of b entries: -Mn where b is whole millions, else -Kn.
std::string lorvswitch(uint32_t b) {
    if (b % 1000000 == 0) return "-M" + std::to_string(b / 1000000);
    return "-K" + std::to_string((b + 999) / 1000);
}

// The end of a file's report line: with -v its share, time and speed; where its largest
// block passes lorv's default, the switch lorv needs.
std::string reporttail(const options& o, uint64_t nin, uint64_t nout, double t) {
    std::string tail;
    if (o.verbose) {
        char buf[120];
        snprintf(buf, sizeof buf, ", %.2f%% of the input, %.3f s, %.2f MB/s",
                 nin > 0 ? 100.0 * double(nout) / double(nin) : 0.0, t, speed(nin, t));
        tail += buf;
    }
    const uint64_t largest = (nin < o.blocksize - 1 ? nin : o.blocksize - 1) + 1;
    if (largest > VUSK_BLOCKSIZE_DEFAULT) tail += ", restore with lorv " + lorvswitch(o.blocksize);
    return tail;
}

void reportfile(const options& o, const char* arg, const char* outname, uint64_t nin, uint64_t nout, double t) {
    if (!(o.printlevel & 1)) return;
    say("\n file %s compressed as  %s, %llu to %llu bytes, %.3f bits per byte%s\n", arg, outname,
        (unsigned long long)nin, (unsigned long long)nout, nin > 0 ? 8.0 * double(nout) / double(nin) : 0.0,
        reporttail(o, nin, nout, t).c_str());
}

// Opens a file to compress: standard input for "-".
FILE* openstreamed(const job& j, struct stat* st, const char** text) {
    *text = nullptr;
    if (std::strcmp(j.name, "-") != 0) return openinput(j.name, {j.opt.force, notregular, cannotread, alreadyvusk}, st, text);
    if (fstat(STDIN_FILENO, st) != 0 || S_ISDIR(st->st_mode)) {
        *text = cannotread;
        return nullptr;
    }
    return stdin;
}

void closestreamed(FILE* f) {
    if (f != stdin) fclose(f);
}

// Compresses the file j.name into j.name.vusk (or the file of -o, standard input
// included). Whatever can fail before the compression is checked before the output
// exists.
void compresstofile(runstate* s, const job& j) {
    const options& o = j.opt;
    const std::string outname = o.outname != nullptr ? std::string(o.outname) : std::string(j.name) + ending;
    struct stat st;
    const char* text = nullptr;
    FILE* const in = openstreamed(j, &st, &text);
    if (in == nullptr) return fail(s, j.name, text);
    const bool fromstdin = in == stdin;
    // The attributes the output takes: the input's, or a new file's for a pipe or device.
    struct stat attrs = st;
    fileio::output out;
    struct stat old;
    if (!o.force && lstat(outname.c_str(), &old) == 0) {
        text = outputexists;  // a link to nothing included: the name is taken
    } else if (!fileio::sourceof(fileno(in), &attrs) || !fileio::check(outname, st, true, &out)) {
        text = cannotopenwrite;
    } else if (!setup(s, o)) {
        text = vusk_result_text(VUSK_E_NO_MEMORY);
    }
    if (text != nullptr) {
        closestreamed(in);
        return fail(s, j.name, text);
    }
    // A link under the output name is replaced by the new file; what it points to is
    // never written.
    out.dest = out.name;
    FILE* const f = fileio::open(&out, attrs);
    if (f == nullptr) {
        closestreamed(in);
        return fail(s, j.name, cannotopenwrite);
    }
    uint64_t nin = 0, nout = 0;
    progressbegin(j.name, S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1, progresswanted(o), action::compress);
    const int r = vusk_compress_file(s->compressor, in, f, &nin, &nout);
    progressend();
    const double t = progresselapsed();
    closestreamed(in);
    text = r == VUSK_OK ? nullptr : vusk_result_text(r);
    // The input goes only once its compressed form is on the disk.
    if (!fileio::finish(&out, attrs, text == nullptr, o.deleteinput != 0) && text == nullptr)
        text = vusk_result_text(VUSK_E_WRITE);
    if (r == VUSK_E_NO_MEMORY) s->stop = true;
    if (text != nullptr) return fail(s, j.name, text);
    // Only a named file is removed: standard input, a pipe or device read under -f stays.
    if (o.deleteinput != 0 && S_ISREG(st.st_mode) && !fromstdin) remove(j.name);
    reportfile(o, j.name, outname.c_str(), nin, nout, t);
}

// Several files read one after another into one stream. One that cannot be opened or
// read is reported and left out (what was read of it stays in), and the stream goes on.
struct streamreader {
    runstate* s;
    std::vector<const job*> files;
    std::vector<int> outcome;  // 0 not yet read in full, 1 read, 2 failed
    std::vector<uint64_t> bytes;
    size_t next = 0;
    size_t at = 0;  // the file being read
    FILE* cur = nullptr;
};

ptrdiff_t readstream(void* user, void* buf, size_t n) {
    streamreader* const r = static_cast<streamreader*>(user);
    for (;;) {
        if (r->cur == nullptr) {
            if (r->next == r->files.size() || r->s->failures >= r->files[r->next]->opt.errorlimit) return 0;
            r->at = r->next++;
            const char* text = nullptr;
            struct stat st;
            r->cur = openstreamed(*r->files[r->at], &st, &text);
            if (r->cur == nullptr) {
                r->outcome[r->at] = 2;
                fail(r->s, r->files[r->at]->name, text);
                continue;
            }
        }
        const size_t got = fread(buf, 1, n, r->cur);
        if (got > 0) {
            r->bytes[r->at] += got;
            return ptrdiff_t(got);
        }
        if (ferror(r->cur)) {
            r->outcome[r->at] = 2;
            fail(r->s, r->files[r->at]->name, cannotread);
        } else {
            r->outcome[r->at] = 1;
        }
        closestreamed(r->cur);
        r->cur = nullptr;
    }
}

// The one stream on standard output: the settings of its first file, its reports on
// standard error. A single file is compressed as vusk_compress_file does it.
void compressstream(runstate* s, const std::vector<const job*>& files) {
    const options& o = files[0]->opt;
    if (isatty(STDOUT_FILENO) != 0) {
        for (const job* j : files) fail(s, j->name, toterminal);
        return;
    }
    if (files.size() == 1) {
        const char* text = nullptr;
        struct stat st;
        FILE* const in = openstreamed(*files[0], &st, &text);
        if (in == nullptr) return fail(s, files[0]->name, text);
        if (!setup(s, o)) {
            closestreamed(in);
            return fail(s, files[0]->name, vusk_result_text(VUSK_E_NO_MEMORY));
        }
        progressbegin(files[0]->name, S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1, progresswanted(o),
                      action::compress);
        uint64_t nin = 0, nout = 0;
        const int r = vusk_compress_file(s->compressor, in, stdout, &nin, &nout);
        progressend();
        closestreamed(in);
        if (r == VUSK_E_NO_MEMORY) s->stop = true;
        if (r != VUSK_OK) return failstdout(s, files[0]->name, r);
        return reportfile(o, files[0]->name, "-", nin, nout, progresselapsed());
    }
    if (!setup(s, o)) return fail(s, files[0]->name, vusk_result_text(VUSK_E_NO_MEMORY));
    streamreader reader;
    reader.s = s;
    reader.files = files;
    reader.outcome.assign(files.size(), 0);
    reader.bytes.assign(files.size(), 0);
    progressbegin("-", -1, progresswanted(o), action::compress);
    uint64_t nin = 0, nout = 0;
    const int r = vusk_compress_reader(s->compressor, readstream, &reader, stdout, &nin, &nout);
    progressend();
    const double t = progresselapsed();
    if (reader.cur != nullptr) closestreamed(reader.cur);
    if (r == VUSK_E_NO_MEMORY) s->stop = true;
    // A stream that failed holds none of its files in full.
    if (r != VUSK_OK) {
        for (size_t k = 0; k < files.size(); ++k)
            if (reader.outcome[k] != 2) failstdout(s, files[k]->name, r);
        return;
    }
    if (!(o.printlevel & 1)) return;
    size_t joined = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        if (reader.outcome[k] != 1) continue;
        ++joined;
        say("\n file %s compressed into  -, %llu bytes\n", files[k]->name, (unsigned long long)reader.bytes[k]);
    }
    say("\n %zu files compressed as  -, %llu to %llu bytes, %.3f bits per byte%s\n", joined,
        (unsigned long long)nin, (unsigned long long)nout, nin > 0 ? 8.0 * double(nout) / double(nin) : 0.0,
        reporttail(o, nin, nout, t).c_str());
}

}  // namespace

void compressjobs(runstate* s, const std::vector<job>& jobs, size_t i, std::vector<bool>* done) {
    (*done)[i] = true;
    if (!tostandardoutput(jobs[i])) {
        compresstofile(s, jobs[i]);
        return;
    }
    // Every file bound for standard output, from here on, joins the one stream.
    std::vector<const job*> files;
    for (size_t k = i; k < jobs.size(); ++k)
        if (jobs[k].opt.act == action::compress && tostandardoutput(jobs[k])) {
            files.push_back(&jobs[k]);
            (*done)[k] = true;
        }
    compressstream(s, files);
}

}  // namespace cli
