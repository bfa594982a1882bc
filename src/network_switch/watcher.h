// The network-change watcher's flag and its single thread.
#pragma once

#include <atomic>
#include <memory>

// The watcher flag, created false on first use; the watcher thread holds a
// second reference.
std::shared_ptr<std::atomic<bool>> network_switch_watcher_flag();

// Sets the flag, resets the watcher's memories, and starts the thread the
// first time only.
void start_network_switch_watcher_if_needed();

// Whether the thread start has run (at most once per process).
bool network_switch_watcher_started();
