// The connect command: turns a tunnel request into a running tunnel and
// arms the network-change watcher.
#pragma once

#include "core/result.h"
#include "session/tunnel_config.h"
#include "shell/framework.h"

#include <nlohmann/json.hpp>

#include <string>

// The answer of connect, disconnect and recovery.
struct ConnectResult {
    bool success = false;
    std::string message;
    std::string mode = "wireguard";
    std::string peer_id;
};

nlohmann::ordered_json connect_result_json(const ConnectResult& result);

// Finds the engines, writes the runtime files, renders the bring-up and
// runs it as root: through polkit, or, inside the watcher's soft work,
// by replaying the saved reconnect.sh. A success or an error text.
Result<std::string> bring_up_wireguard(const AppHandle& app, const WgTunnelConfig& config);

// The user wants the tunnel that runs now: the network-change watcher
// follows it (and rebuilds it from the saved configuration) from here on.
void follow_running_tunnel(const AppHandle& app);

// Runs on the task runtime; waits on the blocking pool.
ConnectResult connect_wireguard(WgTunnelConfig config, const AppHandle& app);

// The command body: the bridge's refusal for an argument it cannot take,
// otherwise a ConnectResult.
Answer connect_wireguard_body(const nlohmann::json& args, const AppHandle& app);
Answer wireguard_available_body(const nlohmann::json& args, const AppHandle& app);
