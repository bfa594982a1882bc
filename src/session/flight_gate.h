// One privileged path operation at a time (recovery close, disconnect,
// path work), and a close or disconnect refused when it follows too
// closely on a disconnect or on one of its own kind. Also whether a
// connect holds the tunnel.
#pragma once

#include "session/guarded.h"
#include "session/mono_clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

enum class FlightKind : uint8_t { RecoveryClose = 0, Disconnect = 1, PathWork = 2 };

struct FlightGate {
    std::optional<std::pair<FlightKind, MonoInstant>> last_finished;
    std::optional<FlightKind> running;
};

extern Guarded<FlightGate> FLIGHT;
extern std::condition_variable FLIGHT_CV;

// An admitted operation; ending it (leaving its scope) records its end
// and wakes every waiter.
class FlightGuard {
public:
    // Waits, without a time limit, until no admitted operation runs; then
    // admits or refuses. Path work is never refused.
    static std::optional<FlightGuard> enter(FlightKind kind);
    // Waits the same way, then admits whatever ended last: for a disconnect
    // that was refused but finds the machine still blocked, so it must tear
    // down after all.
    static FlightGuard enter_unrefused(FlightKind kind);

    FlightGuard(FlightGuard&& other) noexcept : kind_(other.kind_), active_(std::exchange(other.active_, false)) {}
    FlightGuard& operator=(FlightGuard&&) = delete;
    FlightGuard(const FlightGuard&) = delete;
    ~FlightGuard();

    FlightKind kind() const { return kind_; }

private:
    explicit FlightGuard(FlightKind kind) : kind_(kind) {}
    FlightKind kind_;
    bool active_ = true;
};

// True while a connect runs and until its guard time has passed.
bool connect_holds_tunnel();

// A plain disconnect from its first step (withdrawing the reconnect wish)
// to its end. It withdraws the wish at once but tears down for seconds
// after; a take-over of the tunnel meanwhile must not set the wish again,
// or the watcher would rebuild what the user just ended.
class DisconnectUnderWay {
public:
    // Runs BEGIN (the withdrawal) as the disconnect is marked, under the
    // lock a take-over's arming takes.
    explicit DisconnectUnderWay(const std::function<void()>& begin);
    ~DisconnectUnderWay();
    DisconnectUnderWay(const DisconnectUnderWay&) = delete;
    DisconnectUnderWay& operator=(const DisconnectUnderWay&) = delete;
};

// Counts plain disconnects begun; a take-over notes it when it starts.
uint64_t disconnects_begun();

// A take-over's arming: runs ARM unless a disconnect began since SINCE
// (disconnects_begun() at the take-over's start) or is under way, a
// connect holds the tunnel, or an admitted disconnect runs. True when ARM
// ran.
bool arm_unless_session_held(uint64_t since, const std::function<void()>& arm);

// Back to nothing running and no last operation, no disconnect under way
// (tests).
void flight_gate_reset_for_tests();
