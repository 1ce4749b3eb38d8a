// The pool's queue is a ring of fixed size; a waiter claims a job of its group from
// anywhere in it and leaves a null function behind, which the workers skip.
#include "pool.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace vuskpool {

namespace {

// Drops the taken slots at the head, so that the ring's room comes back.
void trimhead(pool* p) {
    while (p->head < p->tail && p->queue[p->head % maxqueued].fn == nullptr) ++p->head;
}

// The oldest job not taken, for a worker. Under lock.
bool take(pool* p, job* j) {
    trimhead(p);
    if (p->head == p->tail) return false;
    *j = p->queue[p->head % maxqueued];
    ++p->head;
    --p->live;
    return true;
}

// The oldest job not taken whose group wanted(group) accepts, for a thread that runs it
// itself. Under lock.
template <class accept>
bool claimwhere(pool* p, accept wanted, job* j) {
    for (uint64_t i = p->head; i < p->tail; ++i) {
        job& q = p->queue[i % maxqueued];
        if (q.fn == nullptr || !wanted(q.g)) continue;
        *j = q;
        q.fn = nullptr;
        --p->live;
        trimhead(p);
        return true;
    }
    return false;
}

// The oldest job of g not taken, for g's waiter. Under lock.
bool claim(pool* p, const group* g, job* j) {
    return claimwhere(p, [g](const group* q) { return q == g; }, j);
}

// Runs j with the lock released; lk is held again on return.
void run(pool* p, std::unique_lock<std::mutex>& lk, const job& j) {
    lk.unlock();
    j.fn(j.user);
    lk.lock();
    // The waiter may free g as soon as pending is 0 and the lock is let go.
    if (--j.g->pending == 0 && p->waiting > 0) p->finished.notify_all();
}

void work(pool* p) {
    std::unique_lock<std::mutex> lk(p->lock);
    for (;;) {
        job j;
        if (take(p, &j)) {
            run(p, lk, j);
            continue;
        }
        if (p->stop) return;
        ++p->idle;
        p->queued.wait(lk);
        --p->idle;
    }
}

// Starts one more worker, under lock; false when the system has no thread for it. The
// worker inherits the mask set around its start.
bool startone(pool* p) {
    if (p->started >= p->limit) return false;
    sigset_t all, old;
    sigfillset(&all);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
        p->threads[p->started] = std::thread(work, p);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started) ++p->started;
    return started;
}

}  // namespace

pool::~pool() {
    int n;
    {
        const std::lock_guard<std::mutex> g(lock);
        stop = true;
        n = started;
    }
    queued.notify_all();
    for (int i = 0; i < n; ++i) threads[i].join();
}

void setthreads(pool* p, int n) {
    if (n > maxthreads) n = maxthreads;
    const std::lock_guard<std::mutex> g(p->lock);
    if (n > p->wanted) {
        p->wanted = n;
        p->refused = false;
    }
}

failure submit(pool* p, group* g, jobfn fn, void* user) {
    std::unique_lock<std::mutex> lk(p->lock);
    trimhead(p);
    if (p->tail - p->head == uint64_t(maxqueued)) {
        lk.unlock();
        fn(user);
        return ok;
    }
    p->queue[p->tail % maxqueued] = job{fn, user, g};
    ++p->tail;
    ++p->live;
    ++g->pending;
    failure f = ok;
    if (p->live > p->idle && p->started < p->wanted && !p->refused && !startone(p)) {
        p->refused = true;
        f = nothread;
    }
    if (p->idle > 0) p->queued.notify_one();
    if (p->waiting > 0) p->finished.notify_all();
    return f;
}

void wait(pool* p, group* g) {
    std::unique_lock<std::mutex> lk(p->lock);
    while (g->pending > 0) {
        job j;
        if (claim(p, g, &j)) {
            run(p, lk, j);
            continue;
        }
        ++p->waiting;
        p->finished.wait(lk);
        --p->waiting;
    }
}

bool helpone(pool* p, const group* skip) {
    std::unique_lock<std::mutex> lk(p->lock);
    job j;
    if (!claimwhere(p, [skip](const group* q) { return q != skip; }, &j)) return false;
    run(p, lk, j);
    return true;
}

int threadcount(pool* p) {
    const std::lock_guard<std::mutex> g(p->lock);
    return p->started;
}

int idlecount(pool* p) {
    const std::lock_guard<std::mutex> g(p->lock);
    return p->idle;
}

}  // namespace vuskpool
