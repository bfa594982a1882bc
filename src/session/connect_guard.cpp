#include "session/connect_guard.h"

#include <utility>

std::atomic<bool> CONNECT_IN_FLIGHT{false};
Guarded<std::optional<MonoInstant>> CONNECT_GUARD_UNTIL;

ConnectFlight::ConnectFlight() { CONNECT_IN_FLIGHT.exchange(true); }

void ConnectFlight::end() {
    if (std::exchange(ended_, true)) return;
    // Another connect that ran alongside is cleared as well: the first to
    // end clears the flag.
    CONNECT_IN_FLIGHT.exchange(false);
    std::lock_guard lock(CONNECT_GUARD_UNTIL.lock);
    CONNECT_GUARD_UNTIL.value = mono_now() + kConnectGuard;
}

void connect_guard_reset_for_tests() {
    CONNECT_IN_FLIGHT.store(false);
    std::lock_guard lock(CONNECT_GUARD_UNTIL.lock);
    CONNECT_GUARD_UNTIL.value.reset();
}
