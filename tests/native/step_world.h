// A scripted machine for the watcher's decision step: the tunnel, the
// underlay, the counters and the handshake are plain fields the test
// changes between steps; the clock moves only when the test says so; the
// soft rebind runs the real rebind_underlay and finish_rebind around a
// scripted route move; the release and the rebuild are recorded and act
// on the fields.
#pragma once

#include "network_switch/decision_step.h"
#include "network_switch/rebind.h"
#include "session/connect_guard.h"
#include "session/flight_gate.h"
#include "session/mono_clock.h"
#include "session/path_lease.h"
#include "session/reconnect_wish.h"
#include "session/watch_memory.h"

#include "scratch_env.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace step_world {

using namespace std::chrono_literals;

inline std::atomic<MonoInstant::rep> fake_ticks{0};
inline MonoInstant fake_now() { return MonoInstant(MonoInstant::duration(fake_ticks.load())); }
inline void set_clock(std::chrono::milliseconds t) {
    fake_ticks.store(std::chrono::duration_cast<MonoInstant::duration>(t + 1000h).count());
}

struct Machine {
    bool tunnel = true;
    std::optional<std::string> current = "eth0|192.168.1.1";
    std::string recorded = "eth0|192.168.1.1";
    std::set<std::string> gone;  // interfaces whose link went away
    bool endpoint_route_ok = true;
    uint64_t rx = 1000, tx = 1000;
    int64_t unix_now = 1'700'000'000;
    int64_t handshake = 1'700'000'000 - 10;  // fresh
    bool echo_ok = true;
    bool route_moves = true;           // the soft rebind's route refresh
    bool healthy_after_rebind = true;  // current_session_healthy after it
    bool release_clean = true;
    bool release_removes_tunnel = true;
    // The kill switch holds the machine: a connected session's does, and a
    // release leaves it standing.
    bool blocked = true;
    bool rebuild_ok = false;

    std::vector<std::string> effects;  // "rebind", "release", "rebuild"
    int echo_calls = 0;
    int looks = 0;  // calls of any probe

    size_t count(const std::string& effect) const {
        size_t n = 0;
        for (const auto& e : effects) n += e == effect;
        return n;
    }
};

inline StepWorld world_of(Machine& m) {
    StepWorld w;
    w.tunnel_present = [&m] { return ++m.looks, m.tunnel; };
    w.current_underlay = [&m] { return ++m.looks, m.current; };
    w.recorded_underlay = [&m] { return ++m.looks, m.recorded; };
    w.interface_gone = [&m](std::string_view iface) { return ++m.looks, m.gone.count(std::string(iface)) > 0; };
    w.endpoint_on_underlay = [&m](std::string_view) { return ++m.looks, m.endpoint_route_ok; };
    w.tunnel_counter = [&m](std::string_view name) { return ++m.looks, name == "rx_bytes" ? m.rx : m.tx; };
    w.published_handshake = [&m] { return ++m.looks, m.handshake; };
    w.unix_now = [&m] { return ++m.looks, std::optional<int64_t>(m.unix_now); };
    w.echo_probe = [&m] {
        ++m.echo_calls;
        return m.echo_ok;
    };
    w.soft_rebind = [&m]() -> Result<NetworkRecoverResult> {
        m.effects.push_back("rebind");
        auto moved = rebind_underlay([&m] {
            RouteRefreshResult r;
            r.refreshed = m.route_moves;
            if (m.route_moves && m.current) m.recorded = *m.current;
            return r;
        });
        if (!moved) return moved;
        return finish_rebind(std::move(moved).value(), [&m] { return m.healthy_after_rebind; });
    };
    w.release = [&m](const FlightGuard&) {
        m.effects.push_back("release");
        if (m.release_removes_tunnel) m.tunnel = false;
        return m.release_clean;
    };
    w.rebuild = [&m]() -> Result<bool> {
        m.effects.push_back("rebuild");
        if (!m.rebuild_ok) return Result<bool>::fail("bring-up failed");
        m.tunnel = true;
        return true;
    };
    w.block_remains = [&m] { return ++m.looks, m.blocked; };
    return w;
}

// Every process-wide memory of the follower back to its start, a scratch
// HOME with reconnect-wanted in it, and the fake clock at 0.
class StepTest : public scratch::Env {
protected:
    void SetUp() override {
        Env::SetUp();
        reset_all();
        set_clock(0ms);
        set_mono_clock_for_tests(fake_now);
        scratch::fs::create_directories(state());
        scratch::write_file(state() / "reconnect-wanted", "1\n");
    }
    void TearDown() override {
        set_mono_clock_for_tests(nullptr);
        reset_all();
        Env::TearDown();
    }
    static void reset_all() {
        USER_HOLD.store(false);
        UNDERLAY_RECONNECTING.store(false);
        UNDERLAY_GAVE_UP.store(false);
        TUNNEL_STALLED.store(false);
        clear_underlay_notice();
        {
            std::lock_guard follow(FOLLOW.lock);
            reset_follow_memory(FOLLOW.value, false);
            std::lock_guard stall(STALL.lock);
            STALL.value = StallTracker{};
        }
        flight_gate_reset_for_tests();
        path_lease_reset_for_tests();
        connect_guard_reset_for_tests();
    }
    static std::string notice() {
        std::lock_guard lock(UNDERLAY_NOTICE.lock);
        return UNDERLAY_NOTICE.value;
    }

    NetworkRecoverResult step_at(std::chrono::milliseconds t) {
        set_clock(t);
        auto r = recover_network_switch_with(world_of(machine));
        EXPECT_TRUE(r.ok()) << r.error();
        return r ? *r : NetworkRecoverResult{};
    }

    Machine machine;
};

}  // namespace step_world
