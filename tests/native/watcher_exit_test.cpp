// A process whose watcher rests (disarmed after a disconnect) or pauses
// between steps must still end when the window closes: nothing at exit may
// wait for the watcher's thread.
#include "session/watcher_arm.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs BODY in a child that then returns from its work through exit(), as
// main() does; true when the child ended on its own within the limit.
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

}  // namespace
