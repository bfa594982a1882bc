// A process whose watcher rests (disarmed after a disconnect) or pauses
// between steps must still end when the window closes: nothing at exit may
// wait for the watcher's thread, and a step under way as the process ends
// must not crash it.
#include "core/process_exit.h"
#include "network_switch/watcher.h"
#include "session/watcher_arm.h"

#include "probe_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs BODY in a child that then returns from its work through exit(),
// unless BODY ends it itself; true when the child ended on its own within
// the limit, with status 0.
template <class Body>
bool child_exits(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::exit(0);
    }
    if (pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

TEST(WatcherExit, AProcessWithTheWatcherRestingEnds) {
    EXPECT_TRUE(child_exits([] {
        stop_network_switch_watcher();
        std::thread([] { wait_for_network_switch_watcher_armed(); }).detach();
        std::this_thread::sleep_for(200ms);
    }));
}

TEST(WatcherExit, AProcessWithTheWatcherPausingEnds) {
    EXPECT_TRUE(child_exits([] {
        network_switch_watcher_flag()->store(true);
        std::thread([] {
            for (;;) wait_while_network_switch_watcher_armed(50ms);
        }).detach();
        std::this_thread::sleep_for(200ms);
    }));
}

class WatcherExitMidStep : public scratch::ProbeEnv {};

// The real decision step over a connected machine, back to back on the
// watcher's thread, while the process leaves the way the client and its
// test driver do: whichever point of a step it is at, the process ends
// with its status, not a crash.
TEST_F(WatcherExitMidStep, AProcessLeavingWhileAStepRunsEndsWithItsStatus) {
    connected(600);
    link("eth0", "up\n");
    default_routes("default via 192.168.1.1 dev eth0 proto dhcp metric 100\n");
    meta("iface=tesmora0\ngw=192.168.1.1\ngw_if=eth0\nendpoint_ip=198.51.100.7\n");
    scratch::write_exec(bin_ / "curl", "#!/bin/sh\nexit 7\n");
    std::mt19937 pick(std::random_device{}());
    for (int run = 0; run < 24; ++run) {
        const auto linger = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(pick));
        ASSERT_TRUE(child_exits([linger] {
            auto flag = network_switch_watcher_flag();
            flag->store(true);
            static std::atomic<int> steps{0};
            std::thread([flag] {
                run_network_switch_watcher(
                    flag,
                    [] {
                        (void)recover_network_switch_linux();
                        steps.fetch_add(1);
                    },
                    0ms, [] { return true; });
            }).detach();
            while (steps.load() < 1) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(linger);
            leave_process(0);
        })) << "run " << run;
    }
}

}  // namespace
