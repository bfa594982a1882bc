#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

namespace {

TEST(Runtime, BlockingJobAnswersOrIsEmptyWhenItFails) {
    EXPECT_EQ(run_blocking<int>([] { return 42; }), 42);
    EXPECT_EQ(run_blocking<int>([]() -> int { throw std::runtime_error("boom"); }), std::nullopt);
}

// Jobs that wait on each other (a prompt held open while others queue)
// must all get a thread: a fixed-size pool would stall here for good.
TEST(Runtime, PoolsGrowSoWaitingJobsNeverStarveOthers) {
    constexpr int kJobs = 40;
    for (auto spawn : {spawn_blocking, spawn_task}) {
        std::latch all_started(kJobs);
        std::latch done(kJobs);
        for (int i = 0; i < kJobs; ++i)
            spawn([&] {
                all_started.arrive_and_wait();
                done.count_down();
            });
        done.wait();
    }
    EXPECT_GE(runtime_counts().blocking_threads, 1);
}

TEST(Runtime, AThrowingJobDoesNotKillItsWorker) {
    std::atomic<int> ran{0};
    std::latch done(2);
    spawn_task([&] {
        done.count_down();
        throw std::runtime_error("task failed");
    });
    spawn_task([&] {
        ++ran;
        done.count_down();
    });
    done.wait();
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
