// The library's restore calls against lorv: the same bytes, the same failure text and
// the same partial output, on the corpus and on damaged and hand-built files; every
// result code; restorers on two threads; what a restorer carries from file to file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blockwriter.h"
#include "expand.h"
#include "format.h"
#include "runner.h"
#include "texts.h"
#define VUSK_STATIC_LINKING_ONLY
#include "vusk.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes tobytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// What lorv does with one file (or a run of several) in a fresh folder.
struct lorvrun {
    std::string text;     // the failure text it prints, "" for success
    std::string output;   // what it leaves under the output name
};

// The failure text of lorv's report for name, "" when there is none.
std::string failuretext(const std::string& err, const std::string& name) {
    const std::string head = "\n lorv3 fails, file " + name + "\n";
    const size_t at = err.find(head);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size(), to = err.find('\n', from);
    return err.substr(from, to - from);
}

std::vector<lorvrun> runlorv(const std::vector<bytes>& files, const std::vector<std::string>& switches,
                             std::string* err = nullptr) {
    const std::string dir = maketempdir();
    std::vector<std::string> args = switches;
    args.push_back("-e100");
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".vusk";
        writefile(dir + "/" + name, files[i]);
        args.push_back(name);
    }
    const runresult r = runprogram(LORVBIN, args, dir);
    std::vector<lorvrun> out;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        lorvrun one{failuretext(r.err, name + ".vusk"), exists(dir + "/" + name) ? readfile(dir + "/" + name) : ""};
        out.push_back(one);
    }
    if (err) *err = r.err;
    removetree(dir);
    return out;
}

// lorv's switch for a block size: a bare -K for none at all.
std::string kswitch(uint32_t blocksize) {
    return blocksize == VUSK_BLOCKSIZE_NONE ? "-K" : "-K" + std::to_string(blocksize / 1000);
}

// The buffer call with room for at least the expected bytes.
struct restored {
    int rc;
    std::string out;
};
restored restorebuffer(const bytes& file, uint32_t blocksize, size_t room) {
    std::string dst(room, '\0');
    size_t len = room;
    const int rc = vusk_restore(dst.data(), &len, file.data(), file.size(), blocksize);
    EXPECT_LE(len, room);
    dst.resize(std::min(len, room));
    return {rc, dst};
}

// vusk_restore and vusk_restore_alloc against lorv for each file, at a block size.
void expectaslorv(const std::vector<bytes>& files, uint32_t blocksize, const std::string& what) {
    const std::vector<lorvrun> want = runlorv(files, {kswitch(blocksize)});
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(what + " file " + std::to_string(i) + " at " + std::to_string(blocksize));
        const restored got = restorebuffer(files[i], blocksize, want[i].output.size() + 100);
        EXPECT_EQ(got.rc == VUSK_OK ? "" : vusk_result_text(got.rc), want[i].text);
        EXPECT_TRUE(got.rc == VUSK_OK || got.rc > VUSK_E_DST_TOO_SMALL) << got.rc;  // one of lorv's
        EXPECT_EQ(got.out, want[i].output);
        void* grown = nullptr;
        size_t len = 0;
        const int rc = vusk_restore_alloc(&grown, &len, files[i].data(), files[i].size(), blocksize);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(rc, got.rc);
        EXPECT_EQ(std::string(static_cast<char*>(grown), len), want[i].output);
        vusk_free(grown);
    }
}

// The hand-built files of the kit (one or more for each failure of the restorer), each
// with the code of its failure text.
struct badfile {
    std::string name;
    bytes file;
    int code;
};
std::vector<badfile> badfiles() {
    const std::pair<std::string, int> codes[] = {
        {"wrong first character", VUSK_E_WRONG_FIRST},
        {"wrong usage table", VUSK_E_WRONG_USAGE},
        {"decode tables wrong", VUSK_E_TABLES_WRONG},
        {"blocksize too small", VUSK_E_BLOCKSIZE},
        {"not exactly one end of text in block", VUSK_E_END_OF_TEXT},
        {"block transform wrong", VUSK_E_TRANSFORM},
        {"end of file too early ", VUSK_E_EOF_TOO_EARLY},
    };
    std::vector<badfile> files;
    for (const malformedfile& f : malformedfiles()) {
        const auto c = std::find_if(std::begin(codes), std::end(codes), [&](const auto& p) { return p.first == f.text; });
        EXPECT_NE(c, std::end(codes)) << f.name;
        files.push_back({f.name, f.bytes, c == std::end(codes) ? VUSK_OK : c->second});
    }
    return files;
}

TEST(restoreapi, failuresaslorvwiththeirpartialoutput) {
    const std::vector<badfile> rows = badfiles();
    std::vector<bytes> files;
    for (const badfile& r : rows) files.push_back(r.file);
    const std::vector<lorvrun> want = runlorv(files, {});
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_NE(want[i].text, "");
        EXPECT_EQ(want[i].text, malformed(rows[i].name).text);
        EXPECT_EQ(want[i].output, malformed(rows[i].name).partial);
        const restored got = restorebuffer(rows[i].file, VUSK_BLOCKSIZE_DEFAULT, want[i].output.size() + 10);
        EXPECT_EQ(got.rc, rows[i].code);
        EXPECT_EQ(vusk_result_text(got.rc), want[i].text);
        EXPECT_EQ(got.out, want[i].output);
    }
}

TEST(restoreapi, damagedfilesaslorv) {
    // Three blocks of 1000 entries at most; bytes changed, cut and added.
    const bytes good = makefile({randomtext(900, 4, 1), randomtext(999, 20, 2), "the end"});
    std::vector<bytes> files;
    std::mt19937 rng(7);
    for (int k = 0; k < 24; ++k) {
        bytes f = good;
        f[rng() % f.size()] ^= uint8_t(1 + rng() % 255);
        files.push_back(f);
    }
    for (size_t cut : {size_t(1), size_t(5), good.size() / 3, good.size() / 2, good.size() - 1}) {
        files.push_back(bytes(good.begin(), good.begin() + long(good.size() - cut)));
    }
    bytes longer = good;
    longer.push_back(0xFF);
    files.push_back(longer);
    files.push_back(good);
    expectaslorv(files, VUSK_BLOCKSIZE_DEFAULT, "damaged");
    expectaslorv(files, 1000, "damaged");
    // No block size fails every block with an entry, as lorv's bare -K does.
    expectaslorv({good}, VUSK_BLOCKSIZE_NONE, "none");
}

// What each call does with a file vusk made, at the block size given.
struct bycall {
    std::string what;
    int rc;
    std::string out;
};
std::vector<bycall> restoreeachway(const bytes& file, uint32_t blocksize, bool setone, size_t room) {
    std::vector<bycall> got;
    std::string dst(room, '\0');
    size_t len = room;
    int rc = vusk_restore(dst.data(), &len, file.data(), file.size(), blocksize);
    got.push_back({"vusk_restore", rc, dst.substr(0, len)});
    len = room;
    rc = vusk_restore_threads(dst.data(), &len, file.data(), file.size(), blocksize, 4);
    got.push_back({"vusk_restore_threads", rc, dst.substr(0, len)});
    void* grown = nullptr;
    len = 0;
    rc = vusk_restore_alloc(&grown, &len, file.data(), file.size(), blocksize);
    got.push_back({"vusk_restore_alloc", rc, std::string(static_cast<char*>(grown), len)});
    vusk_free(grown);
    for (const int threads : {1, 4}) {
        vusk_restorer* r = vusk_restorer_create();
        EXPECT_NE(r, nullptr);
        if (setone) {
            EXPECT_EQ(vusk_restorer_set_blocksize(r, blocksize), VUSK_OK);
        }
        EXPECT_EQ(vusk_restorer_set_threads(r, threads), VUSK_OK);
        FILE* in = tmpfile();
        FILE* o = tmpfile();
        fwrite(file.data(), 1, file.size(), in);
        rewind(in);
        rc = vusk_restore_file(r, in, o);
        std::string out(size_t(ftell(o)), '\0');
        rewind(o);
        EXPECT_EQ(fread(out.data(), 1, out.size(), o), out.size());
        fclose(in);
        fclose(o);
        vusk_restorer_free(r);
        got.push_back({"restorer on " + std::to_string(threads) + (setone ? " set" : " left at its default"), rc, out});
    }
    return got;
}

// A restorer left at its defaults, and every call given 0, restores the files vusk makes
// at every block size, the split store layout's included; VUSK_BLOCKSIZE_DEFAULT restores
// as lorv without a switch, and VUSK_BLOCKSIZE_NONE fails every block as lorv's bare -K.
TEST(restoreapi, defaultrestoreseveryblocksize) {
    if (std::string(VUSKBIN).empty()) GTEST_SKIP() << "no vusk";
    struct row {
        const char* sw;  // vusk's block size switch
        size_t n;        // bytes of text: more than one block
        bool large;      // blocks of more than the default size
    };
    const std::string dir = maketempdir();
    for (const row& r : {row{"-K1", 3000, false}, row{"-1", 250000, false}, row{"", 450000, false},
                         row{"-9", 1000000, true}, row{"-M2", 2500000, true}, row{"-M17", 17500000, true}}) {
        SCOPED_TRACE(std::string("vusk ") + r.sw);
        const std::string text = r.n > 1000000 ? randomtext(r.n, 3, 9) : randomtext(r.n, 40, 9);
        writefile(dir + "/x", text);
        std::vector<std::string> args = {"-f", "x"};
        if (*r.sw) args.insert(args.begin(), r.sw);
        ASSERT_EQ(runprogram(VUSKBIN, args, dir).status, 0);
        const bytes file = tobytes(readfile(dir + "/x.vusk"));
        unlink((dir + "/x.vusk").c_str());
        for (const bycall& c : restoreeachway(file, 0, false, r.n + 10)) {
            EXPECT_EQ(c.rc, VUSK_OK) << c.what;
            EXPECT_TRUE(c.out == text) << c.what;
        }
        for (const bycall& c : restoreeachway(file, 0, true, r.n + 10)) {
            EXPECT_EQ(c.rc, VUSK_OK) << c.what << " given 0";
            EXPECT_TRUE(c.out == text) << c.what << " given 0";
        }
        const std::vector<lorvrun> bare = runlorv({file}, {});
        for (const bycall& c : restoreeachway(file, VUSK_BLOCKSIZE_DEFAULT, true, r.n + 10)) {
            EXPECT_EQ(c.rc, r.large ? VUSK_E_BLOCKSIZE : VUSK_OK) << c.what << " at the default size";
            EXPECT_EQ(c.rc == VUSK_OK ? "" : vusk_result_text(c.rc), bare[0].text) << c.what;
            EXPECT_TRUE(c.out == bare[0].output) << c.what << " at the default size";
        }
        for (const bycall& c : restoreeachway(file, VUSK_BLOCKSIZE_NONE, true, r.n + 10)) {
            EXPECT_EQ(c.rc, VUSK_E_BLOCKSIZE) << c.what << " at none";
            EXPECT_EQ(c.out, "") << c.what << " at none";
        }
    }
    removetree(dir);
}

TEST(restoreapi, corpusaslorv) {
    struct stat st;
    if (stat(CORPUS, &st) != 0 || std::string(VUSKBIN).empty()) GTEST_SKIP() << "no corpus or no vusk";
    const std::string dir = maketempdir();
    const std::vector<std::string> names = {"cantrbry/alice29.txt", "cantrbry/kennedy.xls", "cantrbry/sum",
                                            "snappy/fireworks.jpeg", "snappy/urls.10K", "large/E.coli"};
    for (const std::string& name : names) {
        const std::string source = std::string(CORPUS) + "/" + name;
        if (stat(source.c_str(), &st) != 0) continue;
        const std::string original = readfile(source);
        for (const char* k : {"-K100", "-K900"}) {
            writefile(dir + "/x", original);
            ASSERT_EQ(runprogram(VUSKBIN, {k, "-f", "x"}, dir).status, 0) << name;
            const std::string packed = readfile(dir + "/x.vusk");
            const bytes file = tobytes(packed);
            SCOPED_TRACE(name + " " + k);
            // The exact room, the default switch (failing where blocks are larger), any.
            const restored exact = restorebuffer(file, 900000, original.size());
            EXPECT_EQ(exact.rc, VUSK_OK);
            EXPECT_TRUE(exact.out == original);
            expectaslorv({file}, VUSK_BLOCKSIZE_DEFAULT, name);
            const restored any = restorebuffer(file, VUSK_BLOCKSIZE_ANY, original.size());
            EXPECT_EQ(any.rc, VUSK_OK);
            EXPECT_TRUE(any.out == original);
        }
    }
    removetree(dir);
}

// The room runs out in a good block: DST_TOO_SMALL with what fits, even when a later block
// is bad; a bad block before the room runs out is the result.
TEST(restoreapi, roomrunningoutagainstabadblock) {
    const std::string a = randomtext(800, 9, 3), b = randomtext(700, 3, 4);
    bitwriter bw;
    putblock(bw, a);
    putblock(bw, b);
    bw.put(0x12, 8);  // a third block with a wrong first byte
    bw.put(0x12, 8);
    const bytes goodthenbad = bw.finish();
    const size_t total = a.size() + b.size();
    for (size_t room : {size_t(0), size_t(10), a.size(), a.size() + 1, total - 1}) {
        SCOPED_TRACE(room);
        const restored r = restorebuffer(goodthenbad, VUSK_BLOCKSIZE_DEFAULT, room);
        EXPECT_EQ(r.rc, VUSK_E_DST_TOO_SMALL);
        EXPECT_EQ(r.out, (a + b).substr(0, room));
    }
    const restored fits = restorebuffer(goodthenbad, VUSK_BLOCKSIZE_DEFAULT, total);
    EXPECT_EQ(fits.rc, VUSK_E_WRONG_FIRST);
    EXPECT_EQ(fits.out, a + b);
    // The bad block first: its failure, whatever the room.
    bitwriter bad;
    putblock(bad, "ok");
    putstore(bad, {98, 97, 256});
    putblock(bad, a);
    const bytes badfirst = bad.finish();
    for (size_t room : {size_t(1), size_t(2), size_t(5)}) {
        const restored r = restorebuffer(badfirst, VUSK_BLOCKSIZE_DEFAULT, room);
        EXPECT_EQ(r.rc, room < 2 ? VUSK_E_DST_TOO_SMALL : VUSK_E_TRANSFORM) << room;
        EXPECT_EQ(r.out, std::string("ok").substr(0, room));
    }
}

// The codes that lorv reaches through files, and the library's own.
TEST(restoreapi, everyresultcode) {
    const bytes good = makefile({"abc"});
    // On one thread and on several: the same codes.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // READ: a folder opens for reading but reads fail.
        vusk_restorer* r = vusk_restorer_create();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(vusk_restorer_set_threads(r, threads), VUSK_OK);
        FILE* folder = fopen("/", "rb");
        FILE* sink = tmpfile();
        ASSERT_TRUE(folder && sink);
        EXPECT_EQ(vusk_restore_file(r, folder, sink), VUSK_E_READ);
        EXPECT_STREQ(vusk_result_text(VUSK_E_READ), "cannot read input");
        fclose(folder);
        // WRITE: the output's disk is full.
        FILE* full = fopen("/dev/full", "wb");
        FILE* in = tmpfile();
        ASSERT_TRUE(full && in);
        fwrite(good.data(), 1, good.size(), in);
        rewind(in);
        EXPECT_EQ(vusk_restore_file(r, in, full), VUSK_E_WRITE);
        fclose(full);
        // OK through a file, then through descriptors.
        rewind(in);
        EXPECT_EQ(vusk_restore_file(r, in, sink), VUSK_OK);
        rewind(in);
        EXPECT_EQ(vusk_restore_fd(r, fileno(in), fileno(sink)), VUSK_OK);
        rewind(sink);
        char back[8] = {};
        EXPECT_EQ(fread(back, 1, sizeof back, sink), 6u);
        EXPECT_STREQ(back, "abcabc");
        fclose(in);
        fclose(sink);
        vusk_restorer_free(r);
    }
    size_t len = 100;
    char dst[100];
#ifndef VUSK_SANITIZED
    // NO_MEMORY: a store of 1 GB in a child whose address space holds 256 MB.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit lim = {256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &lim);
        vusk_restorer* c = vusk_restorer_create();
        vusk_restorer_set_blocksize(c, 250000000u);
        const bool reserve = c && vusk_restorer_reserve(c) == VUSK_E_NO_MEMORY;
        size_t n = sizeof dst;
        const bool buffer = vusk_restore(dst, &n, good.data(), good.size(), 250000000u) == VUSK_E_NO_MEMORY;
        _exit(reserve && buffer ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
    EXPECT_STREQ(vusk_result_text(VUSK_E_NO_MEMORY), "not enough space from malloc");
    // BAD_ARGUMENT: null pointers.
    EXPECT_EQ(vusk_restore(dst, nullptr, good.data(), good.size(), 0), VUSK_E_BAD_ARGUMENT);
    len = 10;
    EXPECT_EQ(vusk_restore(nullptr, &len, good.data(), good.size(), 0), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restore(dst, &len, nullptr, 3, 0), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restore_alloc(nullptr, &len, good.data(), good.size(), 0), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restore_file(nullptr, stdin, stdout), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restorer_set_blocksize(nullptr, 0), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restorer_set_threads(nullptr, 2), VUSK_E_BAD_ARGUMENT);
    vusk_restorer* t = vusk_restorer_create();
    EXPECT_EQ(vusk_restorer_set_threads(t, -1), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restorer_set_threads(t, VUSK_THREADS_MAX + 1), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restorer_set_threads(t, VUSK_THREADS_MAX), VUSK_OK);
    EXPECT_EQ(vusk_restorer_set_threads(t, 0), VUSK_OK);
    vusk_restorer_free(t);
    // The restorer's failures through the hand-built files.
    for (const badfile& b : badfiles()) {
        len = sizeof dst;
        EXPECT_EQ(vusk_restore(dst, &len, b.file.data(), b.file.size(), VUSK_BLOCKSIZE_DEFAULT), b.code) << b.name;
    }
}

// A file restored with any block size through a stream: a regular file, or a pipe that a
// thread fills in pieces of chosen lengths (drained after a failure).
restored fromstream(const bytes& file, bool pipe) {
    FILE* in = nullptr;
    int fds[2] = {-1, -1};
    std::thread writer;
    if (pipe) {
        if (::pipe(fds) != 0) return {VUSK_E_READ, "no pipe"};
        writer = std::thread([&file, fd = fds[1]] {
            std::mt19937 rng(3);
            for (size_t at = 0; at < file.size();) {
                const ssize_t k = write(fd, file.data() + at, std::min(file.size() - at, size_t(1 + rng() % 90000)));
                if (k <= 0) break;
                at += size_t(k);
            }
            close(fd);
        });
        in = fdopen(fds[0], "rb");
    } else {
        in = tmpfile();
        if (in && !file.empty()) fwrite(file.data(), 1, file.size(), in);
        if (in) rewind(in);
    }
    FILE* out = tmpfile();
    vusk_restorer* r = vusk_restorer_create();
    restored got{VUSK_E_NO_MEMORY, ""};
    if (in && out && r && vusk_restorer_set_blocksize(r, VUSK_BLOCKSIZE_ANY) == VUSK_OK) {
        got.rc = vusk_restore_file(r, in, out);
        got.out.resize(size_t(ftell(out)));
        rewind(out);
        if (fread(got.out.data(), 1, got.out.size(), out) != got.out.size()) got.out = "unread";
    }
    char rest[4096];
    while (in && fread(rest, 1, sizeof rest, in) > 0) {
    }
    if (writer.joinable()) writer.join();
    if (in) fclose(in);
    if (out) fclose(out);
    vusk_restorer_free(r);
    return got;
}

// A good block, then one whose runs claim far more entries than any limit of the block
// size "any" (below 2^31).
bytes hostile(const std::vector<uint64_t>& runs) {
    bitwriter bw;
    putblock(bw, "before the claim");
    putheader(bw, 1, 0);
    putusage(bw, {97, 256});
    const std::vector<uint32_t> lengths = flatlengths(4);  // two run digits, the end of text, the end
    putlengths(bw, lengths);
    for (const uint64_t run : runs) {
        for (const uint32_t d : rundigits(run)) putsymbol(bw, lengths, d);
        putsymbol(bw, lengths, 2);
    }
    putsymbol(bw, lengths, 3);
    return bw.finish();
}

// Any block size: blocks larger than the store first met are counted, then restored; the
// bytes and failures those of lorv with a block size of the limit, from a buffer, a
// regular file and a pipe alike.
TEST(restoreapi, anyblocksizegrowsthestore) {
    const std::string small = randomtext(1000, 5, 8), large = randomtext(450000, 30, 9), larger(1200000, 'z');
    const bytes good = makefile({small, large, small, larger});
    const restored r = restorebuffer(good, VUSK_BLOCKSIZE_ANY, 10);
    EXPECT_EQ(r.rc, VUSK_E_DST_TOO_SMALL);
    void* grown = nullptr;
    size_t len = 0;
    ASSERT_EQ(vusk_restore_alloc(&grown, &len, good.data(), good.size(), VUSK_BLOCKSIZE_ANY), VUSK_OK);
    EXPECT_TRUE(std::string(static_cast<char*>(grown), len) == small + large + small + larger);
    vusk_free(grown);
    // Damaged in the large block and after it, cut, and claiming too much: as lorv with a
    // switch that takes every good block.
    std::vector<bytes> files = {good};
    for (size_t at : {good.size() / 4, good.size() / 2, good.size() - 20}) {
        bytes f = good;
        f[at] ^= 0x5A;
        files.push_back(f);
    }
    for (size_t cut : {size_t(100), good.size() / 3, good.size() - 1}) files.push_back(bytes(good.begin(), good.end() - long(cut)));
    const size_t claims = files.size();
    files.push_back(hostile({(uint64_t(1) << 32) - 1}));
    files.push_back(hostile({(uint64_t(1) << 31) - 1, (uint64_t(1) << 31) - 1}));
    files.push_back(hostile({(uint64_t(1) << 30), (uint64_t(1) << 30), (uint64_t(1) << 30)}));
    const std::vector<lorvrun> want = runlorv(files, {"-M2"});
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        if (i >= claims) {
            EXPECT_EQ(want[i].text, "blocksize too small");
            EXPECT_EQ(want[i].output, "before the claim");
        }
        const restored got = restorebuffer(files[i], VUSK_BLOCKSIZE_ANY, want[i].output.size() + 10);
        EXPECT_EQ(got.rc == VUSK_OK ? "" : vusk_result_text(got.rc), want[i].text);
        EXPECT_TRUE(got.out == want[i].output);
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(pipe ? "pipe" : "file");
            const restored streamed = fromstream(files[i], pipe);
            EXPECT_EQ(streamed.rc, got.rc);
            EXPECT_EQ(streamed.out.size(), want[i].output.size());
            EXPECT_TRUE(streamed.out == want[i].output);
        }
    }
}

// Blocks at the packed layout's most entries and one past it (read again after a count,
// into a store of the other layout), as valid blocks of one run: restored whole from a
// buffer, a regular file and a pipe.
TEST(restoreapi, anyblocksizeacrossthelayouts) {
    for (const uint64_t run : {(uint64_t(1) << 24) - 1, uint64_t(1) << 24}) {
        SCOPED_TRACE(run);
        if (run >= lorv::anyblocklimit(vusk_memory_budget())) GTEST_SKIP() << "a limit below the block";
        const bytes file = hostile({run});  // the store of 'a' x run: that text, then the end of text
        const std::string want = "before the claim" + std::string(size_t(run), 'a');
        void* grown = nullptr;
        size_t len = 0;
        EXPECT_EQ(vusk_restore_alloc(&grown, &len, file.data(), file.size(), VUSK_BLOCKSIZE_ANY), VUSK_OK);
        EXPECT_TRUE(std::string(static_cast<char*>(grown), len) == want);
        vusk_free(grown);
        for (const bool pipe : {false, true}) {
            const restored got = fromstream(file, pipe);
            EXPECT_EQ(got.rc, VUSK_OK) << pipe;
            EXPECT_TRUE(got.out == want) << pipe;
        }
    }
}

// From a pipe, any block size keeps the bytes of the block being restored and no more
// (memory for the store and one block, not the file): each block read in whole windows,
// and a larger block read again after its count.
TEST(restoreapi, anyblocksizekeepsoneblockofastream) {
    std::vector<std::string> texts;
    std::string all;
    for (unsigned i = 0; i < 24; ++i) {
        texts.push_back(randomtext(i == 5 ? 260000 : 60000, 200, 40 + i));
        all += texts.back();
    }
    const bytes file = makefile(texts);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < file.size();) {
            const ssize_t k = write(fds[1], file.data() + at, std::min<size_t>(file.size() - at, 30001));
            if (k <= 0) break;
            at += size_t(k);
        }
        close(fds[1]);
    });
    FILE* in = fdopen(fds[0], "rb");
    FILE* out = tmpfile();
    ASSERT_TRUE(in && out);
    lorv::expander* x = lorv::newexpander();
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(lorv::allocstore(x->store, VUSK_BLOCKSIZE_DEFAULT));
    lorv::restoresettings any{};
    any.limit = lorv::anyblocklimit(vusk_memory_budget());
    any.grow = true;
    EXPECT_EQ(lorv::expandfile(*x, in, out, any), lorv::ok);
    char rest[4096];
    while (fread(rest, 1, sizeof rest, in) > 0) {
    }
    writer.join();
    EXPECT_GE(x->store.capacity, 260001u);
    EXPECT_GT(x->kept.cap, 0u);
    EXPECT_LT(x->kept.cap, file.size() / 3) << file.size();
    std::string back(size_t(ftell(out)), '\0');
    rewind(out);
    EXPECT_EQ(fread(back.data(), 1, back.size(), out), back.size());
    EXPECT_TRUE(back == all);
    lorv::freeexpander(x);
    fclose(in);
    fclose(out);
}

struct progresslog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};
void logprogress(void* user, uint64_t in, uint64_t out) { static_cast<progresslog*>(user)->calls.push_back({in, out}); }

// What a fresh restorer does with one file: through vusk_restore_file, or vusk_test_file.
struct restorerun {
    int rc;
    std::string output;  // restored bytes (nothing for a test)
    uint64_t in, out;    // vusk_restorer_counts
    uint64_t tested;     // *nout of the test
    progresslog log;
};
restorerun restorewith(const bytes& file, uint32_t blocksize, bool test) {
    restorerun run{};
    vusk_restorer* r = vusk_restorer_create();
    EXPECT_NE(r, nullptr);
    if (!r) return run;
    vusk_restorer_set_blocksize(r, blocksize);
    EXPECT_EQ(vusk_restorer_set_progress(r, logprogress, &run.log), VUSK_OK);
    FILE* in = tmpfile();
    FILE* o = tmpfile();
    EXPECT_TRUE(in && o);
    if (!file.empty()) fwrite(file.data(), 1, file.size(), in);
    rewind(in);
    run.tested = 12345;
    run.rc = test ? vusk_test_file(r, in, &run.tested) : vusk_restore_file(r, in, o);
    run.output.resize(size_t(ftell(o)));
    rewind(o);
    EXPECT_EQ(fread(run.output.data(), 1, run.output.size(), o), run.output.size());
    EXPECT_EQ(vusk_restorer_counts(r, &run.in, &run.out), VUSK_OK);
    fclose(in);
    fclose(o);
    vusk_restorer_free(r);
    return run;
}

// Progress after each block, the counts of the last file, and a test that writes nothing:
// all as the restore of the same file has them, at a fixed block size and at any.
TEST(restoreapi, progresscountsandtestasarestore) {
    const std::vector<std::string> texts = {randomtext(900, 4, 1), "", randomtext(150000, 20, 2), "end"};
    const bytes good = makefile(texts);
    std::vector<bytes> files = {good};
    for (const badfile& b : badfiles()) files.push_back(b.file);
    files.push_back(bytes(good.begin(), good.begin() + long(good.size() / 2)));
    bytes flipped = good;
    flipped[good.size() * 3 / 4] ^= 0x40;
    files.push_back(flipped);
    for (const uint32_t blocksize : {VUSK_BLOCKSIZE_DEFAULT, VUSK_BLOCKSIZE_ANY}) {
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE("file " + std::to_string(i) + " at " + std::to_string(blocksize));
            const restorerun r = restorewith(files[i], blocksize, false);
            EXPECT_EQ(r.out, r.output.size());
            EXPECT_LE(r.in, files[i].size());
            if (r.rc == VUSK_OK) {
                EXPECT_EQ(r.in, files[i].size());
            }
            // A call after each block written: the last at the bytes written before a failure.
            EXPECT_EQ(r.log.calls.empty() ? 0 : r.log.calls.back().second, r.output.size());
            for (size_t k = 1; k < r.log.calls.size(); ++k) {
                EXPECT_GE(r.log.calls[k].first, r.log.calls[k - 1].first);
                EXPECT_GE(r.log.calls[k].second, r.log.calls[k - 1].second);
            }
            const restorerun t = restorewith(files[i], blocksize, true);
            EXPECT_EQ(t.rc, r.rc);
            EXPECT_EQ(t.output, "");
            EXPECT_EQ(t.tested, r.output.size());
            EXPECT_EQ(t.out, r.out);
            EXPECT_EQ(t.in, r.in);
            EXPECT_EQ(t.log.calls, r.log.calls);
        }
    }
    // The good file: a call per block at the text so far, the last at the whole file.
    const restorerun r = restorewith(good, VUSK_BLOCKSIZE_DEFAULT, false);
    ASSERT_EQ(r.rc, VUSK_OK);
    ASSERT_EQ(r.log.calls.size(), texts.size());
    uint64_t sofar = 0;
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(r.log.calls[k].second, sofar += texts[k].size());
    EXPECT_EQ(r.log.calls.back().first, good.size());
    EXPECT_LT(r.log.calls[0].first, r.log.calls[2].first);
    // A test fails where the restore does, on every failure of the restorer.
    for (const badfile& b : badfiles()) EXPECT_EQ(restorewith(b.file, VUSK_BLOCKSIZE_DEFAULT, true).rc, b.code) << b.name;
    EXPECT_EQ(vusk_test_file(nullptr, stdin, nullptr), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restorer_counts(nullptr, nullptr, nullptr), VUSK_E_BAD_ARGUMENT);
    EXPECT_EQ(vusk_restorer_set_progress(nullptr, nullptr, nullptr), VUSK_E_BAD_ARGUMENT);
}

// One restorer through a run of tests and restores of different files, as vusk -t and
// -d use the run's restorer: a test leaves nothing of itself behind (a restore after it
// writes its file's bytes, the test before passed or failed), and a restore nothing that
// a test after it takes for its own; on one thread and on several.
TEST(restoreapi, testsandrestoresononerestorer) {
    const std::string a = randomtext(5000, 7, 31), b = randomtext(150000, 20, 32) + "end";
    const bytes va = makefile({a}), vb = makefile({randomtext(150000, 20, 32), "end"});
    const bytes& cut = malformed("cut").bytes;
    struct step {
        bool test;
        const bytes* file;
        int rc;
        std::string out;  // restored, or for a test the count of bytes it restored
    };
    const std::string ca = std::to_string(a.size()), cb = std::to_string(b.size());
    const std::string cutpartial = malformed("cut").partial;
    const struct {
        const char* title;
        std::vector<step> steps;
    } table[] = {
        {"test, then restore", {{true, &va, VUSK_OK, ca}, {false, &vb, VUSK_OK, b}}},
        {"failed test, then restore", {{true, &cut, VUSK_E_EOF_TOO_EARLY, ""}, {false, &va, VUSK_OK, a}}},
        {"restore, test, test, restore",
         {{false, &va, VUSK_OK, a}, {true, &vb, VUSK_OK, cb}, {true, &va, VUSK_OK, ca}, {false, &vb, VUSK_OK, b}}},
        {"failed restore, then test",
         {{false, &cut, VUSK_E_EOF_TOO_EARLY, cutpartial}, {true, &va, VUSK_OK, ca}, {false, &cut, VUSK_E_EOF_TOO_EARLY, cutpartial}}},
    };
    for (const int threads : {1, 4}) {
        for (const auto& c : table) {
            SCOPED_TRACE(std::string(c.title) + " on " + std::to_string(threads));
            vusk_restorer* r = vusk_restorer_create();
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(vusk_restorer_set_threads(r, threads), VUSK_OK);
            for (size_t k = 0; k < c.steps.size(); ++k) {
                const step& st = c.steps[k];
                FILE* in = tmpfile();
                FILE* o = tmpfile();
                ASSERT_TRUE(in && o);
                fwrite(st.file->data(), 1, st.file->size(), in);
                rewind(in);
                uint64_t tested = 0;
                const int rc = st.test ? vusk_test_file(r, in, &tested) : vusk_restore_file(r, in, o);
                std::string out(size_t(ftell(o)), '\0');
                rewind(o);
                EXPECT_EQ(fread(out.data(), 1, out.size(), o), out.size());
                fclose(in);
                fclose(o);
                EXPECT_EQ(rc, st.rc) << "step " << k;
                if (st.test) {
                    EXPECT_EQ(out, "") << "step " << k;  // a test writes nothing
                    if (st.rc == VUSK_OK) {
                        EXPECT_EQ(std::to_string(tested), st.out) << "step " << k;
                    }
                } else {
                    EXPECT_TRUE(out == st.out) << "step " << k << ": " << out.size() << " bytes, not " << st.out.size();
                }
            }
            vusk_restorer_free(r);
        }
    }
}

// Writes what a restorer gives for files, one after another, into texts.
struct diaglog {
    std::string text;
};
void logdiag(void* user, const char* text) { static_cast<diaglog*>(user)->text += "\n" + std::string(text) + "\n"; }

std::vector<lorvrun> restoreall(vusk_restorer* r, const std::vector<bytes>& files) {
    std::vector<lorvrun> out;
    for (const bytes& f : files) {
        FILE* in = tmpfile();
        FILE* o = tmpfile();
        if (!in || !o) return out;
        fwrite(f.data(), 1, f.size(), in);
        rewind(in);
        const int rc = vusk_restore_file(r, in, o);
        std::string back(size_t(ftell(o)), '\0');
        rewind(o);
        if (fread(back.data(), 1, back.size(), o) != back.size()) back = "unread";
        fclose(in);
        fclose(o);
        out.push_back({rc == VUSK_OK ? "" : vusk_result_text(rc), back});
    }
    return out;
}

// Eight tables whose selector code covers every pattern, and a two-table block whose
// first selector lies in the patterns the other leaves uncovered: restored after the
// first, its lookup entry names a table it does not have.
bytes eighttables(const std::string& text) {
    std::vector<uint32_t> used, syms;
    blocksymbols(text, used, syms);
    bitwriter bw;
    putblockwith(bw, text, 0, {0, 5, 7}, std::vector<std::vector<uint32_t>>(8, flatlengths(int(used.size()) + 2)));
    return bw.finish();
}
bytes uncovered() {
    bitwriter bw;
    putheader(bw, 2, 0);
    putusage(bw, {97, 256});
    bw.put(vuskformat::selectordesc(1, 1), 6);
    bw.put(vuskformat::selectordesc(2, 1), 6);
    bw.put(vuskformat::selectordesc(3, 1), 6);
    putlengths(bw, {2, 2, 2, 2});
    putlengths(bw, {2, 2, 2, 2});
    bw.put(0, 8);
    return bw.finish();
}

bool same(const std::vector<lorvrun>& a, const std::vector<lorvrun>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].text != b[i].text || a[i].output != b[i].output) return false;
    return true;
}

// A restorer carries the selector lookup and the tables from file to file as a lorv run
// does, its diagnostics in lorv's words; a new restorer starts afresh.
TEST(restoreapi, carriesoverasalorvrun) {
    const std::string text = std::string(60, 'a') + "carry over" + std::string(40, 'z');
    const std::vector<bytes> files = {uncovered(), eighttables(text), uncovered(), malformed("tables").bytes};
    std::string err;
    const std::vector<lorvrun> want = runlorv(files, {}, &err);
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(want[0].text, "not exactly one end of text in block");
    EXPECT_EQ(want[2].text, "decode tables wrong");
    vusk_restorer* r = vusk_restorer_create();
    ASSERT_NE(r, nullptr);
    diaglog log;
    vusk_restorer_set_diagnostics(r, logdiag, &log);
    EXPECT_TRUE(same(restoreall(r, files), want));
    EXPECT_EQ(log.text, "\ngenhuffdec error in code sum ffffffff\n");
    EXPECT_NE(err.find(log.text), std::string::npos);
    vusk_restorer_free(r);
    vusk_restorer* fresh = vusk_restorer_create();
    EXPECT_EQ(restoreall(fresh, {uncovered()})[0].text, want[0].text);
    vusk_restorer_free(fresh);
}

// Two restorers on two threads at once, each on files of its own, give lorv's files.
TEST(restoreapi, tworestorersontwothreads) {
    std::vector<bytes> a, b;
    for (unsigned i = 0; i < 4; ++i) {
        a.push_back(makefile({randomtext(150000, 7, i), randomtext(5000, 200, i + 10)}));
        b.push_back(makefile({randomtext(90000, 3, i + 20), std::string(180000, char('a' + i))}));
    }
    b.push_back(malformed("usagelater").bytes);
    a.push_back(uncovered());
    const std::vector<lorvrun> wanta = runlorv(a, {}), wantb = runlorv(b, {"-K300"});
    std::vector<lorvrun> gota, gotb;
    std::thread ta([&] {
        vusk_restorer* r = vusk_restorer_create();
        for (int k = 0; k < 3; ++k) gota = restoreall(r, a);
        vusk_restorer_free(r);
    });
    std::thread tb([&] {
        vusk_restorer* r = vusk_restorer_create();
        vusk_restorer_set_blocksize(r, 300000);
        for (int k = 0; k < 3; ++k) gotb = restoreall(r, b);
        vusk_restorer_free(r);
    });
    ta.join();
    tb.join();
    EXPECT_TRUE(same(gota, wanta));
    EXPECT_TRUE(same(gotb, wantb));
}

}  // namespace
