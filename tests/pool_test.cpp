// The worker pool: every job run once, a waiter that finishes its own group whatever the
// workers do, no threads at all, the workers' signal mask, reuse and growth, and the end
// of a pool with idle workers. A pool that would deadlock fails its test at a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pool.h"

namespace {

using vuskpool::pool;
using vuskpool::group;

constexpr auto deadline = std::chrono::seconds(30);

// Jobs held until the test opens the gate; arrivals counted, so that the test knows
// which jobs hold a worker. A job never waits past the deadline.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;

    void pass() {
        std::unique_lock<std::mutex> lk(m);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lk, deadline, [this] { return open; });
    }
    bool await(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, deadline, [this, n] { return arrived >= n; });
    }
    void release() {
        const std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

// Runs f on another thread; false when it has not returned by the deadline. Then
// unblock() (which may be empty) is called; if f still does not return, the process
// ends failed rather than hang the suite.
bool within(const std::function<void()>& f, const std::function<void()>& unblock = {}) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        f();
        const std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    bool intime;
    {
        std::unique_lock<std::mutex> lk(m);
        intime = cv.wait_for(lk, deadline, [&] { return done; });
    }
    if (!intime) {
        if (unblock) unblock();
        std::unique_lock<std::mutex> lk(m);
        if (!cv.wait_for(lk, deadline, [&] { return done; })) {
            std::fprintf(stderr, "pool test: a wait that never returns\n");
            std::_Exit(1);
        }
    }
    t.join();
    return intime;
}

// Waits for g on another thread, whose thread id goes to *waiter.
bool waitwithin(pool* p, group* g, pid_t* waiter, const std::function<void()>& unblock = {}) {
    return within(
        [=] {
            *waiter = gettid();
            vuskpool::wait(p, g);
        },
        unblock);
}

// One job's record: how often it ran, on which thread, and what it computed.
struct task {
    std::atomic<int> runs{0};
    std::atomic<pid_t> tid{0};
    uint64_t size = 0, sum = 0;
    gate* hold = nullptr;
};

void runtask(void* user) {
    task* t = static_cast<task*>(user);
    t->tid = gettid();
    if (t->hold != nullptr) t->hold->pass();
    uint64_t s = 0;
    for (uint64_t i = 0; i < t->size; ++i) s += (i * i) ^ (i >> 3);
    t->sum = s;
    ++t->runs;
}

uint64_t expectedsum(uint64_t size) {
    uint64_t s = 0;
    for (uint64_t i = 0; i < size; ++i) s += (i * i) ^ (i >> 3);
    return s;
}

// Every pool of these tests ends within the deadline (its end joins the workers).
struct endwithin {
    void operator()(pool* p) const {
        if (!within([p] { delete p; })) ADD_FAILURE() << "the end of the pool did not join its workers";
    }
};
using ownedpool = std::unique_ptr<pool, endwithin>;

ownedpool newpool(int threads, int limit = vuskpool::maxthreads) {
    ownedpool p(new pool);
    p->limit = limit;
    vuskpool::setthreads(p.get(), threads);
    return p;
}

// Many small jobs and a few large ones, in three groups submitted interleaved and waited
// for in turn: each job runs once, and its group's wait returns only after it.
struct shape {
    const char* name;
    int jobs;  // per group; past the queue's room for the small ones
    uint64_t size;
};
constexpr shape shapes[] = {{"small", 5000, 4}, {"large", 3, 4000000}};
constexpr int threadcounts[] = {1, 2, 7, 64};

TEST(Pool, EveryJobOnceInItsGroup) {
    for (const shape& sh : shapes) {
        const uint64_t want = expectedsum(sh.size);
        for (const int threads : threadcounts) {
            SCOPED_TRACE(testing::Message() << sh.name << " jobs, " << threads << " threads");
            auto p = newpool(threads);
            std::vector<task> tasks(size_t(sh.jobs) * 3);
            group groups[3];
            for (int i = 0; i < sh.jobs * 3; ++i) {
                tasks[i].size = sh.size;
                EXPECT_EQ(vuskpool::submit(p.get(), &groups[i % 3], runtask, &tasks[i]), vuskpool::ok);
            }
            for (int k = 0; k < 3; ++k) {
                pid_t waiter;
                ASSERT_TRUE(waitwithin(p.get(), &groups[k], &waiter));
                int wrong = 0;
                for (int i = k; i < sh.jobs * 3; i += 3)
                    wrong += tasks[i].runs != 1 || tasks[i].sum != want;
                EXPECT_EQ(wrong, 0) << "jobs of group " << k << " not run exactly once at its wait";
            }
            EXPECT_GE(vuskpool::threadcount(p.get()), 1);
            EXPECT_LE(vuskpool::threadcount(p.get()), threads);
        }
    }
}

// The one worker held by a job of another group: the waiter runs its group's jobs.
TEST(Pool, WaiterRunsItsGroupBehindABusyWorker) {
    auto p = newpool(1);
    gate hold;
    task blocker;
    blocker.hold = &hold;
    group held, mine;
    ASSERT_EQ(vuskpool::submit(p.get(), &held, runtask, &blocker), vuskpool::ok);
    ASSERT_TRUE(hold.await(1)) << "the worker never took the first job";
    std::vector<task> tasks(50);
    for (task& t : tasks) vuskpool::submit(p.get(), &mine, runtask, &t);
    pid_t waiter = 0;
    EXPECT_TRUE(waitwithin(p.get(), &mine, &waiter, [&] { hold.release(); }))
        << "the waiter did not run its own group's jobs";
    for (const task& t : tasks) {
        EXPECT_EQ(t.runs, 1);
        EXPECT_EQ(t.tid, waiter);
    }
    hold.release();
    vuskpool::wait(p.get(), &held);
    EXPECT_EQ(blocker.runs, 1);
}

// A thread that helps instead of waiting: it runs the queued jobs of other groups, oldest
// first, never those of the group it skips, and says when there is none.
TEST(Pool, HelperRunsOtherGroupsOnly) {
    auto p = newpool(1);
    gate hold;
    task blocker;
    blocker.hold = &hold;
    group held, skipped, others;
    ASSERT_EQ(vuskpool::submit(p.get(), &held, runtask, &blocker), vuskpool::ok);
    ASSERT_TRUE(hold.await(1)) << "the worker never took the first job";
    std::vector<task> mine(3), theirs(4);
    for (int i = 0; i < 4; ++i) {
        if (i < 3) vuskpool::submit(p.get(), &skipped, runtask, &mine[size_t(i)]);
        vuskpool::submit(p.get(), &others, runtask, &theirs[size_t(i)]);
    }
    int helped = 0;
    while (vuskpool::helpone(p.get(), &skipped)) ++helped;
    EXPECT_EQ(helped, 4);
    for (const task& t : theirs) {
        EXPECT_EQ(t.runs, 1);
        EXPECT_EQ(t.tid, gettid());
    }
    for (const task& t : mine) EXPECT_EQ(t.runs, 0) << "a job of the skipped group was run";
    pid_t waiter = 0;
    EXPECT_TRUE(waitwithin(p.get(), &others, &waiter)) << "the helped group's wait did not return";
    hold.release();
    EXPECT_TRUE(waitwithin(p.get(), &skipped, &waiter));
    for (const task& t : mine) EXPECT_EQ(t.runs, 1);
    vuskpool::wait(p.get(), &held);
}

// Jobs that submit a group of their own and wait for it, with every worker running one
// of them: each runs its inner jobs itself.
struct outer {
    pool* p;
    gate* both;
    task inner[20];
};

void runouter(void* user) {
    outer* o = static_cast<outer*>(user);
    o->both->pass();
    group g;
    for (task& t : o->inner) vuskpool::submit(o->p, &g, runtask, &t);
    vuskpool::wait(o->p, &g);
}

TEST(Pool, JobsWaitForTheirOwnGroups) {
    auto p = newpool(2);
    gate both;
    outer jobs[2];
    group g;
    for (outer& o : jobs) {
        o.p = p.get();
        o.both = &both;
        vuskpool::submit(p.get(), &g, runouter, &o);
    }
    ASSERT_TRUE(both.await(2)) << "two workers did not each take an outer job";
    both.release();
    pid_t waiter;
    EXPECT_TRUE(waitwithin(p.get(), &g, &waiter)) << "a job waiting for its own group never finished";
    for (const outer& o : jobs)
        for (const task& t : o.inner) EXPECT_EQ(t.runs, 1);
}

// Fewer threads than asked for, down to none: the waiter runs what no worker took, and
// a thread refused is reported.
struct fewer {
    int threads, limit;
};
constexpr fewer fewers[] = {{0, vuskpool::maxthreads}, {4, 0}, {4, 2}, {3, 3}};

TEST(Pool, TheWaiterRunsWhatNoThreadCanTake) {
    for (const fewer& row : fewers) {
        SCOPED_TRACE(testing::Message() << row.threads << " threads asked, " << row.limit << " startable");
        const int busy = std::min(row.threads, row.limit);
        auto p = newpool(row.threads, row.limit);
        gate hold;
        std::vector<task> tasks(100);
        group g;
        bool refused = false;
        for (task& t : tasks) {
            t.hold = &hold;
            refused |= vuskpool::submit(p.get(), &g, runtask, &t) == vuskpool::nothread;
        }
        ASSERT_TRUE(hold.await(busy)) << "fewer workers took a job than could be started";
        EXPECT_EQ(vuskpool::threadcount(p.get()), busy);
        EXPECT_EQ(refused, row.limit < row.threads);
        hold.release();
        pid_t waiter;
        ASSERT_TRUE(waitwithin(p.get(), &g, &waiter, [&] { hold.release(); }));
        int onwaiter = 0;
        for (const task& t : tasks) {
            EXPECT_EQ(t.runs, 1);
            onwaiter += t.tid == waiter;
        }
        if (busy == 0) {
            EXPECT_EQ(onwaiter, 100) << "with no thread, the waiter runs every job";
        }
        EXPECT_EQ(vuskpool::threadcount(p.get()), busy);
    }
}

// A job on a worker finds the programs' signals blocked, though the submitter has them
// open, and the submitter's own mask is as it was.
constexpr int heldsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH};

struct maskseen {
    task t;
    sigset_t mask;
};

void readmask(void* user) {
    maskseen* m = static_cast<maskseen*>(user);
    pthread_sigmask(SIG_BLOCK, nullptr, &m->mask);
    runtask(&m->t);
}

TEST(Pool, WorkersBlockTheProgramsSignals) {
    sigset_t open, before, after;
    sigemptyset(&open);
    for (const int sig : heldsignals) sigaddset(&open, sig);
    pthread_sigmask(SIG_UNBLOCK, &open, &before);
    {
        auto p = newpool(2);
        gate hold;
        maskseen seen;
        seen.t.hold = &hold;
        group g;
        ASSERT_EQ(vuskpool::submit(p.get(), &g, readmask, &seen), vuskpool::ok);
        pthread_sigmask(SIG_BLOCK, nullptr, &after);
        ASSERT_TRUE(hold.await(1)) << "no worker took the job";
        hold.release();
        vuskpool::wait(p.get(), &g);
        ASSERT_NE(seen.t.tid, gettid());
        for (const int sig : heldsignals) {
            EXPECT_EQ(sigismember(&seen.mask, sig), 1) << "signal " << sig << " open in a worker";
            EXPECT_EQ(sigismember(&after, sig), 0) << "signal " << sig << " left blocked in the submitter";
        }
        EXPECT_EQ(sigismember(&seen.mask, SIGSEGV), 0) << "a fault's signal blocked in a worker";
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Many groups on the same workers, then more asked for: the pool grows to the new count,
// every job of the growth at once on its own worker, and no thread is started twice.
void recordtid(void* user) {
    auto* seen = static_cast<std::pair<std::mutex, std::set<pid_t>>*>(user);
    const std::lock_guard<std::mutex> g(seen->first);
    seen->second.insert(gettid());
}

TEST(Pool, ReusedAcrossGroupsAndGrown) {
    auto p = newpool(4);
    std::pair<std::mutex, std::set<pid_t>> seen;
    for (int round = 0; round < 300; ++round) {
        group g;
        for (int i = 0; i < 16; ++i) vuskpool::submit(p.get(), &g, recordtid, &seen);
        vuskpool::wait(p.get(), &g);
    }
    seen.second.erase(gettid());
    EXPECT_LE(seen.second.size(), 4u) << "threads started again for later groups";
    EXPECT_LE(vuskpool::threadcount(p.get()), 4);

    vuskpool::setthreads(p.get(), 2);  // never fewer
    vuskpool::setthreads(p.get(), 6);
    gate hold;
    task tasks[6];
    group g;
    for (task& t : tasks) {
        t.hold = &hold;
        vuskpool::submit(p.get(), &g, runtask, &t);
    }
    const bool allheld = hold.await(6);
    hold.release();
    vuskpool::wait(p.get(), &g);
    EXPECT_TRUE(allheld) << "the pool did not grow to 6 workers";
    for (const task& t : tasks) seen.second.insert(t.tid);
    EXPECT_EQ(vuskpool::threadcount(p.get()), 6);
    EXPECT_LE(seen.second.size(), 6u) << "threads started again when the pool grew";
}

// A pool with its workers asleep ends, never used or after many jobs.
constexpr int idlecounts[] = {0, 1, 64};

TEST(Pool, EndsWithIdleWorkers) {
    for (const int threads : idlecounts) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        auto p = newpool(threads);
        std::vector<task> tasks(size_t(threads) * 20);
        gate hold;
        group g;
        for (size_t i = 0; i < tasks.size(); ++i) {
            if (int(i) < threads) tasks[i].hold = &hold;
            vuskpool::submit(p.get(), &g, runtask, &tasks[i]);
        }
        ASSERT_TRUE(hold.await(threads));  // as many workers started as asked for
        hold.release();
        vuskpool::wait(p.get(), &g);
        ASSERT_EQ(vuskpool::threadcount(p.get()), threads);
        const bool allidle = within([&] {
            for (;;) {
                {
                    const std::lock_guard<std::mutex> lk(p->lock);
                    if (p->idle == threads) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(allidle);
        p.reset();
        for (const task& t : tasks) EXPECT_EQ(t.runs, 1);
    }
}

}  // namespace
