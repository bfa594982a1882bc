#include "network_switch/decision_step.h"

#include "deployment.h"
#include "network_switch/rebind.h"
#include "privileged/runner.h"
#include "session/connect_guard.h"
#include "session/mono_clock.h"
#include "session/path_lease.h"
#include "session/reconnect_wish.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "session/underlay_probes.h"
#include "session/watch_memory.h"
#include "tunnel/connect.h"
#include "tunnel/disconnect.h"
#include "tunnel/live_tunnel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using namespace std::chrono_literals;
using R = Result<NetworkRecoverResult>;

constexpr std::string_view kTunnelIface = "tesmora0";
constexpr std::string_view kNoUnderlay = "<none>";
// A new underlay counts once it has been seen unchanged this long.
constexpr uint64_t kSettleSeconds = 2;
// Soft rebinds are tried this long before the tunnel is released.
constexpr uint64_t kSoftRebindSeconds = 18;
// Give up only after this long with an underlay and kGiveUpAttempts failed rebuilds.
constexpr uint64_t kGiveUpSeconds = 120;
constexpr uint32_t kGiveUpAttempts = 4;
constexpr std::chrono::seconds kStallBackoffMax{120};
constexpr uint64_t kStallFlatSeconds = 15;
constexpr uint64_t kStallFlatUnknownSeconds = 20;

NetworkRecoverResult idle() {
    UNDERLAY_RECONNECTING.store(false);
    return noop("idle", "user disconnected");
}

NetworkRecoverResult unchanged() { return noop("noop", "underlay unchanged"); }

void announce() {
    if (USER_HOLD.load()) return;
    UNDERLAY_RECONNECTING.store(true);
    set_underlay_notice(kReconnectingNotice);
}

NetworkRecoverResult wait_outcome() {
    announce();
    return noop("wait", kReconnectingNotice);
}

uint64_t rebuild_backoff_seconds(uint32_t attempts) {
    switch (attempts) {
        case 0: return 0;
        case 1: return 2;
        case 2: return 5;
        case 3: return 15;
        default: return 30;
    }
}

bool well_formed_iface(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

// Handshake age in whole seconds, saturating instead of overflowing.
int64_t age_of(int64_t now, int64_t then) {
    int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age))
        return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return age;
}

// What steps 1 to 10 saw and remembered, for the decision.
struct Verdict {
    bool tunnel = false;
    bool changed = false;
    bool present = false;
    bool healthy = false;
    uint64_t unhealthy_age = 0;
    bool released_cleanly = false;
    bool episode_old = false;
    uint32_t attempts = 0;
    std::optional<uint64_t> last_attempt_age;
    bool gave_up = false;
    bool wanted = false;
    // The current underlay's path key, and whether no rebuild was tried on
    // it yet although rebuilds failed on another one.
    std::string current_key;
    bool untried_network = false;
    // The tunnel stands on the underlay it was built on, and the network
    // did not change since the tunnel last received anything.
    bool on_recorded = false;
};

bool reconnect_wanted() {
    if (USER_HOLD.load()) return false;
    auto dir = state_dir();
    if (!dir) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(*dir / "reconnect-wanted", ec);
}

Verdict look(const StepWorld& w) {
    Verdict v;
    v.tunnel = w.tunnel_present();
    const std::optional<std::string> current = w.current_underlay();
    const std::string recorded = v.tunnel ? w.recorded_underlay() : std::string();
    const std::string ck = current ? underlay_path_key(*current) : std::string();
    const std::string rk = underlay_path_key(recorded);

    bool gone = false;
    if (auto split = split_path_key(recorded); split && well_formed_iface(split->first))
        gone = w.interface_gone(split->first);

    const MonoInstant now = mono_now();
    {
        std::lock_guard follow(FOLLOW.lock);
        FollowMemory& m = FOLLOW.value;
        if (v.tunnel && gone && !rk.empty() && ck.empty()) {
            // The recorded interface went away with nothing to take over:
            // no reason to let that settle.
            m.pending_key = std::string(kNoUnderlay);
            m.pending_since = now;
            v.changed = true;
            v.present = false;
        } else {
            std::string old_key = std::exchange(m.pending_key, std::string());
            const std::optional<MonoInstant> old_since = std::exchange(m.pending_since, std::nullopt);
            if (rk.empty()) {
                v.present = !ck.empty();
            } else if (!ck.empty() && underlay_same(rk, ck)) {
                v.present = true;
            } else {
                const std::string candidate = ck.empty() ? std::string(kNoUnderlay) : ck;
                if (candidate == old_key) {
                    const uint64_t age = old_since ? whole_seconds_between(*old_since, now) : 0;
                    v.changed = age >= kSettleSeconds;
                    v.present = v.changed ? !ck.empty() : true;
                    m.pending_key = std::move(old_key);
                    m.pending_since = old_since;
                } else {
                    m.pending_key = candidate;
                    m.pending_since = now;
                    v.present = true;
                }
            }
        }
    }

    bool path_ok = true;
    const bool settled = v.changed || (!rk.empty() && !ck.empty() && underlay_same(rk, ck));
    if (v.tunnel && v.present && settled) {
        const auto split = split_path_key(ck);
        path_ok = w.endpoint_on_underlay(split ? split->first : std::string());
    }

    bool had_unhealthy = false;
    {
        std::lock_guard follow(FOLLOW.lock);
        had_unhealthy = FOLLOW.value.unhealthy_since.has_value();
    }

    bool handshake_known = false;
    int64_t handshake_age = 0;
    if (v.tunnel) {
        const int64_t handshake = w.published_handshake();
        const std::optional<int64_t> unix_now = w.unix_now();
        handshake_known = handshake != 0 && unix_now.has_value();
        if (handshake_known) handshake_age = age_of(*unix_now, handshake);
    }

    bool probe_due = false;
    bool received = false;
    if (v.tunnel && !USER_HOLD.load() && !connect_holds_tunnel()) {
        const uint64_t rx = w.tunnel_counter("rx_bytes");
        const uint64_t tx = w.tunnel_counter("tx_bytes");
        std::lock_guard stall_lock(STALL.lock);
        StallTracker& s = STALL.value;
        bool stalled = false;
        received = s.since && rx > s.rx;
        if (!s.since || rx != s.rx || tx < s.tx) {
            s.since = now;
            s.rx = rx;
            s.tx = tx;
            s.backoff = kStallBackoffStart;
            s.next_probe.reset();
        } else {
            const uint64_t flat = whole_seconds_between(*s.since, now);
            stalled = (flat >= kStallFlatSeconds && handshake_known && handshake_stale(handshake_age) &&
                       tx > s.tx) ||
                      (!handshake_known && flat >= kStallFlatUnknownSeconds);
        }
        if (stalled && (!s.next_probe || now >= *s.next_probe)) {
            probe_due = true;
            s.next_probe = now + s.backoff;
            s.backoff = std::min(s.backoff * 2, kStallBackoffMax);
        }
        TUNNEL_STALLED.store(stalled);
    } else {
        std::lock_guard stall_lock(STALL.lock);
        reset_stall_tracker(STALL.value);
        TUNNEL_STALLED.store(false);
    }

    // Health means nothing without a tunnel, and the echo probe would only
    // go out beside it.
    if (v.tunnel && v.present && path_ok) {
        const bool doubt = v.changed || had_unhealthy || probe_due;
        const bool fresh = handshake_known && handshake_fresh(handshake_age);
        v.healthy = !doubt || fresh || w.echo_probe();
    }
    if (v.healthy && probe_due) {
        std::lock_guard stall_lock(STALL.lock);
        reset_stall_tracker(STALL.value);
        TUNNEL_STALLED.store(false);
    }

    std::lock_guard follow(FOLLOW.lock);
    FollowMemory& m = FOLLOW.value;
    if (v.present) {
        if (!m.episode_since) m.episode_since = now;
    } else {
        m.episode_since.reset();
        m.attempts = 0;
        m.last_attempt.reset();
    }
    if (v.tunnel) {
        if (v.healthy) {
            m.unhealthy_since.reset();
            m.released_cleanly = false;
        } else if (!m.unhealthy_since) {
            m.unhealthy_since = now;
        }
        if (v.healthy && !v.changed) {
            m.attempts = 0;
            m.last_attempt.reset();
            m.episode_since.reset();
        }
    }
    // A fresh handshake from before a move proves nothing of the new
    // network: only traffic received there does.
    if (v.changed) m.moved_since_healthy = true;
    if (v.tunnel && v.healthy && !v.changed && received) m.moved_since_healthy = false;
    v.unhealthy_age = m.unhealthy_since ? whole_seconds_between(*m.unhealthy_since, now) : 0;
    v.released_cleanly = m.released_cleanly;
    v.episode_old = m.episode_since && whole_seconds_between(*m.episode_since, now) >= kGiveUpSeconds;
    v.attempts = m.attempts;
    if (m.last_attempt) v.last_attempt_age = whole_seconds_between(*m.last_attempt, now);
    v.gave_up = m.gave_up;
    v.current_key = ck;
    v.on_recorded = v.tunnel && !m.moved_since_healthy && path_ok && !rk.empty() && !ck.empty() && underlay_same(rk, ck);
    v.untried_network = !v.tunnel && !ck.empty() && m.attempts > 0 && !underlay_same(m.attempt_key, ck);
    v.wanted = reconnect_wanted();
    return v;
}

R soft_rebind(const StepWorld& w) {
    announce();
    return w.soft_rebind();
}

// SAME_KEY: the underlay the tunnel stood on when the network did not
// change under it; empty otherwise.
NetworkRecoverResult release(const StepWorld& w, const std::string& same_key) {
    if (USER_HOLD.load()) return idle();
    if (tunnel_claimed_elsewhere()) return wait_outcome();
    // The gate may keep us waiting behind other path work: whatever began
    // meanwhile is looked at again before anything is torn down.
    const FlightGuard admitted = *FlightGuard::enter(FlightKind::PathWork);
    if (USER_HOLD.load()) return idle();
    if (tunnel_claimed_elsewhere()) return wait_outcome();
    const bool clean = w.release(admitted);
    {
        std::lock_guard follow(FOLLOW.lock);
        FOLLOW.value.last_release_clean = clean;
        FOLLOW.value.release_key = same_key;
        if (clean) FOLLOW.value.released_cleanly = true;
    }
    announce();
    return NetworkRecoverResult{true, std::string(kReconnectingNotice), "released"};
}

// KEY is the underlay the attempt is made on, as the step saw it.
NetworkRecoverResult rebuild(const StepWorld& w, const std::string& key) {
    if (USER_HOLD.load()) return idle();
    if (tunnel_claimed_elsewhere()) return wait_outcome();
    announce();
    const FlightGuard admitted = *FlightGuard::enter(FlightKind::PathWork);
    if (USER_HOLD.load()) return idle();
    if (tunnel_claimed_elsewhere()) return wait_outcome();

    if (auto built = w.rebuild(); !built) {
        {
            std::lock_guard follow(FOLLOW.lock);
            if (FOLLOW.value.attempts < std::numeric_limits<uint32_t>::max()) ++FOLLOW.value.attempts;
            FOLLOW.value.last_attempt = mono_now();
            FOLLOW.value.attempt_key = key;
        }
        announce();
        return NetworkRecoverResult{false, std::string(kReconnectingNotice), "rebuild_failed"};
    }
    if (USER_HOLD.load()) return idle();
    std::lock_guard follow(FOLLOW.lock);
    reset_follow_memory(FOLLOW.value, /*keep_gave_up=*/true);
    {
        std::lock_guard stall(STALL.lock);
        reset_stall_tracker(STALL.value);
    }
    TUNNEL_STALLED.store(false);
    UNDERLAY_RECONNECTING.store(false);
    clear_underlay_notice();
    return NetworkRecoverResult{true, "reconnected", "rebuilt"};
}

// A release keeps the machine blocked, so the give-up normally tells the
// person to restore the internet; only a machine found open (nothing of the
// kill switch left) is offered the plain reconnect.
NetworkRecoverResult give_up(const StepWorld& w) {
    bool clean = true;
    bool same_network = false;
    {
        std::lock_guard follow(FOLLOW.lock);
        const FollowMemory& m = FOLLOW.value;
        clean = m.last_release_clean;
        same_network = !m.release_key.empty() && underlay_same(m.release_key, m.attempt_key);
    }
    const bool blocked = !clean || w.block_remains();
    {
        std::lock_guard follow(FOLLOW.lock);
        FOLLOW.value.gave_up = true;
    }
    UNDERLAY_RECONNECTING.store(false);
    UNDERLAY_GAVE_UP.store(true);
    // Every rebuild was tried on the network the silent tunnel stood on: it
    // was the server that stopped answering, not the network that moved.
    const std::string_view notice =
        !blocked ? kTapToReconnectNotice : same_network ? kServerSilentNotice : kCouldNotFollowNotice;
    set_underlay_notice(notice);
    return NetworkRecoverResult{true, std::string(notice), "gave_up"};
}

// Whether the loss of the protection was already said in this give-up:
// its word stands until Restore internet or the next connect clears it.
static std::atomic<bool> LOST_SAID{false};

// The session is not protected any more: it ends as a give-up does, with
// Restore internet as the way out. Nothing is torn down: Restore internet
// clears what is left.
NetworkRecoverResult protection_lost() {
    LOST_SAID.store(true);
    {
        std::lock_guard follow(FOLLOW.lock);
        FOLLOW.value.gave_up = true;
    }
    UNDERLAY_RECONNECTING.store(false);
    UNDERLAY_GAVE_UP.store(true);
    set_underlay_notice(kProtectionLostNotice);
    return NetworkRecoverResult{true, std::string(kProtectionLostNotice), "gave_up"};
}

bool tunnel_link_present() {
    std::error_code ec;
    return std::filesystem::exists(probe_roots().sys_class_net / std::string(kTunnelIface), ec);
}

bool interface_gone_in_sysfs(std::string_view iface) {
    const auto dir = probe_roots().sys_class_net / std::string(iface);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return !ec;
    std::ifstream in(dir / "operstate", std::ios::binary);
    if (!in) return false;
    std::string state;
    std::getline(in, state, '\0');
    if (in.bad()) return false;
    const auto first = state.find_first_not_of(" \t\r\n\v\f");
    const auto last = state.find_last_not_of(" \t\r\n\v\f");
    state = first == std::string::npos ? std::string() : state.substr(first, last - first + 1);
    for (char& c : state)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return state == "lowerlayerdown" || state == "notpresent" || state == "down";
}

std::optional<int64_t> unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch <= std::chrono::system_clock::duration::zero()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// Only the exit status counts; no shell sees the address.
bool echo_answers_through_tunnel() {
    if (!linux_iface_sysfs_stats(kTunnelIface).up) return false;
    return command_succeeded("curl", {"-fsS", "--max-time", "2", std::string(deployment::kIpEchoUrls[0])});
}

}  // namespace

NetworkRecoverResult noop(std::string_view action, std::string_view message) {
    return NetworkRecoverResult{false, std::string(message), std::string(action)};
}

bool tunnel_claimed_elsewhere() { return connect_holds_tunnel() || recovery_holds_path_lease(); }

bool release_tunnel(const std::optional<AppHandle>& app, const FlightGuard& admitted) {
    if (!app) return false;
    bool down = false;
    {
        const SoftElevationScope unattended;
        down = release_wireguard_keeping_block(*app, admitted).ok();
    }
    return down && !tunnel_link_present();
}

Result<bool> rebuild_from_saved_config(const std::optional<AppHandle>& app) {
    auto saved = read_last_config();
    if (!saved) return Result<bool>::fail(saved.error());
    WgTunnelConfig config = std::move(saved).value();
    config.address = ensure_host_cidr(config.address);
    if (auto valid = config.validate(); !valid) return Result<bool>::fail(valid.error());
    if (!app) return Result<bool>::fail("no application handle kept");
    const SoftElevationScope unattended;
    if (auto up = bring_up_wireguard(*app, config); !up) return Result<bool>::fail(up.error());
    return true;
}

StepWorld live_step_world() {
    StepWorld w;
    w.tunnel_present = tunnel_link_present;
    w.current_underlay = detect_underlay_fingerprint;
    w.recorded_underlay = recorded_underlay_fingerprint;
    w.interface_gone = interface_gone_in_sysfs;
    w.endpoint_on_underlay = endpoint_route_on_underlay;
    w.tunnel_counter = read_tunnel_counter;
    w.published_handshake = read_published_handshake;
    w.unix_now = unix_seconds_now;
    w.echo_probe = echo_answers_through_tunnel;
    w.soft_rebind = []() -> R {
        auto moved = rebind_underlay();
        if (!moved) return moved;
        return finish_rebind(std::move(moved).value());
    };
    w.release = [](const FlightGuard& admitted) { return release_tunnel(app_handle_for_recover(), admitted); };
    w.rebuild = [] { return rebuild_from_saved_config(app_handle_for_recover()); };
    w.block_remains = linux_kill_switch_remains_visible;
    w.protection_lost = tunnel_protection_lost;
    return w;
}

Result<NetworkRecoverResult> recover_network_switch_with(const StepWorld& w) {
    if (USER_HOLD.load()) return idle();
    const Verdict v = look(w);

    if (USER_HOLD.load()) return idle();
    // The closed kill switch of a release or a give-up is guarded as the
    // tunnel's was: once root says it could not be put back, the window
    // stops saying the machine is blocked.
    const bool lost = (v.tunnel || v.wanted || v.gave_up) && w.protection_lost && w.protection_lost();
    if (!lost) LOST_SAID.store(false);
    if (v.gave_up) return lost && !LOST_SAID.load() ? protection_lost() : unchanged();
    if (lost) return protection_lost();
    if (v.tunnel) {
        if (v.healthy && !v.changed) {
            UNDERLAY_RECONNECTING.store(false);
            clear_underlay_notice();
            return unchanged();
        }
        if (v.healthy || v.unhealthy_age < kSoftRebindSeconds || v.released_cleanly) return soft_rebind(w);
        return release(w, v.on_recorded ? v.current_key : std::string());
    }
    if (!v.wanted) {
        UNDERLAY_RECONNECTING.store(false);
        clear_underlay_notice();
        return unchanged();
    }
    if (!v.present) return wait_outcome();
    // A network that came (back) while rebuilds failed on another one, even
    // in the last seconds before the give-up or during the last attempt,
    // gets its own try at once: the failures said nothing about it.
    if (v.untried_network) return rebuild(w, v.current_key);
    if (v.attempts >= kGiveUpAttempts && v.episode_old) return give_up(w);
    if (v.last_attempt_age && *v.last_attempt_age < rebuild_backoff_seconds(v.attempts)) return wait_outcome();
    return rebuild(w, v.current_key);
}

Result<NetworkRecoverResult> recover_network_switch_linux() { return recover_network_switch_with(live_step_world()); }
