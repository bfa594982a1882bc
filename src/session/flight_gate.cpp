/*
 * Admission works in two steps under one mutex: a caller sleeps on the condition variable until
 * the running slot is empty, then the last finished operation decides whether it may fill the
 * slot. The guard's destructor empties the slot, stamps the end time and wakes the sleepers. A
 * separate mark mutex orders disconnects against take-overs; it is taken first, and the connect
 * guard's lock and the gate's lock are taken inside it, one after the other.
 */
#include "session/flight_gate.h"

#include "session/connect_guard.h"

#include <mutex>

Guarded<FlightGate> FLIGHT;
std::condition_variable FLIGHT_CV;

namespace {

// Held while a disconnect marks itself and while a take-over arms.
std::mutex DISCONNECT_MARK;
uint64_t DISCONNECTS_BEGUN = 0;
uint64_t DISCONNECTS_UNDER_WAY = 0;

// Closes and disconnects that follow a disconnect, or one of their own
// kind, within this many whole seconds are refused: the first one already
// did the work.
constexpr uint64_t kRefuseWithinSeconds = 2;

bool admits(const FlightGate& gate, FlightKind kind, MonoInstant now) {
    if (kind == FlightKind::PathWork || !gate.last_finished) return true;
    const auto [last_kind, ended] = *gate.last_finished;
    // The age is truncated: 2.9 seconds counts as 2 and is still refused, 3.0 seconds is admitted.
    if (whole_seconds_between(ended, now) > kRefuseWithinSeconds) return true;
    // A disconnect right after a recovery close passes; a close right after a disconnect does not.
    return last_kind != FlightKind::Disconnect && last_kind != kind;
}

}  // namespace

std::optional<FlightGuard> FlightGuard::enter(FlightKind kind) {
    std::unique_lock lock(FLIGHT.lock);
    FLIGHT_CV.wait(lock, [] { return !FLIGHT.value.running; });
    // A refusal leaves last_finished alone, so repeated attempts do not prolong the window.
    if (!admits(FLIGHT.value, kind, mono_now())) return std::nullopt;
    FLIGHT.value.running = kind;
    return FlightGuard(kind);
}

FlightGuard FlightGuard::enter_unrefused(FlightKind kind) {
    std::unique_lock lock(FLIGHT.lock);
    FLIGHT_CV.wait(lock, [] { return !FLIGHT.value.running; });
    FLIGHT.value.running = kind;
    return FlightGuard(kind);
}

FlightGuard::~FlightGuard() {
    // A moved-from guard must not end the operation its successor now owns.
    if (!active_) return;
    {
        std::lock_guard lock(FLIGHT.lock);
        if (FLIGHT.value.running == kind_) {
            FLIGHT.value.running.reset();
            FLIGHT.value.last_finished = std::make_pair(kind_, mono_now());
        }
    }
    FLIGHT_CV.notify_all();
}

bool connect_holds_tunnel() {
    if (CONNECT_IN_FLIGHT.load()) return true;
    std::lock_guard lock(CONNECT_GUARD_UNTIL.lock);
    return CONNECT_GUARD_UNTIL.value && mono_now() < *CONNECT_GUARD_UNTIL.value;
}

DisconnectUnderWay::DisconnectUnderWay(const std::function<void()>& begin) {
    std::lock_guard mark(DISCONNECT_MARK);
    ++DISCONNECTS_BEGUN;
    ++DISCONNECTS_UNDER_WAY;
    begin();
}

DisconnectUnderWay::~DisconnectUnderWay() {
    std::lock_guard mark(DISCONNECT_MARK);
    --DISCONNECTS_UNDER_WAY;
}

uint64_t disconnects_begun() {
    std::lock_guard mark(DISCONNECT_MARK);
    return DISCONNECTS_BEGUN;
}

bool arm_unless_session_held(uint64_t since, const std::function<void()>& arm) {
    std::lock_guard mark(DISCONNECT_MARK);
    // The count catches a disconnect begun after SINCE, even one already over; the second test
    // catches one that began earlier and still runs.
    if (DISCONNECTS_BEGUN != since || DISCONNECTS_UNDER_WAY != 0 || connect_holds_tunnel()) return false;
    {
        std::lock_guard lock(FLIGHT.lock);
        if (FLIGHT.value.running == FlightKind::Disconnect) return false;
    }
    arm();
    return true;
}

void flight_gate_reset_for_tests() {
    {
        std::lock_guard lock(FLIGHT.lock);
        FLIGHT.value = FlightGate{};
    }
    std::lock_guard mark(DISCONNECT_MARK);
    DISCONNECTS_UNDER_WAY = 0;
}
