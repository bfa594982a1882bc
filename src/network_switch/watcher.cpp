#include "network_switch/watcher.h"

#include "network_switch/reconnect_wish.h"

#include <mutex>

namespace {

std::once_flag NETWORK_SWITCH_JOIN;
std::atomic<bool> thread_started{false};

// The decision step does not exist yet, so the watcher has nothing to run
// and no thread is started. The step replaces this function and nothing
// else.
void spawn_watcher_thread(std::shared_ptr<std::atomic<bool>> /*flag*/) {}

}  // namespace

std::shared_ptr<std::atomic<bool>> network_switch_watcher_flag() {
    static const auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

void start_network_switch_watcher_if_needed() {
    auto flag = network_switch_watcher_flag();
    flag->store(true);
    clear_underlay_watch();
    std::call_once(NETWORK_SWITCH_JOIN, [&] {
        spawn_watcher_thread(flag);
        thread_started.store(true);
    });
}

bool network_switch_watcher_started() { return thread_started.load(); }
