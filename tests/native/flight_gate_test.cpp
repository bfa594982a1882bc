/*
 * Checks the bookkeeping that keeps session operations from running into each other: a gate that
 * runs one operation at a time, the rule for when a take-over may arm its watcher, and a numbered
 * lease on path work. This state is global to the process and dated by a replaceable clock, so the
 * fixture installs a hand-moved clock and resets everything around each test. Ages such as 3, 5 or
 * 45 seconds are made by moving that clock. Real waiting is used only to show that a thread
 * blocks, and there another thread must end the running operation before the result is collected.
 */
#include "session/flight_gate.h"
#include "session/path_lease.h"
#include "session/connect_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A clock that only moves when the test says so.
std::atomic<MonoInstant::rep> fake_ticks{0};
MonoInstant fake_now() { return MonoInstant(MonoInstant::duration(fake_ticks.load())); }
// Sets the time outright instead of adding to it. The 1000 h offset keeps test time 0 away from
// the clock's own zero; only differences between two settings matter to the tests.
void set_clock(std::chrono::milliseconds t) {
    fake_ticks.store(std::chrono::duration_cast<MonoInstant::duration>(t + 1000h).count());
}

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override {
        // The ticks are set before the clock is installed, so nobody reads the time the previous
        // test left behind.
        set_clock(0ms);
        set_mono_clock_for_tests(fake_now);
        flight_gate_reset_for_tests();
        path_lease_reset_for_tests();
        connect_guard_reset_for_tests();
    }
    void TearDown() override {
        set_mono_clock_for_tests(nullptr);
        flight_gate_reset_for_tests();
        path_lease_reset_for_tests();
        connect_guard_reset_for_tests();
    }
};

using FlightGateTest = FakeClock;

// Runs one operation of `kind` that ends at time `at`.
void finish(FlightKind kind, std::chrono::milliseconds at) {
    // A failed assertion returns from this helper only; the calling test goes on.
    auto guard = FlightGuard::enter(kind);
    ASSERT_TRUE(guard);
    // The clock moves while the guard is still held, so the operation ends at `at` and not at the
    // time it was entered.
    set_clock(at);
}

TEST_F(FlightGateTest, AdmissionByTheLastOperationAndItsAge) {
    using K = FlightKind;
    // `age` is the time between the end of `last` and the attempt to enter `next`; an empty `last`
    // means that nothing has run yet.
    struct Case {
        std::optional<K> last;
        std::chrono::milliseconds age;
        K next;
        bool admitted;
    };
    // A disconnect is refused for 3 s after a disconnect, a recovery close for 3 s after either
    // kind of teardown, and path work neither waits nor makes others wait. The limit itself
    // admits: 2999 ms is refused, 3000 ms is not.
    const Case cases[] = {
        {std::nullopt, 0ms, K::Disconnect, true},
        {std::nullopt, 0ms, K::RecoveryClose, true},
        {K::Disconnect, 1000ms, K::PathWork, true},
        {K::PathWork, 0ms, K::PathWork, true},
        {K::Disconnect, 2900ms, K::Disconnect, false},
        {K::Disconnect, 3000ms, K::Disconnect, true},
        {K::RecoveryClose, 1000ms, K::RecoveryClose, false},
        {K::Disconnect, 1000ms, K::RecoveryClose, false},
        {K::PathWork, 1000ms, K::RecoveryClose, true},
        {K::PathWork, 0ms, K::Disconnect, true},
        {K::RecoveryClose, 1000ms, K::Disconnect, true},
        {K::RecoveryClose, 2999ms, K::RecoveryClose, false},
        {K::RecoveryClose, 3000ms, K::RecoveryClose, true},
    };
    for (const auto& tc : cases) {
        flight_gate_reset_for_tests();
        set_clock(0ms);
        if (tc.last) finish(*tc.last, 10ms);
        // The last operation ended at 10 ms, so an age of 2999 ms means entering at 3009 ms.
        set_clock(10ms + tc.age);
        auto guard = FlightGuard::enter(tc.next);
        EXPECT_EQ(guard.has_value(), tc.admitted)
            << "last " << (tc.last ? int(*tc.last) : -1) << " age " << tc.age.count() << "ms next " << int(tc.next);
        // Declared after the guard, this lock is released before the guard ends and writes to the
        // same state.
        std::lock_guard lock(FLIGHT.lock);
        EXPECT_EQ(FLIGHT.value.running.has_value(), tc.admitted) << "a refusal leaves nothing running";
    }
}

// A disconnect refused right after another one may still have to tear
// down: it waits for whatever runs, then is admitted all the same.
TEST_F(FlightGateTest, AnUnrefusedEntryWaitsThenAdmitsRightAfterADisconnect) {
    finish(FlightKind::Disconnect, 1000ms);
    // The clock still stands at the end of the first disconnect, so the age is 0 and an ordinary
    // entry is refused.
    EXPECT_FALSE(FlightGuard::enter(FlightKind::Disconnect));
    auto path_work = FlightGuard::enter(FlightKind::PathWork);
    ASSERT_TRUE(path_work);
    auto waiter = std::async(std::launch::async, [] {
        // Gives back a guard rather than an optional one, since this entry has no refusal to
        // report.
        const FlightGuard admitted = FlightGuard::enter_unrefused(FlightKind::Disconnect);
        std::lock_guard lock(FLIGHT.lock);
        return FLIGHT.value.running == FlightKind::Disconnect;
    });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "it waits while path work runs";
    // The fake clock stands still, so only the end of the path work can let the waiter in.
    path_work.reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    // The thread's locals are destroyed before its future becomes ready, so the admitted guard has
    // ended by now.
    std::lock_guard lock(FLIGHT.lock);
    EXPECT_FALSE(FLIGHT.value.running) << "its guard ended";
}

TEST_F(FlightGateTest, AWaiterIsAdmittedWhenTheRunningOperationEnds) {
    auto path_work = FlightGuard::enter(FlightKind::PathWork);
    ASSERT_TRUE(path_work);
    // Signals that the thread is running, so the 200 ms below are not spent on starting it.
    std::promise<void> entering;
    auto waiter = std::async(std::launch::async, [&] {
        entering.set_value();
        // The guard is a temporary: it ends with this statement, which is what records the
        // disconnect as the last finished operation.
        return FlightGuard::enter(FlightKind::Disconnect).has_value();
    });
    entering.get_future().wait();
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "the disconnect waits while path work runs";
    path_work.reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get()) << "then is admitted: the last kind is path work";
    std::lock_guard lock(FLIGHT.lock);
    ASSERT_TRUE(FLIGHT.value.last_finished);
    EXPECT_EQ(FLIGHT.value.last_finished->first, FlightKind::Disconnect) << "its guard ended with the thread's scope";
}

TEST_F(FlightGateTest, OnlyOneOfManyThreadsRunsAtATime) {
    // `inside` counts the threads holding a guard at this moment, `most` keeps the highest count
    // ever seen.
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                auto guard = FlightGuard::enter(FlightKind::PathWork);
                const int now = ++inside;
                int seen = most.load();
                // Raises the maximum without a lock. A failed exchange reloads `seen`, and the
                // loop stops once another thread has stored a value at least as high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                // Must come before the guard ends at the close of the loop body, or the next
                // thread could be counted together with this one.
                --inside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST_F(FlightGateTest, ConnectHoldsTheTunnelWhileRunningAndFiveSecondsAfter) {
    EXPECT_FALSE(connect_holds_tunnel()) << "no connect ever ran";
    {
        ConnectFlight flight;
        EXPECT_TRUE(connect_holds_tunnel());
        set_clock(60s);
        EXPECT_TRUE(connect_holds_tunnel()) << "however long the prompt stays open";
    }
    EXPECT_FALSE(CONNECT_IN_FLIGHT.load());
    // The flight ended at 60 s, so this is 4999 ms later, and 65 s is the first instant at which
    // the tunnel is free.
    set_clock(64999ms);
    EXPECT_TRUE(connect_holds_tunnel());
    set_clock(65s);
    EXPECT_FALSE(connect_holds_tunnel()) << "false at the guard instant itself";

    // Two at once: the first to end clears the flag for both.
    ConnectFlight a;
    ConnectFlight b;
    // `b` is still alive here, and `a` ends a second time by hand and once more in its destructor;
    // the flag has to stay cleared through it.
    a.end();
    a.end();
    EXPECT_FALSE(CONNECT_IN_FLIGHT.load());
}

// A take-over arms the watcher only while nobody ends or replaces the
// session: a disconnect under way, one begun since the take-over started
// looking, an admitted disconnect, a connect. The disconnect's withdrawal
// and the arming never interleave.
TEST_F(FlightGateTest, ATakeOverArmsOnlyWhileNoDisconnectOrConnectHoldsTheSession) {
    struct Case {
        const char* name;
        std::function<bool(uint64_t since)> arm;  // the take-over, with what it holds meanwhile
        bool armed;
    };
    const auto arm_now = [](uint64_t since) {
        return arm_unless_session_held(since, [] {});
    };
    const std::vector<Case> cases = {
        {"nothing holds the session", arm_now, true},
        {"a disconnect under way",
         [&](uint64_t since) {
             // Lives until the lambda returns, so the arming is tried while the disconnect is
             // still marked.
             DisconnectUnderWay under_way([] {});
             return arm_now(since);
         },
         false},
        {"a disconnect began and ended while the tunnel was looked at",
         [&](uint64_t since) {
             { DisconnectUnderWay under_way([] {}); }
             // This mark has already ended when the arming is tried; only the count of disconnects
             // begun, now past `since`, gives it away.
             return arm_now(since);
         },
         false},
        {"an admitted disconnect runs",
         [&](uint64_t since) {
             auto admitted = FlightGuard::enter(FlightKind::Disconnect);
             return arm_now(since);
         },
         false},
        {"path work runs", [&](uint64_t since) {
             auto admitted = FlightGuard::enter(FlightKind::PathWork);
             return arm_now(since);
         },
         true},
        {"a connect runs",
         [&](uint64_t since) {
             ConnectFlight flight;
             return arm_now(since);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flight_gate_reset_for_tests();
        connect_guard_reset_for_tests();
        set_clock(0ms);
        // The count is read before the case runs, as a take-over reads it before it looks at the
        // tunnel.
        EXPECT_EQ(c.arm(disconnects_begun()), c.armed);
    }

    // The withdrawal runs under the arming's lock: an arming that comes
    // while a disconnect marks itself waits for it, then refuses.
    flight_gate_reset_for_tests();
    const uint64_t since = disconnects_begun();
    std::promise<void> marking;
    std::promise<void> release;
    std::thread disconnect([&] {
        DisconnectUnderWay under_way([&] {
            marking.set_value();
            release.get_future().wait();
        });
    });
    // Only once the callback has been entered is the disconnect known to hold the lock.
    marking.get_future().wait();
    auto armed = std::async(std::launch::async, [since] { return arm_unless_session_held(since, [] {}); });
    EXPECT_EQ(armed.wait_for(100ms), std::future_status::timeout);
    // The callback must be let go before the join, which would otherwise wait for ever.
    release.set_value();
    disconnect.join();
    EXPECT_FALSE(armed.get());
}

using PathLeaseTest = FakeClock;

TEST_F(PathLeaseTest, HeldFor45SecondsUnderItsOwner) {
    const auto first = take_path_lease();
    ASSERT_EQ(first, 1u);
    set_clock(44900ms);
    EXPECT_FALSE(take_path_lease()) << "44.9 s old: still busy";
    set_clock(45s);
    const auto second = take_path_lease();
    // The refused attempt at 44.9 s used up no number: the second lease is 2 and the third, below,
    // is 3.
    ASSERT_EQ(second, 2u) << "45 s old: free, with a new owner";
    release_path_lease(*first);
    EXPECT_FALSE(take_path_lease()) << "the old holder's release leaves the new lease";
    release_path_lease(*second);
    EXPECT_EQ(take_path_lease(), 3u);
}

TEST_F(PathLeaseTest, OwnerNumbersSkipZero) {
    // The argument stands for the last number given out. One past UINT64_MAX wraps to 0, which is
    // skipped, so the next owner is 1.
    path_lease_reset_for_tests(UINT64_MAX);
    EXPECT_EQ(take_path_lease(), 1u);
    path_lease_reset_for_tests(UINT64_MAX - 1);
    EXPECT_EQ(take_path_lease(), UINT64_MAX);
}

TEST_F(PathLeaseTest, TheRecoveryOwnerFreesItsLeaseOnce) {
    const auto owner = take_path_lease();
    ASSERT_TRUE(owner);
    {
        // The inner block gives the lock back before the release below, which works on the same
        // owner.
        std::lock_guard lock(RECOVERY_OWNER.lock);
        RECOVERY_OWNER.value = owner;
    }
    recovery_lock_release_owned();
    const auto next = take_path_lease();
    ASSERT_TRUE(next);
    recovery_lock_release_owned();
    EXPECT_FALSE(take_path_lease()) << "the second call found no owner and freed nothing";
    std::lock_guard lock(REBIND_IN_FLIGHT.lock);
    // Shows that the lease still belongs to the second holder, not merely that some lease is held.
    EXPECT_EQ(REBIND_IN_FLIGHT.value->owner, *next);
}

}  // namespace
