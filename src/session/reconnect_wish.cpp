/*
 * Switches the process between wanting the tunnel and staying disconnected, by setting flags,
 * wiping the watcher's memories and writing or removing a marker file. Both switches drop a
 * give-up, while the plain watch reset keeps it. The flags are separate atomics, so a reader on
 * another thread can see a switch half done.
 */
#include "session/reconnect_wish.h"

#include "session/state_paths.h"
#include "session/watch_memory.h"

#include <unistd.h>

#include <utility>

std::atomic<bool> USER_HOLD{false};
std::atomic<bool> UNDERLAY_RECONNECTING{false};
std::atomic<bool> UNDERLAY_GAVE_UP{false};
std::atomic<bool> TUNNEL_STALLED{false};
Guarded<std::string> UNDERLAY_NOTICE;

namespace {

Guarded<std::optional<AppHandle>> APP_HANDLE_FOR_RECOVER;

void reset_watch(bool keep_gave_up) {
    // FOLLOW stays locked to the end and STALL is taken inside it; code that needs both must keep
    // this order, or two threads can deadlock.
    std::lock_guard follow(FOLLOW.lock);
    reset_follow_memory(FOLLOW.value, keep_gave_up);
    {
        std::lock_guard stall(STALL.lock);
        reset_stall_tracker(STALL.value);
    }
    TUNNEL_STALLED.store(false);
}

}  // namespace

void set_underlay_notice(std::string_view text) {
    std::lock_guard lock(UNDERLAY_NOTICE.lock);
    UNDERLAY_NOTICE.value = std::string(text);
}

void clear_underlay_notice() {
    std::lock_guard lock(UNDERLAY_NOTICE.lock);
    UNDERLAY_NOTICE.value.clear();
}

std::string take_underlay_notice() {
    std::lock_guard lock(UNDERLAY_NOTICE.lock);
    return std::exchange(UNDERLAY_NOTICE.value, std::string());
}

void clear_underlay_watch() {
    reset_watch(true);
    UNDERLAY_RECONNECTING.store(false);
}

void mark_reconnect_wanted() {
    USER_HOLD.store(false);
    reset_watch(false);
    UNDERLAY_GAVE_UP.store(false);
    UNDERLAY_RECONNECTING.store(false);
    if (auto dir = state_dir()) (void)write_plain_file(*dir / "reconnect-wanted", "1\n");
}

void clear_reconnect_wanted() {
    // Raised before the resets, so the hold already stands while this thread waits for the
    // watcher's locks.
    USER_HOLD.store(true);
    UNDERLAY_GAVE_UP.store(false);
    UNDERLAY_RECONNECTING.store(false);
    reset_watch(false);
    if (auto dir = state_dir()) ::unlink((*dir / "reconnect-wanted").c_str());
}

void keep_app_handle_for_recover(const AppHandle& app) {
    std::lock_guard lock(APP_HANDLE_FOR_RECOVER.lock);
    if (!APP_HANDLE_FOR_RECOVER.value) APP_HANDLE_FOR_RECOVER.value = app;
}

std::optional<AppHandle> app_handle_for_recover() {
    std::lock_guard lock(APP_HANDLE_FOR_RECOVER.lock);
    return APP_HANDLE_FOR_RECOVER.value;
}
