#include "session/watcher_arm.h"

#include "session/reconnect_wish.h"

#include <condition_variable>
#include <mutex>

namespace {

std::once_flag NETWORK_SWITCH_JOIN;
std::atomic<bool> thread_started{false};
std::atomic<WatcherStarter> installed_starter{nullptr};
std::mutex arm_mutex;
// Never destroyed: at exit the watcher's thread may still wait on it, and
// destroying a condition variable with a waiter blocks the exit for good.
std::condition_variable& arm_cv = *new std::condition_variable;

}  // namespace

std::shared_ptr<std::atomic<bool>> network_switch_watcher_flag() {
    // Never destroyed either: the watcher's thread asks for it on every
    // step, also while the process runs its exit.
    static const auto& flag = *new std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>(false));
    return flag;
}

void set_network_watcher_starter(WatcherStarter starter) { installed_starter.store(starter); }

void start_network_switch_watcher_if_needed() {
    auto flag = network_switch_watcher_flag();
    {
        const std::lock_guard lock(arm_mutex);
        flag->store(true);
    }
    arm_cv.notify_all();
    clear_underlay_watch();
    std::call_once(NETWORK_SWITCH_JOIN, [&] {
        if (const auto starter = installed_starter.load()) starter(flag);
        thread_started.store(true);
    });
}

void stop_network_switch_watcher() {
    {
        const std::lock_guard lock(arm_mutex);
        network_switch_watcher_flag()->store(false);
    }
    arm_cv.notify_all();
}

bool network_switch_watcher_started() { return thread_started.load(); }

void wait_for_network_switch_watcher_armed() {
    const auto flag = network_switch_watcher_flag();
    std::unique_lock lock(arm_mutex);
    arm_cv.wait(lock, [&] { return flag->load(); });
}

void wait_while_network_switch_watcher_armed(std::chrono::milliseconds limit) {
    const auto flag = network_switch_watcher_flag();
    std::unique_lock lock(arm_mutex);
    arm_cv.wait_for(lock, limit, [&] { return !flag->load(); });
}
