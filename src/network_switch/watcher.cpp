#include "network_switch/watcher.h"

#include "session/watcher_arm.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace {

[[noreturn]] void cannot_spawn() {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::fflush(stderr);
    std::abort();
}

void start_watcher_thread(std::shared_ptr<std::atomic<bool>> flag) {
    try {
        std::thread([flag = std::move(flag)] {
            pthread_setname_np(pthread_self(), "network-switch");
            run_network_switch_watcher(
                flag, [] { (void)recover_network_switch_linux(); }, kWatcherPeriod, [] { return true; });
        }).detach();
    } catch (const std::system_error&) {
        cannot_spawn();
    }
}

}  // namespace

void install_network_switch_watcher() { set_network_watcher_starter(start_watcher_thread); }

void run_network_switch_watcher(const std::shared_ptr<std::atomic<bool>>& flag, const std::function<void()>& step,
                                std::chrono::milliseconds period, const std::function<bool()>& keep_running) {
    while (keep_running()) {
        // While disconnected the thread sleeps here until the next connect
        // arms it, instead of waking every period for nothing.
        if (!flag->load()) {
            wait_for_network_switch_watcher_armed();
            continue;
        }
        try {
            step();
        } catch (...) {
            // A step that failed is simply tried again next period.
        }
        wait_while_network_switch_watcher_armed(period);
    }
}

nlohmann::ordered_json network_switch_recover_json(const Result<NetworkRecoverResult>& outcome) {
    const NetworkRecoverResult r = outcome ? *outcome : NetworkRecoverResult{false, outcome.error(), "error"};
    nlohmann::ordered_json j;
    j["action"] = r.action;
    j["changed"] = r.changed;
    j["message"] = r.message;
    try {
        // What the bridge will send must encode; a message that is not
        // UTF-8 would fail there, far from here.
        (void)j.dump();
    } catch (const nlohmann::json::exception&) {
        j = nlohmann::ordered_json::object();
        j["action"] = "error";
        j["changed"] = false;
        j["message"] = "recover failed";
    }
    return j;
}

Answer network_switch_recover_body(const nlohmann::json&, const AppHandle&) {
    return Answer::of(network_switch_recover_json(recover_network_switch_linux()));
}
