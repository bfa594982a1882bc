// The network-change watcher: one thread per process, started by the first
// successful connect through the starter installed here, running one
// decision step every 2 seconds while the watcher flag is up and resting
// while it is down. Also the network_switch_recover command.
#pragma once

#include "core/result.h"
#include "network_switch/decision_step.h"
#include "shell/framework.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

inline constexpr std::chrono::milliseconds kWatcherPeriod{2000};

// Installs the watcher's starter; call once before any connect can run.
// Installing again changes nothing.
void install_network_switch_watcher();

// The thread's body: rests until the flag is up, runs `step`, pauses for
// `period` or until the flag goes down, and so on while `keep_running`
// says so (the watcher's own thread never stops).
void run_network_switch_watcher(const std::shared_ptr<std::atomic<bool>>& flag, const std::function<void()>& step,
                                std::chrono::milliseconds period, const std::function<bool()>& keep_running);

// The command's answer for one step's outcome: the keys in sorted order
// (action, changed, message), an error turned into action "error".
nlohmann::ordered_json network_switch_recover_json(const Result<NetworkRecoverResult>& outcome);

Answer network_switch_recover_body(const nlohmann::json& args, const AppHandle& app);
