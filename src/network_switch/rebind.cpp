/*
 * Moves the endpoint's route while holding the path lease, then brings the reconnecting flag and
 * notice in line with the session. rebind_underlay takes the lease, runs the refresh and gives the
 * lease back before it reads the outcome; finish_rebind works on a finished result and may replace
 * it. Both check USER_HOLD late, so that a disconnect made during the move still counts.
 */
#include "network_switch/rebind.h"

#include "session/path_lease.h"
#include "session/reconnect_wish.h"
#include "session/underlay_probes.h"
#include "session/watch_memory.h"

#include <cstdint>
#include <optional>
#include <system_error>

Result<NetworkRecoverResult> rebind_underlay(const std::function<RouteRefreshResult()>& refresh) {
    using R = Result<NetworkRecoverResult>;
    std::optional<uint64_t> owner;
    try {
        owner = take_path_lease();
    } catch (const std::system_error& e) {
        return R::fail(std::string("path lease: ") + e.what());
    }
    if (!owner) return noop("in_progress", "path rebind already in progress");

    // The move runs outside every lock; the lease alone keeps a second
    // rebind or a recovery exception off the route meanwhile.
    RouteRefreshResult moved;
    try {
        moved = refresh();
    } catch (...) {
        // An exception must not leave the function here, or the release below would be skipped and
        // the lease stay taken.
        moved = {};
    }
    try {
        release_path_lease(*owner);
    } catch (const std::system_error& e) {
        return R::fail(std::string("path lease: ") + e.what());
    }

    // The hold clears only the flag and notice; the answer still tells what the route did.
    if (USER_HOLD.load()) {
        UNDERLAY_RECONNECTING.store(false);
        clear_underlay_notice();
    }
    if (moved.refreshed) return NetworkRecoverResult{true, "path updated", "soft_path"};
    return noop("soft_path_pending", kReconnectingNotice);
}

Result<NetworkRecoverResult> rebind_underlay() { return rebind_underlay(refresh_endpoint_route_linux); }

NetworkRecoverResult finish_rebind(NetworkRecoverResult given, const std::function<bool()>& session_healthy) {
    if (USER_HOLD.load()) {
        UNDERLAY_RECONNECTING.store(false);
        clear_underlay_notice();
        return noop("idle", "user disconnected");
    }
    if (session_healthy()) {
        UNDERLAY_RECONNECTING.store(false);
        clear_underlay_notice();
        // One lock covers all three resets, so another holder of FOLLOW.lock never sees half of
        // them.
        std::lock_guard follow(FOLLOW.lock);
        FOLLOW.value.unhealthy_since.reset();
        FOLLOW.value.pending_key.clear();
        FOLLOW.value.pending_since.reset();
        return given;
    }
    UNDERLAY_RECONNECTING.store(true);
    set_underlay_notice(kReconnectingNotice);
    return given;
}

NetworkRecoverResult finish_rebind(NetworkRecoverResult given) {
    return finish_rebind(std::move(given), current_session_healthy);
}
