#include "shell/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Pool {
    explicit Pool(int max) : max_threads(max) {}
    const int max_threads;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    int threads = 0;
    int idle = 0;
};

void worker(Pool* pool) {
    std::unique_lock lock(pool->mu);
    for (;;) {
        ++pool->idle;
        const bool got = pool->cv.wait_for(lock, 10s, [&] { return !pool->jobs.empty(); });
        --pool->idle;
        if (!got) {
            --pool->threads;
            return;
        }
        auto job = std::move(pool->jobs.front());
        pool->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A failed job must not take the worker, or the process, with it.
        }
        lock.lock();
    }
}

Result<bool> submit(Pool& pool, std::function<void()> job) {
    std::lock_guard lock(pool.mu);
    pool.jobs.push_back(std::move(job));
    // A new thread unless an idle one can take this job; past the cap the
    // job waits for the next free thread.
    if (pool.idle < static_cast<int>(pool.jobs.size()) && pool.threads < pool.max_threads) {
        try {
            std::thread(worker, &pool).detach();
            ++pool.threads;  // the worker needs the lock we hold before it counts anything
        } catch (const std::system_error& e) {
            // A busy thread will take the job later; with none at all it
            // would wait for ever.
            if (pool.threads == 0) {
                pool.jobs.pop_back();
                return Result<bool>::fail(std::string("cannot start a thread: ") + e.what());
            }
        }
    }
    pool.cv.notify_one();
    return true;
}

Pool* task_pool = nullptr;
Pool* blocking_pool = nullptr;
std::once_flag created;

}  // namespace

void runtime_ensure() {
    // Never destroyed: detached workers may still hold them at exit.
    std::call_once(created, [] {
        task_pool = new Pool(64);
        blocking_pool = new Pool(512);
    });
}

Result<bool> spawn_task(std::function<void()> job) {
    runtime_ensure();
    return submit(*task_pool, std::move(job));
}

Result<bool> spawn_blocking(std::function<void()> job) {
    runtime_ensure();
    return submit(*blocking_pool, std::move(job));
}

RuntimeCounts runtime_counts() {
    runtime_ensure();
    std::scoped_lock lock(task_pool->mu, blocking_pool->mu);
    return {task_pool->threads, blocking_pool->threads};
}
