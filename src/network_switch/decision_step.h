// One step of the network-change follower: it looks at the tunnel and the
// physical path under it, remembers what it saw (FOLLOW, STALL), and then
// leaves things alone, moves the endpoint route, releases the tunnel,
// rebuilds it from last-config.json, waits, or gives up with a notice.
#pragma once

#include "core/result.h"
#include "session/flight_gate.h"
#include "shell/framework.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct NetworkRecoverResult {
    bool changed = false;
    std::string message;
    std::string action;
};

// A result that changed nothing.
NetworkRecoverResult noop(std::string_view action, std::string_view message);

inline constexpr std::string_view kReconnectingNotice = "Reconnecting\u2026";
inline constexpr std::string_view kTapToReconnectNotice = "Tap to reconnect";
inline constexpr std::string_view kCouldNotFollowNotice =
    "The network changed and the VPN couldn't follow it. Tap Restore internet, then connect again.";
inline constexpr std::string_view kServerSilentNotice =
    "The VPN server stopped answering and the VPN couldn't reconnect. Tap Restore internet, then connect again.";
inline constexpr std::string_view kProtectionLostNotice =
    "The kill switch was removed from outside and couldn't be put back. Tap Restore internet, then connect again.";

// Everything the step looks at and everything it does to the system, so
// that tests can drive it through scripted worlds. live_step_world() gives
// the real ones.
struct StepWorld {
    std::function<bool()> tunnel_present;
    std::function<std::optional<std::string>()> current_underlay;
    std::function<std::string()> recorded_underlay;
    // The interface's directory is gone, or it reads down, lowerlayerdown
    // or notpresent. Only ever asked about a well-formed interface name.
    std::function<bool(std::string_view)> interface_gone;
    std::function<bool(std::string_view)> endpoint_on_underlay;
    std::function<uint64_t(std::string_view)> tunnel_counter;
    std::function<int64_t()> published_handshake;
    // Unix seconds; nothing while the system clock reads before the epoch.
    std::function<std::optional<int64_t>()> unix_now;
    // The tunnel interface is up and the IP-echo service answers through it.
    std::function<bool()> echo_probe;

    // rebind_underlay, then finish_rebind.
    std::function<Result<NetworkRecoverResult>()> soft_rebind;
    // The release, run while the step holds the path-work admission: the
    // tunnel goes and the machine stays blocked; true when it succeeded
    // and the tunnel is gone.
    std::function<bool(const FlightGuard&)> release;
    // The kill switch still blocks the machine (a blackhole default route
    // or the tunnel's link is there); asked at the give-up.
    std::function<bool()> block_remains;
    // The soft bring-up from last-config.json, run inside the admission.
    std::function<Result<bool>()> rebuild;
    // Root found the running tunnel's kill switch or routes removed from
    // outside and could not put them back. Unset reads as false.
    std::function<bool()> protection_lost;
};

StepWorld live_step_world();

// One decision step against the given world.
Result<NetworkRecoverResult> recover_network_switch_with(const StepWorld& world);

// One decision step against the real system. Only the soft rebind can
// make it answer an error text.
Result<NetworkRecoverResult> recover_network_switch_linux();

// The watcher's own release with the kept application handle: the tunnel
// goes, the machine stays blocked; clean when the teardown succeeded and
// the tunnel's link is gone. Without a handle nothing is torn down and the
// release is not clean.
bool release_tunnel(const std::optional<AppHandle>& app, const FlightGuard& admitted);

// The watcher's rebuild: last-config.json with its address completed and
// checked, brought up by replaying the stored reconnect helper. The error
// text is for logs and tests only.
Result<bool> rebuild_from_saved_config(const std::optional<AppHandle>& app);

// Whether the release and the rebuild must leave the tunnel alone for now:
// a connect holds it, or an open recovery exception holds the path lease.
bool tunnel_claimed_elsewhere();
