// The task runtime: one pool for command tasks and one for blocking work.
// Both grow on demand, because a job may sit for minutes on a password
// prompt and must never keep another job from starting; idle threads
// leave after a while.
#pragma once

#include "core/result.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>

// Creates the runtime on first use; calling it again does nothing.
void runtime_ensure();

// Queues a job. An error text when no thread exists to run it and none can
// be started: the job has then been dropped and will never run.
Result<bool> spawn_task(std::function<void()> job);
Result<bool> spawn_blocking(std::function<void()> job);

// Runs fn on the blocking pool and waits for it. Empty when the job ended
// without a value (it threw) or could not be started.
template <class T>
std::optional<T> run_blocking(std::function<T()> fn) {
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    auto result = done->get_future();
    auto queued = spawn_blocking([fn = std::move(fn), done] {
        try {
            done->set_value(fn());
        } catch (...) {
            done->set_value(std::nullopt);
        }
    });
    if (!queued) return std::nullopt;
    return result.get();
}

// Runs fn on the blocking pool and waits for it; the error text says why
// the job ended without a value (what it threw, or why it could not start).
template <class T>
Result<T> run_blocking_result(std::function<T()> fn) {
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto result = done->get_future();
    auto queued = spawn_blocking([fn = std::move(fn), done] {
        try {
            done->set_value(fn());
        } catch (const std::exception& e) {
            done->set_value(Result<T>::fail(e.what()));
        } catch (...) {
            done->set_value(Result<T>::fail("unknown failure"));
        }
    });
    if (!queued) return Result<T>::fail(queued.error());
    return result.get();
}

// Threads alive in each pool, for tests.
struct RuntimeCounts {
    int task_threads;
    int blocking_threads;
};
RuntimeCounts runtime_counts();
