// A kill switch left behind by a crash, a killed application or a package
// swap: finding it, and clearing it with the kill-switch cleanup script,
// first without a prompt and then, unless soft work rules one out, with
// one polkit prompt.
#pragma once

#include "shell/framework.h"
#include "tunnel/live_tunnel.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

struct StaleKillSwitchStatus {
    bool blocked = false;  // leftovers are still there after the call
    bool cleared = false;  // leftovers were there and are gone now
    // This user's tunnel runs and works: nothing of it counts as leftovers,
    // and the window takes the session over.
    std::optional<LiveTunnel> live;
};

nlohmann::ordered_json stale_kill_switch_status_json(const StaleKillSwitchStatus& status);

// Adds the link names of TEXT (one a line) to NAMES: valid interface names
// only, never loopback, the tunnel or a virtual interface, each once.
void recorded_link_names(std::string_view text, std::vector<std::string>& names);

// Whether `resolvectl status LINK` output shows the link's DNS servers kept
// off the default route (a link without servers never counts).
bool link_status_route_left_off(std::string_view status);

// Blackhole default routes with metric 1 (IPv4 or IPv6) or the firewall
// table count always; a recorded physical link whose DNS default route is
// off counts only while no tesmora0 link exists.
bool stale_kill_switch_present();

// A live tunnel of this user answers at once, with nothing run; otherwise
// probes, clears where it can, probes again.
StaleKillSwitchStatus clear_stale_kill_switch_blocking();

// Runs on the task runtime; waits on the blocking pool. Both false when
// the job itself fails.
StaleKillSwitchStatus clear_stale_kill_switch();

// The command body; a live tunnel found is followed from then on, as after
// a connect, unless a disconnect or connect holds the session.
Answer clear_stale_kill_switch_body(const nlohmann::json& args, const AppHandle& app);
