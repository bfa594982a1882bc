// The watcher's decision step as timelines on a scripted machine with a
// fake clock: what each step answers, what it did to the system, and the
// flags and notice the interface is shown.
#include "network_switch/decision_step.h"
#include "network_switch/rebind.h"

#include "step_world.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

namespace {

using namespace step_world;
using namespace scratch;

// Fixed Unix time that handshake ages are counted back from. The fake monotonic clock runs
// separately from 0, so tests that need both to advance have to move unix_now themselves.
constexpr int64_t kNow = 1'700'000'000;
const std::string kReconnecting(kReconnectingNotice);

// One decision step. The change is applied before the step runs, so the action expected here is
// already the answer to that change.
struct Tick {
    // Absolute rather than relative to the previous tick: run passes it straight to step_at, so
    // ticks are listed in ascending order.
    int at;                                // seconds on the fake clock
    std::function<void(Machine&)> change;  // applied before the step
    std::string action;
};

// A start or after that is null is skipped, as is a null change in a tick; the row then plays on
// the default machine or checks only the actions.
struct Timeline {
    std::string name;
    std::function<void(Machine&)> start;
    std::vector<Tick> ticks;
    // Checked after the last tick: the machine, the notice, and the flags.
    std::function<void(const Machine&, const std::string& notice)> after;
};

// The tunnel is there but its endpoint route left the underlay and the
// handshake is old: unhealthy, and soft rebinds do not help.
void broken_path(Machine& m) {
    // The default machine answers a rebind with "soft_path". With route_moves and
    // healthy_after_rebind both off the session stays unhealthy, the answer becomes
    // "soft_path_pending", and the time towards a release keeps running.
    m.endpoint_route_ok = false;
    m.handshake = kNow - 300;
    m.route_moves = false;
    m.healthy_after_rebind = false;
}

// The handshake is dated from the machine's own clock instead of kNow, so it is recent at
// whichever tick this is applied.
void healthy_again(Machine& m) {
    m.tunnel = true;
    m.endpoint_route_ok = true;
    m.handshake = m.unix_now - 5;
}

class DecisionStep : public StepTest {
protected:
    // Decision memory, flags and notice are process-wide, so reset_all has to come first or one
    // timeline would inherit the give-up or back-off of the one before. The wish file is what
    // turns a missing tunnel into something to rebuild. A wrong action is reported without
    // stopping, so the later ticks still play.
    void run(const Timeline& tl) {
        SCOPED_TRACE(tl.name);
        reset_all();
        write_file(state() / "reconnect-wanted", "1\n");
        machine = Machine{};
        if (tl.start) tl.start(machine);
        for (const auto& tick : tl.ticks) {
            if (tick.change) tick.change(machine);
            const auto r = step_at(std::chrono::seconds(tick.at));
            EXPECT_EQ(r.action, tick.action) << "at " << tick.at << " s (" << r.message << ")";
        }
        if (tl.after) tl.after(machine, notice());
    }
};

// Rows share nothing but the default machine. In the row that loses its underlay at 100 s, the
// failures up to 41 s are forgotten: the new network at 101 s gets a try at once, the next is due
// 2 s later and so runs at 120 s, and the one after that waits 5 s, which makes 122 s a "wait"
// instead of a give-up.
TEST_F(DecisionStep, Timelines) {
    // Released, four failed rebuilds, and the kill switch found gone just
    // before the give-up: what the notice says then depends on the release.
    const std::vector<Tick> give_up_unblocked = {{0, nullptr, "soft_path_pending"},
                                                 {18, nullptr, "released"},
                                                 {19, nullptr, "rebuild_failed"},
                                                 {21, nullptr, "rebuild_failed"},
                                                 {26, nullptr, "rebuild_failed"},
                                                 {41, nullptr, "rebuild_failed"},
                                                 {119, [](Machine& m) { m.blocked = false; }, "rebuild_failed"},
                                                 {120, nullptr, "gave_up"}};
    // The times in the broken-path rows follow from the limits. Unhealthy at 0, the session is
    // released at 18 s. The first rebuild at 19 s has no delay, and each failure adds the next
    // one: 19+2=21, 21+5=26, 26+15=41, 41+30=71, 71+30=101. The next would be due at 131 s, but
    // 120 s after the start with at least four failures the give-up comes first.
    const Timeline timelines[] = {
        {"a new default route counts once it has stayed 2 s",
         nullptr,
         {{0, nullptr, "noop"},
          {1, [](Machine& m) { m.current = "wlan0|10.0.0.1"; }, "noop"},
          {2, nullptr, "noop"},
          {3, nullptr, "soft_path"},
          {4, nullptr, "noop"}},
         [](const Machine& m, const std::string& notice) {
             // The new route is first seen at 1 s, is 1 s old at 2 s and counts at 3 s. A single
             // rebind shows that the step at 4 s did not repeat it, since the new key has been
             // recorded by then.
             EXPECT_EQ(m.count("rebind"), 1u);
             EXPECT_EQ(m.recorded, "wlan0|10.0.0.1");
             EXPECT_EQ(notice, "");
             std::lock_guard follow(FOLLOW.lock);
             EXPECT_EQ(FOLLOW.value.pending_key, "") << "forgotten once the session is healthy";
         }},
        {"a route that flips back within 2 s never counts",
         nullptr,
         {{0, nullptr, "noop"},
          {1, [](Machine& m) { m.current = "wlan0|10.0.0.1"; }, "noop"},
          {2, [](Machine& m) { m.current = "eth0|192.168.1.1"; }, "noop"},
          {3, [](Machine& m) { m.current = "wlan0|10.0.0.1"; }, "noop"},
          {4, nullptr, "noop"},
          {5, nullptr, "soft_path"}},
         [](const Machine& m, const std::string&) { EXPECT_EQ(m.count("rebind"), 1u); }},
        {"the recorded interface going down with no other route counts at once",
         [](Machine& m) {
             // Keeps the rebind from healing the session, so that the notice and the flag are
             // still up when the row is checked.
             m.route_moves = false;
             m.healthy_after_rebind = false;
         },
         {{0,
           [](Machine& m) {
               // Both halves are needed to skip the 2 s settling: no current underlay, and the
               // recorded interface itself among those gone. The next row clears only the route
               // and has to wait.
               m.current.reset();
               m.gone = {"eth0"};
           },
           "soft_path_pending"}},
         [](const Machine&, const std::string& notice) {
             EXPECT_EQ(notice, kReconnecting);
             EXPECT_TRUE(UNDERLAY_RECONNECTING.load());
         }},
        {"an underlay that only left the routes settles first",
         [](Machine& m) {
             // With eth0 not reported gone, the missing route is treated like any other change:
             // seen at 0, still settling at 1 s, counted at 2 s.
             m.route_moves = false;
             m.healthy_after_rebind = false;
         },
         {{0, [](Machine& m) { m.current.reset(); }, "noop"},
          {1, nullptr, "noop"},
          {2, nullptr, "soft_path_pending"}},
         nullptr},
        {"unhealthy: soft rebinds for 18 s, then a release; a tunnel left after a clean one gets soft rebinds",
         [](Machine& m) {
             broken_path(m);
             // The release leaves the tunnel standing but counts as clean, so the steps at 20 and
             // 60 s go back to soft rebinds. An unclean one, as in the next row, is repeated
             // instead.
             m.release_removes_tunnel = false;
         },
         {{0, nullptr, "soft_path_pending"},
          {10, nullptr, "soft_path_pending"},
          {17, nullptr, "soft_path_pending"},
          {18, nullptr, "released"},
          {20, nullptr, "soft_path_pending"},
          {60, nullptr, "soft_path_pending"}},
         [](const Machine& m, const std::string& notice) {
             EXPECT_EQ(m.count("release"), 1u);
             EXPECT_EQ(notice, kReconnecting);
         }},
        {"after an unclean release a tunnel still there is released again",
         [](Machine& m) {
             broken_path(m);
             m.release_removes_tunnel = false;
             // This alone makes the step at 20 s release again, only 2 s after the first release
             // and without a new 18 s of soft rebinds.
             m.release_clean = false;
         },
         {{0, nullptr, "soft_path_pending"}, {18, nullptr, "released"}, {20, nullptr, "released"}},
         nullptr},
        {"rebuilds back off 0/2/5/15/30 s; 4 failures and 120 s give up, the machine still blocked; gave_up is sticky",
         [](Machine& m) { broken_path(m); },
         {{0, nullptr, "soft_path_pending"},
          {18, nullptr, "released"},
          {19, nullptr, "rebuild_failed"},
          {20, nullptr, "wait"},
          {21, nullptr, "rebuild_failed"},
          {25, nullptr, "wait"},
          {26, nullptr, "rebuild_failed"},
          {40, nullptr, "wait"},
          {41, nullptr, "rebuild_failed"},
          {70, nullptr, "wait"},
          {71, nullptr, "rebuild_failed"},
          {100, nullptr, "wait"},
          {101, nullptr, "rebuild_failed"},
          {119, nullptr, "wait"},
          {120, nullptr, "gave_up"},
          {122, healthy_again, "noop"},
          {124, [](Machine& m) { m.tunnel = false; }, "noop"}},
         [](const Machine& m, const std::string& notice) {
             // The tries at 19, 21, 26, 41, 71 and 101 s. The steps between them answer "wait" and
             // must not touch the machine.
             EXPECT_EQ(m.count("rebuild"), 6u);
             EXPECT_EQ(m.count("release"), 1u) << "no second release of a tunnel that is gone";
             // The tunnel was healthy again at 122 s, which would normally clear the notice; after
             // a give-up it stays, and the tunnel lost at 124 s is not rebuilt either.
             EXPECT_EQ(notice, std::string(kCouldNotFollowNotice)) << "left as the give-up set it";
             EXPECT_TRUE(UNDERLAY_GAVE_UP.load());
             EXPECT_FALSE(UNDERLAY_RECONNECTING.load());
         }},
        {"a clean release with nothing of the kill switch left at the give-up offers the plain reconnect",
         [](Machine& m) { broken_path(m); },
         give_up_unblocked,
         [](const Machine&, const std::string& notice) { EXPECT_EQ(notice, "Tap to reconnect"); }},
        {"the give-up after an unclean release tells the user to restore the internet, however the machine looks",
         [](Machine& m) {
             broken_path(m);
             // The only difference from the row before. The kill switch is found gone at 119 s in
             // both, but after an unclean release that observation is not enough to offer the
             // plain reconnect.
             m.release_clean = false;
         },
         give_up_unblocked,
         [](const Machine&, const std::string& notice) { EXPECT_EQ(notice, std::string(kCouldNotFollowNotice)); }},
        {"losing the underlay forgets the failures: no give-up without 120 s of underlay",
         [](Machine& m) { broken_path(m); },
         {{0, nullptr, "soft_path_pending"},
          {18, nullptr, "released"},
          {19, nullptr, "rebuild_failed"},
          {21, nullptr, "rebuild_failed"},
          {26, nullptr, "rebuild_failed"},
          {41, nullptr, "rebuild_failed"},
          {100, [](Machine& m) { m.current.reset(); }, "wait"},
          {101, [](Machine& m) { m.current = "wlan0|10.0.0.1"; }, "rebuild_failed"},
          {120, nullptr, "rebuild_failed"},
          {122, nullptr, "wait"}},
         nullptr},
        {"a network that comes back in the last seconds before the give-up gets its try first, outside the back-off",
         [](Machine& m) { broken_path(m); },
         {{0, nullptr, "soft_path_pending"},
          {18, nullptr, "released"},
          {19, nullptr, "rebuild_failed"},
          {21, nullptr, "rebuild_failed"},
          {26, nullptr, "rebuild_failed"},
          {41, nullptr, "rebuild_failed"},
          {71, nullptr, "rebuild_failed"},
          {101, nullptr, "rebuild_failed"},
          {115,
           [](Machine& m) {
               // The last try was at 101 s, so the back-off alone would hold the next until 131 s,
               // past the give-up at 120 s. A changed underlay key gets its try immediately,
               // without the 2 s settling that a live tunnel's route change needs.
               m.current = "wlan0|10.0.0.1";
               m.rebuild_ok = true;
           },
           "rebuilt"},
          {120, nullptr, "noop"}},
         [](const Machine&, const std::string& notice) {
             EXPECT_EQ(notice, "");
             EXPECT_FALSE(UNDERLAY_GAVE_UP.load());
         }},
        {"that try failing too: the give-up follows, once the new network has had it",
         [](Machine& m) { broken_path(m); },
         {{0, nullptr, "soft_path_pending"},
          {18, nullptr, "released"},
          {19, nullptr, "rebuild_failed"},
          {21, nullptr, "rebuild_failed"},
          {26, nullptr, "rebuild_failed"},
          {41, nullptr, "rebuild_failed"},
          {71, nullptr, "rebuild_failed"},
          {101, nullptr, "rebuild_failed"},
          {119, [](Machine& m) { m.current = "wlan0|10.0.0.1"; }, "rebuild_failed"},
          {120, nullptr, "gave_up"}},
         [](const Machine& m, const std::string&) { EXPECT_EQ(m.count("rebuild"), 7u); }},
        {"a rebuild that works clears the memory, the flags and the notice",
         [](Machine& m) {
             // With no tunnel from the start there is nothing to release, so the very first step
             // goes straight to the rebuild, whose first try has no delay.
             m.tunnel = false;
             m.rebuild_ok = true;
         },
         {{0, nullptr, "rebuilt"}, {2, nullptr, "noop"}},
         [](const Machine&, const std::string& notice) {
             EXPECT_EQ(notice, "");
             EXPECT_FALSE(UNDERLAY_RECONNECTING.load());
             std::lock_guard follow(FOLLOW.lock);
             // A later outage therefore starts again at the front of the back-off, with no delay
             // before its first try.
             EXPECT_EQ(FOLLOW.value.attempts, 0u);
         }},
        {"no tunnel and no underlay: wait",
         [](Machine& m) {
             m.tunnel = false;
             m.current.reset();
         },
         {{0, nullptr, "wait"}, {30, nullptr, "wait"}},
         [](const Machine& m, const std::string& notice) {
             // Without a network not even a rebuild is tried, at 30 s as little as at 0, yet the
             // user is still told that the session is reconnecting.
             EXPECT_EQ(m.effects.size(), 0u);
             EXPECT_EQ(notice, kReconnecting);
         }},
    };
    for (const auto& tl : timelines) run(tl);
}

// Without the wish there is nothing to rebuild, and a healthy tunnel
// takes back a notice left over from earlier steps.
TEST_F(DecisionStep, QuietOutcomesClearTheNotice) {
    struct Case {
        std::string name;
        bool tunnel;
        bool wanted;
    };
    // The two cases reach "noop" by different ways: one has a working tunnel, the other has
    // neither a tunnel nor a wish for one. A missing tunnel with the wish still standing would be
    // rebuilt.
    for (const Case& c : {Case{"tunnel healthy and unchanged", true, true}, Case{"no tunnel, no wish", false, false}}) {
        SCOPED_TRACE(c.name);
        reset_all();
        machine = Machine{};
        machine.tunnel = c.tunnel;
        // The wish stands after reset_all, so only the case without it has to touch the file.
        if (!c.wanted) fs::remove(state() / "reconnect-wanted");
        // The notice and the flag are planted first; otherwise the checks that they end up cleared
        // would pass without the step doing anything.
        set_underlay_notice(kReconnectingNotice);
        UNDERLAY_RECONNECTING.store(true);
        const auto r = step_at(0s);
        EXPECT_EQ(r.action, "noop");
        EXPECT_EQ(r.message, "underlay unchanged");
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(notice(), "");
        EXPECT_FALSE(UNDERLAY_RECONNECTING.load());
        EXPECT_TRUE(machine.effects.empty());
    }
}

TEST_F(DecisionStep, UserHoldIsIdleWithoutLookingOrActing) {
    // The machine is made to need both a release and a rebuild, so an idle answer can only come
    // from the hold.
    broken_path(machine);
    machine.tunnel = false;
    USER_HOLD.store(true);
    UNDERLAY_RECONNECTING.store(true);
    // The later times lie beyond the 18 s release limit and the 120 s give-up limit, showing that
    // no amount of waiting wakes a held session.
    for (int t : {0, 30, 200}) {
        const auto r = step_at(std::chrono::seconds(t));
        EXPECT_EQ(r.action, "idle");
        EXPECT_EQ(r.message, "user disconnected");
    }
    // Zero looks means that the hold is checked before the machine is asked anything, not merely
    // before acting on the answer.
    EXPECT_EQ(machine.looks, 0);
    EXPECT_EQ(machine.echo_calls, 0);
    EXPECT_TRUE(machine.effects.empty());
    EXPECT_FALSE(UNDERLAY_RECONNECTING.load());
}

TEST_F(DecisionStep, AGiveUpEndsOnlyWithTheNextConnectOrDisconnect) {
    {
        // The give-up is written straight into the memory instead of being played out over 120 s.
        // The braces drop the lock before the step reads the same memory.
        std::lock_guard follow(FOLLOW.lock);
        FOLLOW.value.gave_up = true;
    }
    machine.tunnel = false;
    EXPECT_EQ(step_at(0s).action, "noop");
    clear_underlay_watch();
    EXPECT_EQ(step_at(2s).action, "noop") << "a watcher start keeps the give-up";
    // Marking the wish is what a new connect does, and it lifts the give-up. The failed rebuild in
    // the next step is the proof: a session still given up would have answered "noop".
    mark_reconnect_wanted();
    EXPECT_EQ(step_at(4s).action, "rebuild_failed");
}

// Root could not put back a kill switch or route removed from outside:
// the session ends as a give-up with Restore internet as the way out,
// once, and nothing is torn down. Without a tunnel the report means
// nothing.
TEST_F(DecisionStep, ALostProtectionEndsTheSessionWithRestoreInternet) {
    bool lost = true;
    StepWorld w = world_of(machine);
    w.protection_lost = [&lost] { return lost; };
    const auto r = recover_network_switch_with(w);
    // Stops the test before the result is dereferenced, should the step have returned an error.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, "gave_up");
    EXPECT_EQ(r->message, std::string(kProtectionLostNotice));
    EXPECT_NE(r->message.find("Restore internet"), std::string::npos);
    EXPECT_TRUE(UNDERLAY_GAVE_UP.load());
    EXPECT_EQ(notice(), std::string(kProtectionLostNotice));
    EXPECT_TRUE(machine.effects.empty());
    // The report is still "lost" here, so the silence comes from the remembered give-up and not
    // from a protection that was restored.
    EXPECT_EQ(recover_network_switch_with(w)->action, "noop") << "said once";

    reset_all();
    machine = Machine{};
    machine.tunnel = false;
    w = world_of(machine);
    w.protection_lost = [] { return true; };
    // Removing the wish matters: with no tunnel but a rebuild still wanted, the same report does
    // end the session, as the next test shows.
    fs::remove(state() / "reconnect-wanted");
    EXPECT_EQ(recover_network_switch_with(w)->action, "noop");
    EXPECT_FALSE(UNDERLAY_GAVE_UP.load());

    reset_all();
    machine = Machine{};
    w = world_of(machine);
    // The control case: the same healthy machine with its protection intact stays quiet, so the
    // give-up above was caused by the report alone.
    w.protection_lost = [] { return false; };
    EXPECT_EQ(recover_network_switch_with(w)->action, "noop");
    EXPECT_FALSE(UNDERLAY_GAVE_UP.load());
}

// The closed kill switch of a release (no tunnel, a rebuild wanted) and of
// a give-up is guarded too: root's "lost" ends the hold with Restore
// internet, said once.
TEST_F(DecisionStep, ALostClosedKillSwitchIsSaidInTheReleaseAndTheGiveUp) {
    machine.tunnel = false;
    // No tunnel with the wish set is the state a release leaves behind. An ordinary step would try
    // a rebuild now; the lost report has to be handled before that.
    mark_reconnect_wanted();
    StepWorld w = world_of(machine);
    w.protection_lost = [] { return true; };
    auto r = recover_network_switch_with(w);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, "gave_up");
    EXPECT_EQ(notice(), std::string(kProtectionLostNotice));
    EXPECT_TRUE(machine.effects.empty()) << "no rebuild over a lost hold";
    EXPECT_EQ(recover_network_switch_with(w)->action, "noop") << "said once";

    reset_all();
    machine = Machine{};
    machine.tunnel = false;
    {
        std::lock_guard follow(FOLLOW.lock);
        FOLLOW.value.gave_up = true;
    }
    // Captured by reference so the report can change between steps. While the hold is intact a
    // given-up session stays silent; once it is lost, "gave_up" is answered a second time so that
    // the notice can be replaced.
    bool lost = false;
    w = world_of(machine);
    w.protection_lost = [&lost] { return lost; };
    EXPECT_EQ(recover_network_switch_with(w)->action, "noop");
    lost = true;
    r = recover_network_switch_with(w);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, "gave_up");
    EXPECT_EQ(notice(), std::string(kProtectionLostNotice));
    EXPECT_EQ(recover_network_switch_with(w)->action, "noop") << "said once";
}

// Probes of a stalled tunnel (rx flat while tx grows, handshake 181 s old)
// come at once, then 30, 60 and every 120 s later; a good one restarts the
// tracker.
TEST_F(DecisionStep, StallProbesAreRationed) {
    struct Case {
        std::string name;
        int64_t handshake_age;  // 0: none published
        bool tx_grows;
        bool echo_ok;
        int until;
        // The list has to match exactly, so a probe too many fails the case just like a missing
        // one.
        std::vector<int> due;  // seconds at which a probe became due
        bool stalled_at_end;
    };
    // Handshake stale: the first probe is due after 15 s, then 15+30=45, 45+60=105, 105+120=225
    // and 225+120=345. No handshake: the same steps from 20 s. With good probes the one at 15 s
    // resets the tracker, the step at 16 s starts it anew and 16+15=31 is the next, which gives a
    // spacing of 16 s.
    const Case cases[] = {
        {"stale handshake, probes fail", 181, true, false, 360, {15, 45, 105, 225, 345}, true},
        {"a handshake 180 s old is not stale yet", 180, true, false, 360, {}, false},
        {"nothing sent: not a stall", 181, false, false, 360, {}, false},
        {"no handshake at all: 20 s", 0, false, false, 360, {20, 50, 110, 230, 350}, true},
        {"a good probe restarts the tracker", 181, true, true, 63, {15, 31, 47, 63}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        machine = Machine{};
        // These two keep the same tunnel in place through the rebinds and releases that a stalled
        // session brings, so the stall can be followed for the full 360 s.
        machine.route_moves = false;
        machine.release_removes_tunnel = false;
        machine.echo_ok = c.echo_ok;
        std::vector<int> due;
        std::optional<MonoInstant> last_next;
        for (int t = 0; t <= c.until; ++t) {
            machine.unix_now = kNow + t;
            // Dated anew each second so that the age stays constant. Left alone, the handshake of
            // the 180 s case would be 181 s old one step later and count as stale.
            machine.handshake = c.handshake_age ? machine.unix_now - c.handshake_age : 0;
            // Only tx is moved; rx is never touched, which is the flat receive side of a stall.
            if (c.tx_grows) machine.tx += 100;
            // Echo calls alone would overcount the failing cases, because an unhealthy session
            // with a stale handshake also asks the echo. They are therefore used only where probes
            // succeed, and failed ones are recognised by next_probe moving on.
            const int calls = machine.echo_calls;
            step_at(std::chrono::seconds(t));
            std::optional<MonoInstant> next;
            {
                std::lock_guard stall(STALL.lock);
                next = STALL.value.next_probe;
            }
            // A due probe moves next_probe on, or resets it when it succeeded.
            if ((next && next != last_next) || (c.echo_ok && machine.echo_calls > calls)) due.push_back(t);
            last_next = next;
            // The flag follows the first probe within the same step: set when it failed, still
            // clear when it succeeded.
            if (!c.due.empty() && t == c.due[0]) {
                EXPECT_EQ(TUNNEL_STALLED.load(), !c.echo_ok) << t;
            }
        }
        EXPECT_EQ(due, c.due);
        EXPECT_EQ(TUNNEL_STALLED.load(), c.stalled_at_end);
    }
}

// In doubt (the session was unhealthy before), a fresh handshake is enough
// to call it healthy; a stale one asks the echo probe, which here fails.
TEST_F(DecisionStep, InDoubtAHandshakeFreshThrough180SecondsKeepsTheSessionHealthy) {
    // The limit is inclusive: 180 s is still fresh, 181 s is not.
    for (const auto& [age, healthy] : {std::pair{179, true}, std::pair{180, true}, std::pair{181, false}}) {
        SCOPED_TRACE(age);
        reset_all();
        machine = Machine{};
        // With the echo failing, a session can be called healthy here only on the strength of its
        // handshake.
        machine.echo_ok = false;
        machine.handshake = machine.unix_now - age;
        {
            std::lock_guard follow(FOLLOW.lock);
            // This is what puts the step in doubt: the session is already marked unhealthy when
            // the step begins.
            FOLLOW.value.unhealthy_since = fake_now();
        }
        step_at(0s);
        EXPECT_EQ(machine.echo_calls, healthy ? 0 : 1);
        if (healthy) {
            EXPECT_TRUE(machine.effects.empty());
            std::lock_guard follow(FOLLOW.lock);
            EXPECT_FALSE(FOLLOW.value.unhealthy_since);
        }
    }
}

TEST_F(DecisionStep, WhileAConnectHoldsTheTunnelTheStallTrackerStaysReset) {
    machine.handshake = 0;
    // Lives until the end of the test, so every step up to 60 s sees a connect in flight.
    ConnectFlight flight;
    for (int t = 0; t <= 60; t += 5) step_at(std::chrono::seconds(t));
    std::lock_guard stall(STALL.lock);
    EXPECT_FALSE(STALL.value.since.has_value());
    EXPECT_FALSE(TUNNEL_STALLED.load());
}

// --- Decided: a connect in flight and an open recovery exception win ----

// A machine one step away from a release, and one from a rebuild.
void about_to_release(Machine& m) {
    // The unhealthy time is backdated by 30 s, past the 18 s limit, so the next step would release
    // at once. It goes into the global memory, so this has to run after reset_all.
    broken_path(m);
    std::lock_guard follow(FOLLOW.lock);
    FOLLOW.value.unhealthy_since = fake_now() - 30s;
}
// Enough on its own, because the wish to reconnect stands after reset_all and the first rebuild
// has no delay.
void about_to_rebuild(Machine& m) { m.tunnel = false; }

TEST_F(DecisionStep, AConnectOrARecoveryExceptionMakesReleaseAndRebuildWait) {
    struct Case {
        std::string name;
        void (*setup)(Machine&);
        std::string effect;
    };
    for (const Case& c : {Case{"release", about_to_release, "release"}, Case{"rebuild", about_to_rebuild, "rebuild"}}) {
        SCOPED_TRACE(c.name);
        // A connect running, then its guard time after the end.
        reset_all();
        machine = Machine{};
        c.setup(machine);
        {
            // Ends with the braces, so the step at 4 s runs with no connect in flight and is held
            // back only by the guard time that follows one.
            ConnectFlight flight;
            auto r = step_at(0s);
            EXPECT_EQ(r.action, "wait");
            EXPECT_EQ(r.message, kReconnecting);
            EXPECT_FALSE(r.changed);
        }
        EXPECT_EQ(step_at(4s).action, "wait") << "the connect's guard time";
        EXPECT_EQ(machine.count(c.effect), 0u);
        EXPECT_EQ(notice(), kReconnecting);

        // An open recovery exception holding the lease; not once it aged out.
        reset_all();
        machine = Machine{};
        // Has to come before the setup and the lease, which are both timed by the fake clock; the
        // block above left it at 4 s.
        set_clock(0s);
        c.setup(machine);
        const auto owner = take_path_lease();
        ASSERT_TRUE(owner);
        {
            std::lock_guard lock(RECOVERY_OWNER.lock);
            // Names the holder of the lease as a recovery exception. The step respects it while
            // the lease is younger than 45 s, so 44 s still waits and 45 s acts.
            RECOVERY_OWNER.value = *owner;
        }
        EXPECT_EQ(step_at(0s).action, "wait");
        EXPECT_EQ(step_at(44s).action, "wait");
        EXPECT_EQ(machine.count(c.effect), 0u);
        step_at(45s);
        EXPECT_EQ(machine.count(c.effect), 1u) << "a lease 45 s old no longer counts";
    }
}

// The state letter follows the thread name, which stands in parentheses and may itself contain
// spaces or a ")". Searching from the end finds the right one: in "12 (a) b) S 1" the last ")" is
// followed by a space and then S. Without a readable state the answer is '?', which the caller's
// loop takes as not sleeping yet.
char thread_state(pid_t tid) {
    const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The step waits in the path-work gate behind other path work; a connect
// that starts meanwhile must still win when the step gets in.
TEST_F(DecisionStep, AConnectThatStartsWhileTheStepWaitsInTheGateWins) {
    for (auto setup : {about_to_release, about_to_rebuild}) {
        reset_all();
        machine = Machine{};
        setup(machine);
        std::atomic<pid_t> step_tid{0};
        StepWorld world = world_of(machine);
        world.current_underlay = [&] {
            // The kernel thread id is needed because the entries under /proc/self/task are named
            // by it. Publishing it from this hook also tells the test that the step has got past
            // its first look at the connect guard.
            step_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            return machine.current;
        };

        // Occupies the gate before the step starts, so the step is bound to queue behind it.
        auto other_path_work = FlightGuard::enter(FlightKind::PathWork);
        // The async policy is required: a deferred call would not run before get(), and the loop
        // below would wait for a thread that does not exist.
        auto step = std::async(std::launch::async, [&] { return recover_network_switch_with(world); });
        // Past its first look at the connect guard, the step sleeps only in
        // the gate.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((step_tid.load() == 0 || thread_state(step_tid.load()) != 'S') &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Not an ASSERT, because returning here would destroy the future first, and its destructor
        // would wait for a step that other_path_work still keeps in the gate.
        EXPECT_EQ(thread_state(step_tid.load()), 'S') << "the step never reached the gate";

        // The order is the point of the test: the connect begins while the step is asleep, and
        // only then is the gate opened. A step relying on its earlier look at the guard would
        // release or rebuild now.
        auto flight = std::make_unique<ConnectFlight>();
        other_path_work.reset();
        const auto r = step.get();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->action, "wait");
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
        flight.reset();
    }
}

// --- the soft rebind ---------------------------------------------------------

class Rebind : public StepTest {};

TEST_F(Rebind, ABusyLeaseAnswersInProgressAndMovesNothing) {
    const auto first = take_path_lease();
    ASSERT_TRUE(first);
    int moves = 0;
    // Stands in for moving the route and counts its calls, so the test can tell a refused rebind
    // from one that moved something and then answered "in_progress".
    const auto refresh = [&] {
        ++moves;
        return RouteRefreshResult{true, "", ""};
    };
    auto r = rebind_underlay(refresh);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->action, "in_progress");
    EXPECT_EQ(r->message, "path rebind already in progress");
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(moves, 0);

    release_path_lease(*first);
    r = rebind_underlay(refresh);
    EXPECT_EQ(r->action, "soft_path");
    EXPECT_EQ(r->message, "path updated");
    EXPECT_TRUE(r->changed);
    // The test does not release anything between the two rebinds, so the second succeeds only if
    // the first returned its own lease.
    r = rebind_underlay(refresh);
    EXPECT_EQ(r->action, "soft_path") << "the rebind gave its lease back";
}

TEST_F(Rebind, AUserDisconnectDuringTheMoveEndsIdleWithTheNoticeCleared) {
    set_underlay_notice(kReconnectingNotice);
    UNDERLAY_RECONNECTING.store(true);
    auto moved = rebind_underlay([] {
        // Runs inside the move, just as a disconnect arriving halfway would. The move itself still
        // reports success, so the idle ending has to come from the withdrawn wish.
        clear_reconnect_wanted();
        return RouteRefreshResult{true, "", ""};
    });
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(notice(), "");
    EXPECT_FALSE(UNDERLAY_RECONNECTING.load());
    // Even a session reported healthy ends idle: the disconnect outranks the result of the rebind.
    const auto r = finish_rebind(*moved, [] { return true; });
    EXPECT_EQ(r.action, "idle");
    EXPECT_EQ(r.message, "user disconnected");
    EXPECT_EQ(notice(), "");
}

TEST_F(Rebind, AfterwardsTheSessionDecidesTheNotice) {
    // Plants a route change still settling and an unhealthy session, to show which ending keeps
    // that memory and which forgets it.
    const auto pending = [] {
        std::lock_guard follow(FOLLOW.lock);
        FOLLOW.value.pending_key = "wlan0|10.0.0.1";
        FOLLOW.value.pending_since = fake_now();
        FOLLOW.value.unhealthy_since = fake_now();
    };
    const NetworkRecoverResult moved{true, "path updated", "soft_path"};

    pending();
    // The action stays "soft_path" because the path did move; that the session is still not
    // healthy shows only in the notice, the flag and the memory that is kept.
    auto r = finish_rebind(moved, [] { return false; });
    EXPECT_EQ(r.action, "soft_path");
    EXPECT_EQ(notice(), kReconnecting);
    EXPECT_TRUE(UNDERLAY_RECONNECTING.load());
    {
        std::lock_guard follow(FOLLOW.lock);
        EXPECT_EQ(FOLLOW.value.pending_key, "wlan0|10.0.0.1");
    }

    // The same move again, now with a healthy session. The notice and memory left by the unhealthy
    // ending must go, or the old change would go on counting.
    r = finish_rebind(moved, [] { return true; });
    EXPECT_EQ(r.action, "soft_path");
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(notice(), "");
    EXPECT_FALSE(UNDERLAY_RECONNECTING.load());
    std::lock_guard follow(FOLLOW.lock);
    EXPECT_EQ(FOLLOW.value.pending_key, "");
    EXPECT_FALSE(FOLLOW.value.pending_since);
    EXPECT_FALSE(FOLLOW.value.unhealthy_since);
}

}  // namespace

// A tunnel that stopped answering on the network it was built on, and
// rebuilds that failed there: the give-up names the silent server. A
// network that changed before or after the release keeps the network's
// words, also where the handshake from before the move was still fresh.
TEST_F(DecisionStep, AGiveUpOnTheSameNetworkNamesTheSilentServer) {
    struct Case {
        std::string name;
        bool stalled_at_start;  // unhealthy on the network it was built on
        // Applied once, at 5 s. In the rows stalled at the start the release has already happened
        // by then, so a new network arrives while rebuilds are failing.
        std::function<void(Machine&)> at_5s;
        std::string_view notice;
    };
    const auto stale = [](Machine& m) { m.handshake = m.unix_now - 300; };
    const Case cases[] = {
        {"same network throughout", true, nullptr, kServerSilentNotice},
        {"another network after the release", true, [](Machine& m) { m.current = "wlan0|10.0.0.1"; },
         kCouldNotFollowNotice},
        {"moved onto a network with no way to the server", false, nullptr, kCouldNotFollowNotice},
        {"moved, the old handshake fresh a while", false, stale, kCouldNotFollowNotice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        write_file(state() / "reconnect-wanted", "1\n");
        machine = Machine{};
        // With the echo failing and rebinds not healing, the session has no way back to healthy
        // once its handshake is stale, so each row runs on to a give-up.
        machine.echo_ok = false;
        machine.healthy_after_rebind = false;
        set_clock(0s);
        if (c.stalled_at_start) {
            machine.handshake = machine.unix_now - 300;
            std::lock_guard follow(FOLLOW.lock);
            // Thirty seconds of being unhealthy are past the 18 s limit, so the release comes at
            // the start, with the current network still the recorded one.
            FOLLOW.value.unhealthy_since = fake_now() - 30s;
        } else {
            machine.current = "wlan0|10.0.0.1";
            // The row with a later change keeps its fresh handshake until 5 s, when stale ages it.
            // In that time the session may look healthy on the new network, and the notice must
            // still blame the move.
            if (!c.at_5s) machine.handshake = machine.unix_now - 300;
        }
        bool gave_up = false;
        // One step per second until the give-up; 400 s is only a ceiling that keeps a session
        // which never gives up from looping on.
        for (int t = 0; t <= 400 && !gave_up; ++t) {
            if (t == 5 && c.at_5s) c.at_5s(machine);
            machine.tx += 100;  // sending, nothing received
            gave_up = step_at(std::chrono::seconds(t)).action == "gave_up";
        }
        EXPECT_TRUE(gave_up);
        EXPECT_EQ(machine.count("release"), 1u);
        EXPECT_EQ(notice(), std::string(c.notice));
    }
}
