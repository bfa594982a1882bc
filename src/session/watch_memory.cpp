/*
 * Defines the watcher's two guarded globals and their resets, which take plain references and so
 * leave any locking to callers.
 */
#include "session/watch_memory.h"

Guarded<FollowMemory> FOLLOW;
Guarded<StallTracker> STALL;

void reset_follow_memory(FollowMemory& memory, bool keep_gave_up) {
    const bool gave_up = memory.gave_up;
    memory = FollowMemory{};
    if (keep_gave_up) memory.gave_up = gave_up;
}

void reset_stall_tracker(StallTracker& stall) {
    stall.since.reset();
    stall.next_probe.reset();
    stall.backoff = kStallBackoffStart;
}
