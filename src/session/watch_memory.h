// What the network-change watcher remembers between its steps: the
// follow memory and the stall tracker. The connect, swap and disconnect
// reset them.
#pragma once

#include "session/guarded.h"
#include "session/mono_clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct FollowMemory {
    std::string pending_key;  // candidate underlay, or "<none>"
    std::optional<MonoInstant> pending_since;
    std::optional<MonoInstant> unhealthy_since;
    std::optional<MonoInstant> episode_since;
    std::optional<MonoInstant> last_attempt;
    uint32_t attempts = 0;  // saturating
    // The underlay (its path key) the last rebuild was tried on: a network
    // seen since, other than that one, gets its own try before any give-up.
    std::string attempt_key;
    // The watcher's release took the tunnel down (the machine stays
    // blocked, as a release leaves it): a tunnel seen again gets soft
    // rebinds, not a second release.
    bool released_cleanly = false;
    bool gave_up = false;  // sticky until the reconnect wish changes
    // The last release took the tunnel down; a failed one leaves the
    // give-up no choice but to send the person to Restore internet.
    bool last_release_clean = true;
    // The underlay the tunnel stood on when the release took it down, where
    // the network had not changed under it: a give-up after rebuilds on
    // that same network names a server that stopped answering.
    std::string release_key;
    // The network changed since the tunnel last received traffic.
    bool moved_since_healthy = false;
};

inline constexpr std::chrono::seconds kStallBackoffStart{30};

struct StallTracker {
    std::optional<MonoInstant> since;
    uint64_t rx = 0;
    uint64_t tx = 0;
    std::optional<MonoInstant> next_probe;
    std::chrono::seconds backoff = kStallBackoffStart;
};

// Lock order: FOLLOW before STALL.
extern Guarded<FollowMemory> FOLLOW;
extern Guarded<StallTracker> STALL;

// Every field back to its start, `gave_up` kept when asked.
void reset_follow_memory(FollowMemory& memory, bool keep_gave_up);
// `since`, `next_probe` and `backoff` back to their start; the counters stay.
void reset_stall_tracker(StallTracker& stall);
