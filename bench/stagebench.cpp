// Stage benchmark of the restorer on one real block: symbol decoding and the inverse
// transform timed apart, each beside a bare loop of the same shape.
//
//   stagebench file.vusk blocksize [benchmark options]
//
// The first block of the file is used. Figures are per store entry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "decode.h"
#include "expander.h"

namespace {

using namespace lorv;

std::vector<uint8_t> file;
uint32_t blocksize;
uint32_t entries, eotrow;
std::vector<uint32_t> savedwords;
std::vector<uint8_t> savedbytes;
uint32_t savedcount[vuskformat::ncounters];
// The expander whose stages are timed; its store and counters are set back before
// each walk.
expander x;
blockstore& store = x.store;
uint32_t (&charcount)[vuskformat::ncounters] = x.charcount;
byteout& sink = x.out;
std::vector<uint32_t> cycle;  // the rows of the walk from row 0, in text order

FILE* openblock() {
    FILE* f = fmemopen(file.data(), file.size(), "rb");
    startreader(x.reader, f);
    return f;
}

void restorestore() {
    memcpy(store.words, savedwords.data(), entries * sizeof(uint32_t));
    if (store.split) memcpy(store.bytes, savedbytes.data(), entries);
    memcpy(charcount, savedcount, sizeof charcount);
}

// Decodes the first block once and keeps its store and counts.
bool setup() {
    if (!allocstore(store, blocksize)) return false;
    FILE* f = openblock();
    memset(charcount, 0, sizeof charcount);
    failure fail = readprologue(x);
    if (!fail) fail = decodeblock(x, blocksize, &entries, &eotrow);
    fclose(f);
    if (fail) {
        fprintf(stderr, "first block fails: %s\n", failuretext(fail));
        return false;
    }
    savedwords.assign(store.words, store.words + entries);
    if (store.split) savedbytes.assign(store.bytes, store.bytes + entries);
    memcpy(savedcount, charcount, sizeof charcount);
    // The walk timed below must write the block: its bytes against the plain walk's.
    std::vector<uint8_t> plain;
    uint32_t start[vuskformat::eotvalue], s = 1;
    for (uint32_t v = 0; v < vuskformat::eotvalue; ++v) start[v] = s, s += charcount[v];
    cycle.clear();
    for (uint32_t i = 1, row = 0; i < entries; ++i) {
        cycle.push_back(row);
        const uint32_t w = store.words[row];
        const uint8_t v = store.split ? store.bytes[row] : packedbyte(w);
        plain.push_back(v);
        row = start[v] + (store.split ? w : packedlink(w));
    }
    char* text = nullptr;
    size_t len = 0;
    FILE* const devnull = sink.out;
    startout(sink, open_memstream(&text, &len));
    writeblock(x, entries, eotrow);
    flushout(sink);
    fclose(sink.out);
    startout(sink, devnull);
    const bool same = len == plain.size() && memcmp(text, plain.data(), len) == 0;
    free(text);
    restorestore();
    if (!same) fprintf(stderr, "the walk differs from the plain walk\n");
    return same;
}


// words: with the portable 16-bit move-to-front list where the byte list would run.
void decode(benchmark::State& state, bool words) {
    for (auto _ : state) {
        FILE* f = openblock();
        memset(charcount, 0, sizeof charcount);
        failure fail = readprologue(x);
        uint32_t j = 0, eot = 0;
        if (!fail) fail = decodeblock(x, blocksize, &j, &eot, words);
        fclose(f);
        if (fail || j != entries) state.SkipWithError("decoding differs");
        benchmark::DoNotOptimize(store.words[0]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

// The same bits read as codes of table 0 through its wide lookup, one refill and one
// store write per symbol, as many symbols as the block has entries: no selectors,
// runs or move-to-front.
void decodebare(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = openblock();
        memset(charcount, 0, sizeof charcount);
        readprologue(x);
        uint32_t* words = store.words;
        bitstate bs = x.reader.s;
        for (uint32_t e = 0; e < entries; ++e) {
            fillto(bs, x.reader, x.block.maxbits);
            const uint32_t w = decodewide(bs, x.tables, 0);
            words[e] = packword(w, charcount[w & 0xFF]++);
        }
        fclose(f);
        benchmark::DoNotOptimize(store.words[0]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

void walk(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        restorestore();
        sink.n = 0;
        state.ResumeTiming();
        writeblock(x, entries, eotrow);
        flushout(sink);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

// The walk's checks alone (vuskrecover's): the rank pass and the first pass, no bytes.
void walkcheck(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        restorestore();
        state.ResumeTiming();
        if (checkblock(x, entries, eotrow)) state.SkipWithError("the walk fails");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

// The plain walk: one chain from row 0, one byte written per step.
void walkplain(benchmark::State& state) {
    uint32_t start[vuskformat::eotvalue];
    for (auto _ : state) {
        state.PauseTiming();
        restorestore();
        sink.n = 0;
        state.ResumeTiming();
        uint32_t s = 1;
        for (uint32_t v = 0; v < vuskformat::eotvalue; ++v) start[v] = s, s += charcount[v];
        const uint32_t* words = store.words;
        const uint8_t* bytes = store.bytes;
        uint32_t row = 0;
        for (uint32_t i = 1; i < entries; ++i) {
            const uint32_t w = words[row];
            const uint8_t v = store.split ? bytes[row] : packedbyte(w);
            putbyte(sink, v);
            row = start[v] + (store.split ? w : packedlink(w));
        }
        flushout(sink);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

// The walk's passes without their bookkeeping: one sequential pass turning ranks into
// next rows, then as many lanes as the walk has (16) of (entries - 1) / 16 dependent
// loads each from evenly spread rows, twice over, the second time writing each byte
// into an output window.
template <int n, bool split>
void bareloads(const uint32_t* words, uint32_t* row, uint32_t rounds) {
    uint32_t r[n];
    for (int i = 0; i < n; ++i) r[i] = row[i];
    for (uint32_t k = 0; k < rounds; ++k)
        for (int i = 0; i < n; ++i) r[i] = entrylink<split>(words[r[i]]);
    for (int i = 0; i < n; ++i) row[i] = r[i];
}

template <int n, bool split>
void barewrites(const uint32_t* words, const uint8_t* bytes, uint32_t* row, uint8_t* out, uint32_t slice,
                uint32_t rounds) {
    uint32_t r[n];
    uint8_t* d[n];
    for (int i = 0; i < n; ++i) r[i] = row[i], d[i] = out + i * slice;
    for (uint32_t k = 0; k < rounds; ++k)
        for (int i = 0; i < n; ++i) {
            const uint32_t w = words[r[i]];
            *d[i]++ = entrybyte<split>(bytes, r[i], w);
            r[i] = entrylink<split>(w);
        }
    for (int i = 0; i < n; ++i) row[i] = r[i];
}

template <bool split>
void barelanes(const uint32_t* words, const uint8_t* bytes, uint8_t* out) {
    constexpr int n = 16;
    const uint32_t steps = (entries - 1) / n;
    const uint32_t slice = uint32_t(sizeof sink.buf) / n;
    uint32_t r[n];
    for (int i = 0; i < n; ++i) r[i] = uint32_t(uint64_t(i) * entries / n);
    bareloads<n, split>(words, r, steps);
    benchmark::DoNotOptimize(r);
    for (int i = 0; i < n; ++i) r[i] = uint32_t(uint64_t(i) * entries / n);
    for (uint32_t done = 0; done < steps;) {
        const uint32_t chunk = std::min(slice, steps - done);
        barewrites<n, split>(words, bytes, r, out, slice, chunk);
        done += chunk;
        benchmark::ClobberMemory();
    }
}

void walkbare(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        restorestore();
        state.ResumeTiming();
        uint32_t s = 1;
        for (uint32_t v = 0; v < vuskformat::eotvalue; ++v) {
            const uint32_t c = charcount[v];
            charcount[v] = s;
            s += c;
        }
        uint32_t* words = store.words;
        if (store.split) {
            for (uint32_t e = 0; e < entries; ++e) words[e] += charcount[store.bytes[e]];
            barelanes<true>(words, store.bytes, sink.buf);
        } else {
            for (uint32_t e = 0; e < entries; ++e) words[e] += charcount[packedbyte(words[e])];
            barelanes<false>(words, nullptr, sink.buf);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

// The walk's floor: what its passes cannot do without, in the least time the memory
// allows. The same rank pass over the same store, then as many dependent loads as the
// walk's two passes make (twice entries - 1, and in the split layout the byte of each
// row in the second), but as c independent chains from rows evenly spread along the
// block's own cycle: no marks, no segments, no output. Registered for several c; the
// fastest is the floor.
template <int c, bool split>
uint32_t floorpass(const uint32_t* words, const uint8_t* bytes, const uint32_t* start, uint32_t steps, bool second) {
    uint32_t r[c];
    uint32_t sum = 0;
    for (int i = 0; i < c; ++i) r[i] = start[i];
    for (uint32_t k = 0; k < steps; ++k)
        for (int i = 0; i < c; ++i) {
            const uint32_t w = words[r[i]];
            if (split && second) sum += bytes[r[i]];
            r[i] = entrylink<split>(w);
        }
    for (int i = 0; i < c; ++i) sum += r[i];
    return sum;
}

template <int c>
void walkfloor(benchmark::State& state) {
    uint32_t start[c];
    for (int i = 0; i < c; ++i) start[i] = cycle[uint64_t(i) * cycle.size() / c];
    const uint32_t steps = uint32_t(cycle.size() / c);
    for (auto _ : state) {
        state.PauseTiming();
        restorestore();
        state.ResumeTiming();
        uint32_t s = 1, first[vuskformat::eotvalue];
        for (uint32_t v = 0; v < vuskformat::eotvalue; ++v) first[v] = s, s += charcount[v];
        uint32_t* words = store.words;
        for (int pass = 0; pass < 2; ++pass) {
            uint32_t sum;
            if (store.split) {
                if (pass == 0)
                    for (uint32_t e = 0; e < entries; ++e) addtolink<true>(words, store.bytes, e, first);
                sum = floorpass<c, true>(words, store.bytes, start, steps, pass == 1);
            } else {
                if (pass == 0)
                    for (uint32_t e = 0; e < entries; ++e) addtolink<false>(words, nullptr, e, first);
                sum = floorpass<c, false>(words, nullptr, start, steps, pass == 1);
            }
            benchmark::DoNotOptimize(sum);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: stagebench file.vusk blocksize [benchmark options]\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    for (int c; (c = fgetc(f)) != EOF;) file.push_back(uint8_t(c));
    fclose(f);
    blocksize = uint32_t(strtoul(argv[2], nullptr, 10));
    startout(sink, fopen("/dev/null", "wb"));
    if (!setup()) return 1;
    printf("block of %u entries, %s layout\n", entries, store.split ? "split" : "packed");
    benchmark::RegisterBenchmark("decode", decode, false)->Unit(benchmark::kMillisecond);
    if (x.block.nused > 8 && hasvectorlist())
        benchmark::RegisterBenchmark("decode 16-bit list", decode, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decode bare", decodebare)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk", walk)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk first pass", walkcheck)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk bare", walkbare)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk plain", walkplain)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk floor 16", walkfloor<16>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk floor 24", walkfloor<24>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk floor 32", walkfloor<32>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk floor 48", walkfloor<48>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk floor 64", walkfloor<64>)->Unit(benchmark::kMillisecond);
    argv[2] = argv[0];
    int rest = argc - 2;
    benchmark::Initialize(&rest, argv + 2);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
