// The watcher thread's rhythm (it rests while disarmed and a disarm cuts
// its pause short) and the network_switch_recover command's answer.
#include "app/commands.h"
#include "network_switch/watcher.h"
#include "session/reconnect_wish.h"
#include "session/watcher_arm.h"

#include "scratch_env.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The path goes through /proc/self, so TID must be a thread of this process.
std::string task_file(pid_t tid, const std::string& name) {
    return scratch::read_file("/proc/self/task/" + std::to_string(tid) + "/" + name);
}

// The kernel puts the thread's name in parentheses, and the name may hold blanks or a ')' of its
// own, so the search starts from the end. In "42 (a) b) S 1" the last ')' is followed by a blank
// and then 'S', the state letter. Text that is too short, as for a thread that has ended, gives
// '?'.
char thread_state(pid_t tid) {
    const std::string stat = task_file(tid, "stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Returns the whole line, label included, because callers only compare two readings for equality.
// The kernel also prints a "nonvoluntary_" line that contains the same label, but further down, so
// the first match is the right one. The thread must still exist: without the label, substr would
// throw.
std::string voluntary_switches(pid_t tid) {
    const std::string status = task_file(tid, "status");
    const auto at = status.find("voluntary_ctxt_switches:");
    return status.substr(at, status.find('\n', at) - at);
}

template <class Pred>
bool eventually(Pred pred) {
    // The limit is only a bound for failures: the predicate is tested before the clock, so a
    // condition that already holds returns without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class WatcherThread : public ::testing::Test {
protected:
    // The armed flag belongs to the process and not to the fixture, so each test begins by
    // clearing what ran before it.
    void SetUp() override { stop_network_switch_watcher(); }
    void TearDown() override {
        // Cleared before the wake-ups below, so that a loop they wake finds the end condition
        // already set.
        keep_running.store(false);
        // A disarm ends a pause and an arm wakes a resting loop; an arm that
        // comes before the paused thread ran would keep it pausing, so both
        // are repeated until the loop has seen the end.
        while (loop.joinable() && !done.load()) {
            stop_network_switch_watcher();
            for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
            if (!done.load()) start_network_switch_watcher_if_needed();
            for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
        }
        // The thread's lambdas use this fixture through `this`, so the thread has to be joined
        // before the members go away.
        if (loop.joinable()) loop.join();
        stop_network_switch_watcher();
    }
    void start(std::chrono::milliseconds period) {
        loop = std::thread([this, period] {
            // The thread publishes its own kernel id, as gettid answers for the calling thread;
            // the /proc helpers need that number and not a std::thread id.
            tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            run_network_switch_watcher(
                network_switch_watcher_flag(), [this] { steps.fetch_add(1); }, period,
                [this] { return keep_running.load(); });
            done.store(true);
        });
        // Zero means the thread has not published its id yet. Waiting for 'S' (sleeping) as well
        // lets a test take its first readings from a loop that has come to rest.
        ASSERT_TRUE(eventually([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }));
    }

    // Counts the callback's runs on the loop's thread while the test's thread reads it, hence
    // atomic like the other members both sides use.
    std::atomic<int> steps{0};
    std::atomic<bool> keep_running{true};
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    std::thread loop;
};

TEST_F(WatcherThread, RestsWhileDisarmedAndStepsOnlyWhileArmed) {
    start(1ms);
    EXPECT_EQ(steps.load(), 0);
    // A loop that slept and looked again would switch out every period.
    const std::string before = voluntary_switches(tid.load());
    // 100 ms is a hundred periods of 1 ms, so a polling loop would clearly move the counter, while
    // a blocked one leaves it as it was.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(voluntary_switches(tid.load()), before) << "woke while disarmed";
    EXPECT_EQ(steps.load(), 0);

    start_network_switch_watcher_if_needed();
    ASSERT_TRUE(eventually([&] { return steps.load() >= 3; })) << "steps every period while armed";

    stop_network_switch_watcher();
    int settled = 0;
    // A step under way at the disarm may still finish. The count is read on both sides of the
    // state check, so a step ending in between makes the two differ and the wait goes on.
    ASSERT_TRUE(eventually([&] {
        settled = steps.load();
        return thread_state(tid.load()) == 'S' && steps.load() == settled;
    }));
    const std::string resting = voluntary_switches(tid.load());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(steps.load(), settled);
    EXPECT_EQ(voluntary_switches(tid.load()), resting) << "woke while disarmed";
}

TEST_F(WatcherThread, ADisarmEndsThePauseAtOnce) {
    start(1h);
    start_network_switch_watcher_if_needed();
    // The first step follows the arm directly and the hour's pause comes after it, so the count
    // stays at exactly 1 here.
    ASSERT_TRUE(eventually([&] { return steps.load() == 1; }));
    // Disarmed and armed again: without the pause cut short, the next step
    // would come an hour later.
    stop_network_switch_watcher();
    ASSERT_TRUE(eventually([&] { return thread_state(tid.load()) == 'S'; }));
    start_network_switch_watcher_if_needed();
    // The wait gives up after 20 s, far short of the hour, so a second step seen here cannot come
    // from the pause running out.
    EXPECT_TRUE(eventually([&] { return steps.load() == 2; }));
}

TEST(NetworkSwitchRecover, AnswersTheThreeKeysInOrder) {
    // USER_HOLD is shared by the process: the old value is kept and put back once the answer has
    // arrived, not earlier, since the command may still be reading it.
    const bool held = USER_HOLD.exchange(true);
    std::promise<Answer> replied;
    Invocation call{"network_switch_recover", nlohmann::json::object(), AppHandle{},
                    [&](Answer a) { replied.set_value(std::move(a)); }};
    ASSERT_TRUE(dispatch(call));
    const Answer a = replied.get_future().get();
    USER_HOLD.store(held);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value.dump(), R"({"action":"idle","changed":false,"message":"user disconnected"})");

    EXPECT_EQ(network_switch_recover_json(Result<NetworkRecoverResult>::fail("path lease: busy")).dump(),
              R"({"action":"error","changed":false,"message":"path lease: busy"})");
    // A lone 0xFF byte is not valid UTF-8 and the JSON library's dump throws on it by default, so
    // the expected message is a fixed text.
    EXPECT_EQ(network_switch_recover_json(Result<NetworkRecoverResult>::fail("bad \xff byte")).dump(),
              R"({"action":"error","changed":false,"message":"recover failed"})");
    EXPECT_EQ(network_switch_recover_json(NetworkRecoverResult{true, "path updated", "soft_path"}).dump(),
              R"({"action":"soft_path","changed":true,"message":"path updated"})");
}

}  // namespace
