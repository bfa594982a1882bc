/*
 * Taking a lease stores its start time and a fresh number; releasing compares that number, so a
 * holder whose lease aged out and was taken over cannot free its successor's. Age is judged when
 * someone asks, and an old lease stays stored until it is replaced or released. The recovery
 * functions copy the recorded owner out and drop its lock before they touch the lease.
 */
#include "session/path_lease.h"

#include <utility>

Guarded<std::optional<PathLease>> REBIND_IN_FLIGHT;
Guarded<uint64_t> REBIND_OWNER_SEQ;
Guarded<std::optional<uint64_t>> RECOVERY_OWNER;

std::optional<uint64_t> take_path_lease() {
    std::lock_guard lease(REBIND_IN_FLIGHT.lock);
    const MonoInstant now = mono_now();
    // At 44.9 seconds the age is 44 and the lease still holds; at 45 it is overwritten below
    // without a release.
    if (REBIND_IN_FLIGHT.value && whole_seconds_between(REBIND_IN_FLIGHT.value->started_at, now) < kPathLeaseSeconds)
        return std::nullopt;
    uint64_t owner;
    {
        std::lock_guard seq(REBIND_OWNER_SEQ.lock);
        // 0 means "no owner": the counter wraps to 1.
        REBIND_OWNER_SEQ.value += REBIND_OWNER_SEQ.value == UINT64_MAX ? 2 : 1;
        owner = REBIND_OWNER_SEQ.value;
    }
    REBIND_IN_FLIGHT.value = PathLease{now, owner};
    return owner;
}

void release_path_lease(uint64_t owner) {
    std::lock_guard lease(REBIND_IN_FLIGHT.lock);
    if (REBIND_IN_FLIGHT.value && REBIND_IN_FLIGHT.value->owner == owner) REBIND_IN_FLIGHT.value.reset();
}

void recovery_lock_release_owned() {
    std::optional<uint64_t> owner;
    {
        std::lock_guard lock(RECOVERY_OWNER.lock);
        // Taking the number out lets just one of several callers release it.
        owner = std::exchange(RECOVERY_OWNER.value, std::nullopt);
    }
    if (owner) release_path_lease(*owner);
}

bool recovery_holds_path_lease() {
    std::optional<uint64_t> owner;
    {
        std::lock_guard lock(RECOVERY_OWNER.lock);
        owner = RECOVERY_OWNER.value;
    }
    if (!owner) return false;
    std::lock_guard lease(REBIND_IN_FLIGHT.lock);
    return REBIND_IN_FLIGHT.value && REBIND_IN_FLIGHT.value->owner == *owner &&
           whole_seconds_between(REBIND_IN_FLIGHT.value->started_at, mono_now()) < kPathLeaseSeconds;
}

void path_lease_reset_for_tests(uint64_t seq) {
    {
        std::lock_guard lock(RECOVERY_OWNER.lock);
        RECOVERY_OWNER.value.reset();
    }
    std::lock_guard lease(REBIND_IN_FLIGHT.lock);
    REBIND_IN_FLIGHT.value.reset();
    std::lock_guard counter(REBIND_OWNER_SEQ.lock);
    REBIND_OWNER_SEQ.value = seq;
}
