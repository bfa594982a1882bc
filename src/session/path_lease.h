// One endpoint-route rebind or one open recovery exception at a time, for
// at most 45 seconds, held under an owner number so that only its holder
// frees it.
#pragma once

#include "session/guarded.h"
#include "session/mono_clock.h"

#include <cstdint>
#include <optional>

struct PathLease {
    MonoInstant started_at;
    uint64_t owner = 0;
};

// Lock order: REBIND_IN_FLIGHT before REBIND_OWNER_SEQ. RECOVERY_OWNER is
// never held together with REBIND_IN_FLIGHT.
extern Guarded<std::optional<PathLease>> REBIND_IN_FLIGHT;
extern Guarded<uint64_t> REBIND_OWNER_SEQ;
extern Guarded<std::optional<uint64_t>> RECOVERY_OWNER;

inline constexpr uint64_t kPathLeaseSeconds = 45;

// The new owner number (never 0), or nothing while a younger lease is held.
std::optional<uint64_t> take_path_lease();

// Frees the lease only when `owner` still holds it.
void release_path_lease(uint64_t owner);

// Forgets the recovery exception's owner and frees the lease it holds.
void recovery_lock_release_owned();

// Whether an open recovery exception still holds the lease (its owner is
// recorded and its lease has not aged out).
bool recovery_holds_path_lease();

// Everything free, the owner counter at `seq` (tests).
void path_lease_reset_for_tests(uint64_t seq = 0);
