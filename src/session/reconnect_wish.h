// The reconnect wish (the marker file reconnect-wanted and USER_HOLD), the
// status flags and notice the interface reads through the statistics, and
// the application handle kept for the watcher's own teardown and rebuild.
#pragma once

#include "session/guarded.h"
#include "shell/framework.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

// The user chose to be disconnected: the watcher stays idle.
extern std::atomic<bool> USER_HOLD;
extern std::atomic<bool> UNDERLAY_RECONNECTING;
extern std::atomic<bool> UNDERLAY_GAVE_UP;
extern std::atomic<bool> TUNNEL_STALLED;
// The next notice for the interface; empty when there is none. Taken
// after FOLLOW when both are held.
extern Guarded<std::string> UNDERLAY_NOTICE;

void set_underlay_notice(std::string_view text);
void clear_underlay_notice();
// The notice, emptied: each one is reported once.
std::string take_underlay_notice();

// Resets the watcher's memories, keeping a give-up.
void clear_underlay_watch();

// The user wants the tunnel: clears the hold and the give-up and writes
// reconnect-wanted. File errors are ignored.
void mark_reconnect_wanted();
// The user does not want the tunnel: sets the hold and removes
// reconnect-wanted. File errors are ignored.
void clear_reconnect_wanted();

// The first handle kept stays.
void keep_app_handle_for_recover(const AppHandle& app);
std::optional<AppHandle> app_handle_for_recover();
