// The disconnect command: takes the tunnel and its kill switch down,
// through the installed teardown helper without a prompt where it can,
// else through the rendered teardown and polkit.
#pragma once

#include "core/result.h"
#include "session/flight_gate.h"
#include "shell/framework.h"
#include "tunnel/connect.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// One disconnect at a time (the flight gate); the success text
// "WireGuard disconnected" or "WireGuard disconnected (soft)", or an error
// text. Inside soft work (SoftElevationScope) it never prompts and keeps
// the installed helpers.
Result<std::string> bring_down_wireguard(const AppHandle& app);
// The watcher's release, for a caller already admitted to the flight gate
// that has looked at the tunnel once more after its wait there: the tunnel
// goes through the installed helper without a prompt, and the machine
// stays blocked (the closed kill switch and both blackhole routes) until
// the user disconnects or restores the internet. Nobody asked to leave the
// protection, so without the helper nothing is torn down.
Result<std::string> release_wireguard_keeping_block(const AppHandle& app, const FlightGuard& admitted);

// Whether a blackhole default route (IPv4) or the tesmora0 link is still
// there; true when neither could be asked about.
bool linux_kill_switch_remains_visible();

// What a failed interactive teardown tells the user.
std::string user_facing_disconnect_error(bool kill_switch_visible);

// Whether a line of an `ip route` listing is a blackhole default route,
// any case; with `metric_one`, only one with the words "metric 1".
bool route_listing_has_blackhole_default(std::string_view listing, bool metric_one);

// Runs on the task runtime; waits on the blocking pool. A plain disconnect
// first withdraws the reconnect wish and quiets the watcher.
ConnectResult disconnect_wireguard(bool soft, const AppHandle& app);

Answer disconnect_wireguard_body(const nlohmann::json& args, const AppHandle& app);
