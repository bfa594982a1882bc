// The statistics the interface polls while connected: the tunnel's
// counters, its newest handshake, whether the path under it still holds,
// and the network follower's flags and notice (taken: each notice is
// reported once).
#pragma once

#include "shell/framework.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

struct WgTransferStats {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    int64_t last_handshake_sec = 0;
    bool interface_up = false;
    std::string underlay_notice;
    bool underlay_reconnecting = false;
    bool underlay_gave_up = false;
    bool underlay_path_ok = false;
    bool stalled = false;
    // Some physical network is there at all (a link up with a default or
    // endpoint route): without one the window says so, rather than
    // blaming a network that blocks VPN connections.
    bool underlay_present = false;
};

nlohmann::ordered_json wg_transfer_stats_json(const WgTransferStats& stats);

// Never fails.
WgTransferStats wireguard_stats();

Answer wireguard_stats_body(const nlohmann::json& args, const AppHandle& app);
