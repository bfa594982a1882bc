// The task runtime: one pool for command tasks and one for blocking work.
// Both grow on demand, because a job may sit for minutes on a password
// prompt and must never keep another job from starting; idle threads
// leave after a while.
#pragma once

#include <functional>
#include <future>
#include <optional>

// Creates the runtime on first use; calling it again does nothing.
void runtime_ensure();

void spawn_task(std::function<void()> job);
void spawn_blocking(std::function<void()> job);

// Runs fn on the blocking pool and waits for it. Empty when the job ended
// without a value (it threw).
template <class T>
std::optional<T> run_blocking(std::function<T()> fn) {
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    auto result = done->get_future();
    spawn_blocking([fn = std::move(fn), done] {
        try {
            done->set_value(fn());
        } catch (...) {
            done->set_value(std::nullopt);
        }
    });
    return result.get();
}

// Threads alive in each pool, for tests.
struct RuntimeCounts {
    int task_threads;
    int blocking_threads;
};
RuntimeCounts runtime_counts();
