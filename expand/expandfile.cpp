// The block loop of one compressed file, its input window, the output window and the store.
#include <cstdlib>
#include <cstring>

#include "block.h"
#include "expand.h"
#include "format.h"
#include "huffman.h"

blockstore store;
uint32_t charcount[260];

const char* const eoftooearly = "end of file too early ";
const char* const cannotread = "cannot read input";
const char* const cannotwrite = "cannot write output";

uint64_t storebytes(uint32_t blocksize) {
    const uint64_t m = blocksize;
    return (m > fmt::packedlimit ? 5 * m : 4 * m) + fmt::storeslack;
}

bool storefits(uint32_t blocksize) {
    return store.words && blocksize <= store.capacity && store.split == (blocksize > fmt::packedlimit);
}

bool allocstore(uint32_t blocksize) {
    free(store.words);
    store = blockstore{};
    const uint64_t bytes = storebytes(blocksize);
    if (bytes > SIZE_MAX) return false;
    void* mem = malloc(size_t(bytes));
    if (!mem) return false;
    store.words = static_cast<uint32_t*>(mem);
    store.split = blocksize > fmt::packedlimit;
    store.bytes = store.split ? reinterpret_cast<uint8_t*>(store.words + blocksize) : nullptr;
    store.capacity = blocksize;
    return true;
}

void resetexpander() {
    memset(hufftabs, 0, sizeof hufftabs);
    memset(maxlen, 0, sizeof maxlen);
    memset(mask, 0, sizeof mask);
    memset(widetabs, 0, sizeof widetabs);
    memset(seltable, 0, sizeof seltable);
    memset(charcount, 0, sizeof charcount);
    free(store.words);
    store = blockstore{};
}

void startreader(bitreader& br, FILE* in) {
    br.s = bitstate{};
    br.eofcount = 0;
    br.narrow = 0;
    br.in = in;
    br.fail = nullptr;
    br.ateof = false;
}

bool fillwindow(bitreader& br) {
    if (br.ateof || br.fail) return false;
    const size_t got = fread(br.buf, 1, sizeof br.buf, br.in);
    br.s.pos = 0;
    br.s.len = uint32_t(got);
    if (got > 0) return true;
    if (ferror(br.in)) br.fail = cannotread;
    else br.ateof = true;
    return false;
}

bool refillbytes(bitreader& br, int need) {
    bitstate& s = br.s;
    while (s.bitcount < need) {
        uint32_t byte;
        if (s.pos < s.len || fillwindow(br)) {
            byte = br.buf[s.pos++];
        } else {
            if (br.fail) return false;
            if (br.eofcount > 3) {
                br.fail = eoftooearly;
                return false;
            }
            ++br.eofcount;
            byte = 0;
        }
        s.bits |= uint64_t(byte) << (56 - s.bitcount);
        s.bitcount += 8;
        ++s.loaded;
    }
    return true;
}

// Bytes taken in ahead of the byte-at-a-time reader are real ones: past the end only
// bytes it asks for are served.
bool morebytes(bitreader& br) { return br.narrow < br.s.loaded || br.s.pos < br.s.len || fillwindow(br); }

bool flushout(byteout& bo) {
    if (bo.n && !bo.failed) {
        if (fwrite(bo.buf, 1, bo.n, bo.out) != bo.n || fflush(bo.out) != 0) bo.failed = true;
    }
    bo.n = 0;
    return !bo.failed;
}

static bitreader reader;
static byteout writer;
static blockinfo info;

const char* expandfile(FILE* input, FILE* output, uint32_t blocksize) {
    bitreader& br = reader;
    byteout& bo = writer;
    startreader(br, input);
    bo.out = output;
    bo.failed = false;
    bo.n = 0;
    for (;;) {
        memset(charcount, 0, sizeof charcount);
        if (const char* f = readprologue(br, info)) return f;
        uint32_t entries = 0, eotrow = 0;
        if (const char* f = decodeblock(br, info, blocksize, &entries, &eotrow)) return f;
        // A block whose bits reach past the end of the file was cut short.
        if (consumedpastend(br)) return eoftooearly;
        if (const char* f = writeblock(entries, eotrow, bo)) return f;
        if (!flushout(bo)) return cannotwrite;
        // Another block follows when the file holds a byte not yet taken in.
        if (!morebytes(br)) return br.fail;
    }
}
