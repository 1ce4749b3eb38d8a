// The worker threads of a compressor's or a restorer's context, kept for the context's
// life: jobs (a function and its argument) are queued in groups, and the thread that
// waits for a group runs that group's jobs not yet started itself. So a group always
// finishes, even with every worker busy elsewhere or no worker at all, and a job may
// itself submit a group and wait for it.
//
// Threads start on demand, one when a job is queued and no worker is idle, up to the
// count asked for; a later setthreads may raise the count, never lower it. A thread that
// cannot be started is reported by submit as nothread; the jobs then run on the threads
// there are, down to none, when the waiters run every job.
//
// Workers block every asynchronous signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH and
// the rest; not those a fault raises in the thread itself), so that the programs'
// handlers run on the main thread.
//
// Who touches what. The owner alone calls setthreads, sets limit before the first
// submit, and destroys the pool once every group it had is waited for; any thread, a
// job included, may submit and wait. Every other field is read and written under lock:
// the queue is pushed by submitters and taken by workers and waiters, a group's pending
// count is raised by its submitter and lowered by the thread that ran the job. A job's
// user data belongs to its submitter until submit, to the job while it runs, and to the
// group's waiter again when wait returns.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vuskpool {

constexpr int maxthreads = 1024;
// Jobs queued at once; a submit to a full queue runs its job on the submitting thread.
constexpr int maxqueued = 4096;

enum failure : uint8_t { ok = 0, nothread };

typedef void (*jobfn)(void* user);

// Jobs waited for together; the submitter's, alive until wait returns.
struct group {
    int pending = 0;  // submitted and not yet finished
};

struct job {
    jobfn fn;  // null: claimed back by a waiter (the workers skip it)
    void* user;
    group* g;
};

struct pool {
    int limit = maxthreads;  // the most threads ever started (a test's stand-in for a system short of threads)

    std::mutex lock;
    std::condition_variable queued;    // a job queued, or stop
    std::condition_variable finished;  // a group done, or a job queued while a waiter sleeps
    job queue[maxqueued];
    uint64_t head = 0, tail = 0;  // the slots in use, taken ones among them
    int live = 0;                 // jobs queued and not taken
    int wanted = 0;               // threads asked for
    int started = 0;              // threads[0, started) run
    bool refused = false;         // a start failed: none tried again until more are asked for
    int idle = 0;                 // workers waiting for a job
    int waiting = 0;              // waiters asleep
    bool stop = false;
    std::thread threads[maxthreads];

    ~pool();  // stops and joins the workers
};

// Asks for at least n threads (0 to maxthreads); none is started until a job needs it.
void setthreads(pool* p, int n);

// Queues fn(user) in g; nothread when a thread it needed could not be started (the job is
// queued all the same).
failure submit(pool* p, group* g, jobfn fn, void* user);

// Returns when every job of g has finished, running those not yet started on this thread.
void wait(pool* p, group* g);

// Runs on this thread the oldest job not yet started that is not of group skip: false
// when there is none. For a thread that would otherwise wait: it helps the others.
bool helpone(pool* p, const group* skip);

// Threads started so far.
int threadcount(pool* p);

// Workers waiting for a job now.
int idlecount(pool* p);

}  // namespace vuskpool
