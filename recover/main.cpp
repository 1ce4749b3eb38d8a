// vuskrecover: gets the readable blocks of damaged .vusk files back out as pieces, each a
// .vusk file of its own that lorv restores. The input is only read.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format.h"
#include "pieces.h"
#include "scan.h"
#include "search.h"

namespace {

const char* const usagetext =
    "vuskrecover [switches] name.vusk ...\n"
    "Reads each file as lorv does and, where a block cannot be read, searches bit by bit\n"
    "for the next readable one. A damaged file's readable blocks are written as pieces\n"
    "name.1.vusk, name.2.vusk, ... beside it, for lorv to restore; an intact file is only\n"
    "reported. The input is never changed.\n"
    "Switches:\n"
    "sn n odd: the report on standard output (default 1); n=0 only failures\n"
    "Exit status: 0 every file intact, 1 damage found and pieces written,\n"
    "2 a file could not be read or nothing of it recovered.\n";

// Exit statuses, the largest that applies to the run.
constexpr int allintact = 0;
constexpr int recovered = 1;
constexpr int failed = 2;

int32_t printlevel = 1;

const char* const ending = ".vusk";

int fail(const std::string& name, const std::string& text) {
    fprintf(stderr, "vuskrecover: %s: %s\n", name.c_str(), text.c_str());
    return failed;
}

// The lorv switch that blocks of this many entries need.
std::string lorvswitch(uint64_t entries) {
    if (entries <= fmt::defaultblocksize) return "lorv needs no block size switch";
    const uint64_t k = (entries + 999) / 1000;
    if (k % 1000 == 0) return "restore with lorv -M" + std::to_string(k / 1000);
    return "restore with lorv -K" + std::to_string(k);
}

uint64_t largestblock(const filemap& m, size_t first, size_t end) {
    uint64_t most = 0;
    for (size_t i = first; i < end; ++i) most = m.blocks[i].entries > most ? m.blocks[i].entries : most;
    return most;
}

std::string bits(uint64_t from, uint64_t to) { return "bits " + std::to_string(from) + "-" + std::to_string(to); }

void say(const std::string& name, const std::string& line) {
    if (printlevel & 1) printf("%s: %s\n", name.c_str(), line.c_str());
}

// The report of a damaged file: each piece and each damaged stretch, in file order.
void reportdamage(const std::string& name, const filemap& m, const std::vector<piecespan>& spans) {
    const size_t n = m.pieces.size();
    say(name, "damaged: " + std::to_string(n) + (n == 1 ? " piece" : " pieces") +
                  " to write; the format has no checksum, so a block is judged by its structure alone");
    auto piecename = [](size_t k) { return "piece " + std::to_string(k + 1); };
    auto stretch = [&](uint64_t from, uint64_t to, size_t before, size_t after) {
        std::string line = "damaged stretch: " + bits(from, to);
        if (before == SIZE_MAX && after == SIZE_MAX) line += ", the whole file: no readable block";
        else if (before == SIZE_MAX) line += ", before " + piecename(after);
        else if (after == SIZE_MAX) line += ", after " + piecename(before) + " to the end of the file";
        else line += ", between " + piecename(before) + " and " + piecename(after);
        if (before != SIZE_MAX) {
            const foundblock& last = m.blocks[pieceend(m, before) - 1];
            line += "; check the last block of " + piecename(before) + " (" + bits(last.start, last.end) +
                    "): its end may have been hit";
        }
        say(name, line);
    };
    if (n == 0) return stretch(0, m.nbits, SIZE_MAX, SIZE_MAX);
    if (m.blocks.front().start > 0) stretch(0, m.blocks.front().start, SIZE_MAX, 0);
    for (size_t k = 0; k < n; ++k) {
        const size_t first = piecefirst(m, k), end = pieceend(m, k);
        uint64_t entries = 0;
        for (size_t i = first; i < end; ++i) entries += m.blocks[i].entries;
        say(name, piecename(k) + " " + spans[k].name + ": " + bits(spans[k].from, spans[k].to) + ", " +
                      std::to_string(end - first) + (end - first == 1 ? " block, " : " blocks, ") +
                      std::to_string(entries) + " entries");
        if (k + 1 < n) stretch(spans[k].to, spans[k + 1].from, k, k + 1);
        else if (!m.endsfile) stretch(spans[k].to, m.nbits, k, SIZE_MAX);
    }
}

int recoverfile(const std::string& name) {
    const size_t len = name.size();
    if (len <= 5 || name.compare(len - 5, 5, ending) != 0) return fail(name, "the name does not end in .vusk");
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) return fail(name, "cannot open to read");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(name, "cannot open to read: not a file");
    }
    const uint64_t nbytes = uint64_t(st.st_size);
    const uint8_t* data = nullptr;
    void* map = nullptr;
    if (nbytes > 0) {
        map = mmap(nullptr, size_t(nbytes), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return fail(name, "cannot read input");
        }
        data = static_cast<const uint8_t*>(map);
    }
    close(fd);
    filemap m;
    int status = allintact;
    const char* mapfailure = mapblocks(data, nbytes, m);
    lorv::endscan();
    if (const char* f = mapfailure) {
        status = fail(name, f);
    } else if (!m.blocks.empty() && intact(m)) {
        const uint64_t most = largestblock(m, 0, m.blocks.size());
        say(name, "intact: " + std::to_string(m.blocks.size()) + (m.blocks.size() == 1 ? " block" : " blocks") +
                      ", the largest of " + std::to_string(most) + " entries (" + lorvswitch(most) + "); nothing written");
    } else {
        const std::string base = name.substr(0, len - 5);
        std::vector<piecespan> spans;
        for (size_t k = 0; k < m.pieces.size(); ++k) {
            const uint64_t from = m.blocks[piecefirst(m, k)].start, to = m.blocks[pieceend(m, k) - 1].end;
            spans.push_back({base + "." + std::to_string(k + 1) + ending, from, to});
        }
        reportdamage(name, m, spans);
        bool exists = false;
        if (spans.empty()) {
            status = fail(name, "nothing readable, nothing written");
        } else if (const std::string* bad = writepieces(data, nbytes, spans, &exists)) {
            status = fail(name, exists ? "a file named " + *bad + " exists: no piece written"
                                       : "cannot write " + *bad + ": no piece written");
        } else {
            const uint64_t most = largestblock(m, 0, m.blocks.size());
            say(name, std::to_string(spans.size()) + (spans.size() == 1 ? " piece" : " pieces") + " written, the largest block of " +
                          std::to_string(most) + " entries (" + lorvswitch(most) + ")");
            status = recovered;
        }
    }
    if (map) munmap(map, size_t(nbytes));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit or onto a full disk fails as a write, reported.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        fputs(usagetext, stdout);
        return 0;
    }
    int status = allintact;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') {
            if (arg.size() > 1 && arg[1] == 's' && arg.find_first_not_of("0123456789", 2) == std::string::npos) {
                uint32_t v = 0;
                for (size_t k = 2; k < arg.size(); ++k) v = v * 10 + uint32_t(arg[k] - '0');
                printlevel = int32_t(v);
                continue;
            }
            fflush(stdout);
            fail(arg, "unknown switch");
            return failed;
        }
        const int s = recoverfile(arg);
        fflush(stdout);
        if (s > status) status = s;
    }
    return status;
}
