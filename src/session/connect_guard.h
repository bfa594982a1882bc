// Whether a connect is running, and until when its end still counts: the
// watcher leaves the tunnel alone and a soft disconnect does nothing
// meanwhile.
#pragma once

#include "session/guarded.h"
#include "session/mono_clock.h"

#include <atomic>
#include <chrono>
#include <optional>

extern std::atomic<bool> CONNECT_IN_FLIGHT;
// Each end of a connect sets it to that moment plus kConnectGuard; nothing
// empties it again.
extern Guarded<std::optional<MonoInstant>> CONNECT_GUARD_UNTIL;

inline constexpr std::chrono::seconds kConnectGuard{5};

// Owned by one running connect: marks it in flight from creation and
// ends exactly once, at end() or when it leaves scope (also when the
// connect unwinds).
class ConnectFlight {
public:
    ConnectFlight();
    ~ConnectFlight() { end(); }
    ConnectFlight(const ConnectFlight&) = delete;
    ConnectFlight& operator=(const ConnectFlight&) = delete;

    void end();

private:
    bool ended_ = false;
};

// Nothing in flight and no guard instant (tests).
void connect_guard_reset_for_tests();
