#include "tunnel/statistics.h"

// Not built yet: neutral statistics.
nlohmann::ordered_json wg_transfer_stats_json(const WgTransferStats& s) {
    nlohmann::ordered_json j;
    j["rx_bytes"] = s.rx_bytes;
    j["tx_bytes"] = s.tx_bytes;
    j["last_handshake_sec"] = s.last_handshake_sec;
    j["interface_up"] = s.interface_up;
    j["underlay_notice"] = s.underlay_notice;
    j["underlay_reconnecting"] = s.underlay_reconnecting;
    j["underlay_gave_up"] = s.underlay_gave_up;
    j["underlay_path_ok"] = s.underlay_path_ok;
    j["stalled"] = s.stalled;
    return j;
}
WgTransferStats wireguard_stats() { return {}; }
Answer wireguard_stats_body(const nlohmann::json&, const AppHandle&) {
    return Answer::of(wg_transfer_stats_json(wireguard_stats()));
}
