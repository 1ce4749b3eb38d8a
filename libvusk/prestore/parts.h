// The parts of the restore on several threads, and what they share: the memory budget
// (budget.cpp), the input read in segments (input.cpp), the restore of one segment
// (segment.cpp), the chunk scheduler and its workers (chunks.cpp), the chain and its
// progress (chain.cpp), and the crew a restorer keeps (crew.cpp). Each includes this
// header alone of them, and nothing outside prestore/ includes it (prestore.h is the
// parts' face to the library).
//
// The file is read in segments (a buffer call's input is one), and a segment is cut into
// chunks of bits. A worker takes a chunk, finds in it the first bit where a block passes
// the position filter and decodes with every selector lookup entry unknown, and restores
// the blocks that follow, with the lookup carried, into memory of its own: a run, which
// ends where a block ends at or past the chunk's end (that end is handed over to the
// chunk it lies in as the start to try first) or where a block fails (the search then
// goes on from the bit after the run's start, since the run may have begun falsely).
// A worker goes on into the chunk it handed over to when nobody has taken it, so that
// its blocks follow without a search; otherwise it takes the middle of the longest
// stretch of chunks nobody has taken, so that the worker before the stretch goes on
// into its first half.
//
// The main thread, the chain, follows the true chain of blocks from the file's start and
// restores the file's first block itself before any worker starts (so that a file whose
// first block is bad costs no more than with one thread); a large one it decodes first
// and walks beside the workers (a bad one then costs them at most that walk's time). Where it stands exactly on a
// run's first block, it takes the run's bytes and moves to its last block's end, with
// the entries that the run's blocks wrote over its own lookup. A block that read an
// entry none of its run's blocks wrote failed there (the entry was unknown), so a run's
// blocks decode as the in-order restore decodes them. Everywhere else the chain restores
// the next block itself, so every failure, and the output before it, is that of the
// in-order restore.
//
// Near a segment's end the chain stops and the bytes from its block on are kept for the
// next segment; a block of the chain that reaches past the bytes held is read again once
// more are there (a block's prologue, read again, writes what it wrote), so a block is
// never judged on a segment's end where the file goes on.
//
// The workers are jobs on the crew's pool, kept with their expanders across segments,
// files and calls. A worker job ends when no chunk in the window is free; the chain
// submits another as it moves the window on. A chunk that no job has taken when the
// chain reaches it the chain restores itself, so it never waits behind the pool's queue.
//
// The walk of a large block (the last stage of its restore) is shared out as jobs on the
// same pool: the first block's on every thread, every later one's, a worker's or the
// chain's, with the pool's workers that are idle.
//
// Where other programs keep the processors busy, fewer workers start (none where no more
// than one would), the chain asking for the machine's room as it goes; and the chain
// waits for a worker only while the worker makes steps, restoring the blocks itself
// where one stands still (its thread is not running).
//
// Memory: workers take chunks only within a window ahead of the chain whose restored
// bytes, at the rate of the file's first block, fit in the budget's share for them, and
// a chunk stops restoring ahead once its bytes reach its part of that share (the chain
// then restores the rest of it itself).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pool.h"
#include "prestore.h"

namespace lorv::threaded {

constexpr uint64_t minchunk = threadedleast;  // bytes
constexpr uint64_t maxchunk = 4 << 20;
// A segment is cut into chunksperthread chunks per thread, each of at least a few of
// the file's blocks: a chunk that its predecessor's worker does not go on into costs a
// search of about half a block for its first block.
constexpr uint64_t chunksperthread = 8;
constexpr uint64_t blocksperchunk = 2;
// Where the file holds fewer blocks than threads, chunks down to a quarter of a block:
// the searches for one block's start are then shared by several workers (a chunk that
// holds none costs an otherwise idle worker its search).
constexpr uint64_t splitblock = 4;
constexpr int extrainflight = 4;
constexpr size_t windowperthread = 3;
// The restored bytes that all chunks ahead may hold at once, at most, and the input read
// ahead at once, at most (each within its share of the budget).
constexpr uint64_t waitingmost = uint64_t(1) << 30;
constexpr uint64_t segmentmost = uint64_t(256) << 20;
constexpr uint64_t segmentleast = uint64_t(16) << 20;
// The chain stops this near a segment's end (bytes, at most; a quarter of a smaller
// segment) unless the file ends there: a block is rarely longer, and one that is gets
// read again with more of the file.
constexpr uint64_t guardmost = uint64_t(4) << 20;
constexpr uint64_t readpiece = uint64_t(1) << 20;
constexpr uint64_t firstread = uint64_t(8) << 20;
constexpr uint64_t none = UINT64_MAX;
constexpr uint64_t stallleast = 4'000'000;  // ns
// A first block of this many entries at least is walked beside the workers: the walk of
// a smaller one takes less time than starting them.
constexpr uint32_t walkaheadleast = 1u << 20;

// Hands over no chunk.
constexpr size_t nochunk = SIZE_MAX;

// The memory budget and its shares: the input read ahead, the restored bytes waiting for
// the chain, and the rest for the stores.
struct budget {
    uint64_t total, segment, waiting;
};

// The bytes of a file held at once: a segment (or the whole of a buffer).
struct segment {
    const uint8_t* data;
    uint64_t n;
    bool final;      // the file ends after its n bytes
    bool readfail;   // ... where reading it failed
    uint64_t guard;  // the chain stops this near its end when it is not final (bytes)
};

// Where the chain stands after a step.
enum chainstate {
    going,  // at the next block's start
    ended,  // the file's last block restored, or a block failed: fail says which
    more,   // at a block's start near the segment's end: more of the file first
    grow,   // the block at `at` reaches past the bytes held: read it again with more
};

struct chainat {
    chainstate state;
    uint64_t at;         // bit in the segment
    failure fail;        // ended: ok, or the failure
    uint64_t needbyte;   // more: another block follows only where the file holds this byte
    uint64_t taken;      // ended: bytes of the segment the in-order reader has taken in
};

// A run of blocks that a worker restored in order from a block start it found.
struct run {
    uint64_t first;        // bit of its first block
    uint64_t end;          // bit after its last block
    uint64_t out, text;    // bytes written, and restored
    uint8_t* bytes;        // the bytes written (malloc'd), or null
    uint64_t room;         // the bytes allocated there
    bool endsfile;         // no byte of the file after its last block
    failure endfail;       // the reader's failure there
    uint64_t needbyte;     // another block follows only where the file holds this byte
    uint64_t taken;        // endsfile: bytes of the segment the reader has taken in
    uint64_t reach;        // bytes of the segment taken in by the end of its last block
    uint32_t seltable[vuskformat::seltablesize];  // the entries its blocks wrote, the rest unknown
};

// Buffers of runs kept for later runs, at most; and their bytes at most, in runs of the
// most bytes a run holds (sh.cap).
constexpr int maxspares = 64;
constexpr uint64_t sparecaps = 4;

// Runs of one chunk at most: past them the chain restores the chunk's rest itself.
constexpr int maxruns = 4;

struct chunk {
    uint64_t from, to;  // bits
    // Under the lock.
    bool taken = false;       // by a worker
    int nruns = 0;            // runs closed: the chain may take them
    uint64_t open = none;     // first bit of the run being restored, none while searching
    uint64_t searched = 0;    // no run starts before this bit but those known (or open)
    bool done = false;        // no more runs
    bool cancelled = false;   // the chain passed it before it was done
    run runs[maxruns];
    std::atomic<bool> passed{false};
    // Counts the worker's steps on the chunk (a block restored, a piece searched): a
    // worker whose count stands still is not running.
    std::atomic<uint64_t> steps{0};
    // A block start that the chunk before it handed over: its blocks end there.
    std::atomic<uint64_t> handover{none};
};

struct shared {
    segment seg;
    restoresettings chain;  // of the chain's blocks within the workers' time
    restoresettings work;   // of a worker's blocks: fewer entries at most, no diagnostics
    uint64_t cap;           // restored bytes of one chunk ahead at most
    size_t window;         // chunks from the chain's on that workers may take
    std::vector<chunk> chunks;
    std::mutex m;
    std::condition_variable cv;
    size_t untaken = 0;  // chunks no worker has taken
    size_t head = 0;     // the chunk the chain is in
    std::atomic<bool> stop{false};
    crew* cr;
    vuskpool::group jobs;   // the worker jobs of the segment
    size_t most = 0;        // worker jobs at once, at most: the threads, or the chunks
    size_t nworkers = 0;    // ... as the machine has room for them now (under the lock)
    size_t active = 0;      // worker jobs submitted and not ended (under the lock)
    uint64_t lookedat = 0;  // when the chain last asked for the room (ns, monotonic)
    // The chain waits this long at most for a worker that makes no step (ns): then it
    // restores the block itself and the worker stops.
    uint64_t stall = 0;
    // The crew's expanders free for a worker job (under the lock), and those set back for
    // this segment.
    int freeslot[maxworkers];
    int nfree = 0;
    bool fresh[maxworkers];
    // Buffers of runs the chain has written, for the next runs (under the lock): their
    // pages are faulted in already, and a buffer of a run's size needs no growing.
    uint8_t* spare[maxspares];
    uint64_t spareroom[maxspares];
    int nspare = 0;
    uint64_t sparebytes = 0;
};

// The progress callback of the run, with the bytes of the file taken in counted from its
// start.
struct progress {
    progressfn fn;
    void* user;
    uint64_t base;  // bytes of the file before the segment
};

// What the segments of one file pass on.
struct runstate {
    bool first = true;        // the file's first block is still to come
    uint64_t blockbytes = 0;  // its compressed bytes
    uint64_t blocktext = 0;   // and the bytes it restored to
    uint64_t blocktime = 0;   // and the time its restore took (ns)
    // A large first block decoded, its walk done beside the workers of the segment after
    // (the rest of the file is read first): what it decoded, and the bytes the in-order
    // reader had taken in when it was decoded (of the segment the chain is in).
    bool walkahead = false;
    decodedblock decoded{};
    uint64_t decodedtaken = 0;
    bool firstalone = false;  // the segment holds only what the first block needs
    uint64_t reach = 0;       // bytes of the segment the in-order reader has taken in
};

inline uint64_t atleast(uint64_t a, uint64_t b) { return a > b ? a : b; }

// budget.cpp

// The budget of memory bytes, and its shares.
budget thebudget(uint64_t memory);

// Entries of a worker's blocks at most: the limit, within the workers' share of the
// budget's stores (never below the default block size; a larger block is left to the
// chain).
uint64_t workerlimitof(uint64_t limit, int threads, uint64_t memory);

// The ledger of the crew at a segment's start: the texts of x and of the workers freed,
// the chain's store and the segment's bytes taken as they are (even past the budget:
// the in-order restore has them), the texts then taken from what is left.
void openledger(crew* cr, expander& x, const restoresettings& set, const segment& s);

// The segment's workers within what the ledger leaves: fewer of them (sh.most), smaller
// stores (sh.work.limit) and fewer bytes held ahead (sh.cap), taken from it; the crew's
// other expanders freed.
void fitworkers(shared& sh);

// The chain's store is to grow for a block larger than it (user: the shared): the
// workers stop and their memory goes (their stores, texts and the bytes held), so that
// the store has the budget as on one thread; the chain restores the segment's rest alone.
void dropworkers(void* user);

// The ledger at the call's end: the texts freed, nothing taken.
void closeledger(crew* cr, expander& x);

// input.cpp

// The reader on bit at of the segment, as the reader of the whole file stands there
// between blocks (a source in memory reads the same bits from either).
void seekreader(bitreader& br, const segment& s, uint64_t at);

// The reader knows that the file holds a byte it has not taken in (morebytes is true
// without asking for more of the source).
bool morebyteshere(const bitreader& br);

// segment.cpp

// The segment from bit at, the chain and workers on it.
chainat runsegment(expander& x, const restoresettings& set, const segment& s, uint64_t at, runstate* rs,
                   const progress& pr, crew* cr);

// The workers that the machine has room for now, 0 to most: most where the free share of
// the processors is not known; ours: the threads of the call that are running.
size_t roomfor(const restoresettings& set, size_t most, int ours);

// The time now (ns, monotonic).
uint64_t nanosnow();

// The chain asks for the room again, at most every set.lookevery, and the worker jobs follow.
void lookagain(shared& sh);

// The walk of a first block decoded ahead, if there is one (at: its end in the segment),
// and the progress after it: ok, or its failure.
failure walkfirst(expander& x, const restoresettings& set, crew* cr, runstate* rs, const progress& pr, uint64_t at);

// chunks.cpp

// A run's buffer (null is fine) kept for a later run, or freed where enough are kept;
// under the lock.
void sparelocked(shared& sh, uint8_t* bytes, uint64_t room);

// The same, taking the lock.
void spare(shared& sh, uint8_t* bytes, uint64_t room);

// The segment's worker jobs stop and are waited for; the runs' bytes and the kept
// buffers go.
void stopworkers(shared& sh);

// A worker job: chunks until none in the window is free.
void worker(void* user);

// Worker jobs for the chunks free in the window, up to the most at once.
void submitworkers(shared& sh);

// chain.cpp

// The chain has left chunk c: its bytes go, and a worker still on it stops.
void pass(shared& sh, size_t c);

// The chain has left the chunks before c: their bytes go, and the window moves on.
void passto(shared& sh, size_t* c, uint64_t at);

// The chain's own step: the block at bit at, restored by x in order. *reach: bytes of the
// segment that the in-order reader has taken in so far; the reader of one block starts
// afresh at its first byte, and the in-order reader may have taken in bytes past the
// block before (a refill near its end), which count among those taken in where this one
// fails.
chainat step(expander& x, const restoresettings& set, const segment& s, uint64_t at, uint64_t* reach);

// step in its parts. The state where the block at bit at failed, with reach the bytes
// the in-order reader had taken in before it.
chainat failedat(const expander& x, const segment& s, uint64_t at, uint64_t reach, failure f);

// The block at bit at decoded into x (going, at at), or the state where it stopped.
chainat decodeat(expander& x, const restoresettings& set, const segment& s, uint64_t at, uint64_t reach,
                 decodedblock* d);

// The state after the block at bit at, decoded and walked (the walk does not move the
// reader): going, more or ended, from the block's end.
chainat afterblock(expander& x, const segment& s, uint64_t at, uint64_t* reach);

// The progress after the chain's block that ends at bit at.
void report(const progress& pr, const expander& x, uint64_t at);

// The run of chunk k that starts at bit at, once closed; null when none will (the chain
// restores the block there itself).
run* runat(shared& sh, chunk& k, uint64_t at);

// The chain from bit at of the segment, taking the chunks' runs where it meets their
// first blocks.
chainat follow(shared& sh, expander& x, uint64_t at, const progress& pr, uint64_t* reach);

// crew.cpp

// The crew's pool, created on first use, with threads threads at least; false without
// memory for it.
bool readycrew(crew* cr, int threads);

}  // namespace lorv::threaded
