// The network-change watcher's flag. The connect arms it and the disconnect
// lowers it; the watcher itself lives above the tunnel and is started
// through the starter it installs, so nothing here calls up into it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

// The watcher flag, created false on first use; the watcher thread holds a
// second reference.
std::shared_ptr<std::atomic<bool>> network_switch_watcher_flag();

// Installed once by the watcher's module: starts its thread.
using WatcherStarter = void (*)(std::shared_ptr<std::atomic<bool>> flag);
void set_network_watcher_starter(WatcherStarter starter);

// Sets the flag, resets the watcher's memories, and starts the thread the
// first time only (through the installed starter, when there is one).
void start_network_switch_watcher_if_needed();

// Lowers the flag and wakes the watcher so it goes to rest at once.
void stop_network_switch_watcher();

// Whether the thread start has run (at most once per process).
bool network_switch_watcher_started();

// Blocks while the flag is down; true once it is up. The watcher rests
// here instead of waking every period for nothing.
void wait_for_network_switch_watcher_armed();

// Blocks while the flag is up, at most `limit`: the watcher's pause
// between steps, cut short by a disarm.
void wait_while_network_switch_watcher_armed(std::chrono::milliseconds limit);
