#include "tunnel/statistics.h"

#include "core/utf8_text.h"
#include "session/reconnect_wish.h"
#include "session/underlay_probes.h"

namespace {

constexpr std::string_view kReconnectingNotice = "Reconnecting\u2026";

// The recorded underlay is still the one in use and the endpoint's route
// leaves through it; nothing recorded trusts any current default route.
bool underlay_path_ok(UnderlayLook& look, const std::optional<std::string>& current) {
    if (!current) return false;
    const std::string recorded = look.recorded_underlay_fingerprint();
    if (recorded.empty()) return true;
    if (!underlay_same(recorded, *current)) return false;
    const auto split = split_path_key(*current);
    return split && look.endpoint_route_on_underlay(split->first);
}

}  // namespace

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
    j["underlay_present"] = s.underlay_present;
    return j;
}

WgTransferStats wireguard_stats() {
    // One look for the whole answer: the health test asks the same `ip`
    // questions as the path test just did.
    UnderlayLook look;
    // Without the bring-up's record the tunnel's usual name is asked.
    const std::string name(trim_unicode_space(look.privileged_file("iface").value_or("tesmora0")));
    WgTransferStats stats;
    if (!name.empty()) {
        const IfaceStats link = look.iface_stats(name);
        stats.rx_bytes = link.rx_bytes;
        stats.tx_bytes = link.tx_bytes;
        stats.interface_up = link.up;
        const auto current = look.detect_underlay_fingerprint();
        // A link without a gateway (mobile broadband) is a network too,
        // also while no endpoint route leads over it.
        stats.underlay_present = current.has_value() || look.default_link_up();
        stats.underlay_path_ok = underlay_path_ok(look, current);
        // Healthy again: the "Reconnecting…" the watcher left is stale. A
        // give-up or other notice still reaches the interface below.
        if (stats.interface_up && stats.underlay_path_ok && !USER_HOLD.load() && look.current_session_healthy()) {
            UNDERLAY_RECONNECTING.store(false);
            std::lock_guard lock(UNDERLAY_NOTICE.lock);
            if (trim_unicode_space(UNDERLAY_NOTICE.value) == kReconnectingNotice) UNDERLAY_NOTICE.value.clear();
        }
        stats.last_handshake_sec = look.read_published_handshake();
    }
    stats.underlay_notice = take_underlay_notice();
    stats.underlay_reconnecting = UNDERLAY_RECONNECTING.load();
    stats.underlay_gave_up = UNDERLAY_GAVE_UP.load();
    if (!name.empty()) stats.stalled = TUNNEL_STALLED.load();
    return stats;
}

Answer wireguard_stats_body(const nlohmann::json&, const AppHandle&) {
    return Answer::of(wg_transfer_stats_json(wireguard_stats()));
}
