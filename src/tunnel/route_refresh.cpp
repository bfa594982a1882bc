#include "tunnel/route_refresh.h"

#include "core/utf8_text.h"
#include "device/peer_check_token.h"
#include "privileged/render.h"
#include "privileged/runner.h"
#include "session/flight_gate.h"
#include "session/state_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Finds the new gateway and its interface as the desktop user, so that
// root only ever runs the rendered refresh. Prints "GW GW_IF"; either may
// be empty. The tunnel's own routes are passed over: a default route or a
// route to a public address through the tunnel names no underlay.
constexpr std::string_view kDetectHead = "set -euo pipefail\nIFACE=";
constexpr std::string_view kDetectBody = R"sh(
underlay_default() {
  # Reads every line, so that `ip` never writes into a closed pipe.
  ip -4 route show default | awk -v ifc="$IFACE" -v want="$1" '
    /blackhole/ { next }
    !found && /via/ {
      dev = ""
      for (i = 1; i < NF; i++) if ($i == "dev") { dev = $(i + 1); break }
      if (dev == "" || dev != ifc) { found = 1; print (want == "gw" ? $3 : dev) }
    }'
}
word_after() {
  awk -v key="$1" '{ for (i = 1; i < NF; i++) if ($i == key) { print $(i + 1); exit } }' <<<"$2"
}
GW="$(underlay_default gw)"
GW_IF="$(underlay_default dev)"
if [[ -z "$GW" ]]; then
  LINE="$(ip -4 route get 1.1.1.1 2>/dev/null | awk 'NR == 1')" || LINE=""
  if [[ "$LINE" != *"dev $IFACE"* ]]; then
    GW="$(word_after via "$LINE")"
    GW_IF="$(word_after dev "$LINE")"
  fi
fi
printf '%s %s\n' "$GW" "$GW_IF"
)sh";

struct Meta {
    std::string endpoint_ip, gateway, gw_if, iface;
};

// key=value lines, both trimmed, the last line of a key counting. An
// unreadable file reads as empty.
Meta read_meta(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = utf8_lossy(bytes.str());
    Meta meta;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_unicode_space(line.substr(0, eq));
        const std::string value(trim_unicode_space(line.substr(eq + 1)));
        if (key == "endpoint_ip") meta.endpoint_ip = value;
        else if (key == "gateway") meta.gateway = value;
        else if (key == "gw_if") meta.gw_if = value;
        else if (key == "iface") meta.iface = value;
    }
    return meta;
}

RouteRefreshResult through_helper(const fs::path& helper, const std::string& g0) {
    // Lets the helper read the peer afresh for the length of its run.
    const PeerCheckTokenGuard token = PeerCheckTokenGuard::install();
    auto ran = run_captured({"timeout", {"-k", "2", "10", "sudo", "-n", helper.string()}});
    if (!ran || !exited_successfully(ran->status)) return {false, g0, "path-adapt failed"};
    std::string out(trim_unicode_space(utf8_lossy(ran->out)));
    if (out.find("ok path-adapt") == std::string::npos) return {false, g0, "path-adapt made no change"};
    return {true, g0, std::move(out)};
}

RouteRefreshResult through_legacy_script(const Meta& meta, const fs::path& meta_file) {
    const std::string& g0 = meta.gateway;
    const std::string detect = std::string(kDetectHead) + shell_quote(meta.iface) + std::string(kDetectBody);
    auto ran = run_captured({"bash", {"-c", detect}});
    if (!ran) return {false, g0, "could not detect underlay gateway"};
    const std::string out = utf8_lossy(ran->out);
    const std::string_view line = std::string_view(out).substr(0, out.find('\n'));
    const size_t blank = line.find(' ');
    const std::string gw(trim_unicode_space(line.substr(0, blank)));
    const std::string gw_if(blank == std::string_view::npos ? "" : trim_unicode_space(line.substr(blank + 1)));
    if (gw.empty()) return {false, g0, "underlay gateway not ready yet"};
    if (gw == g0 && (gw_if.empty() || gw_if == meta.gw_if)) return {false, g0, "gateway unchanged"};

    auto dir = state_dir();
    if (!dir) return {false, g0, dir.error()};
    auto rendered = build_refresh_route_script_linux({.endpoint_ip = meta.endpoint_ip,
                                                      .new_gw = gw,
                                                      .new_gw_if = gw_if,
                                                      .meta_file = meta_file,
                                                      .iface = meta.iface});
    if (!rendered) return {false, g0, rendered.error()};
    const std::string& script = *rendered;
    // A copy to look at afterwards; root runs the text handed to it.
    const fs::path copy = *dir / "refresh-route.sh";
    if (auto written = write_plain_file(copy, script); !written)
        return {false, g0, "write refresh script: " + written.error()};
    (void)::chmod(copy.c_str(), 0700);
    if (auto moved = run_elevated_noninteractive(script); !moved) return {false, g0, moved.error()};
    return {true, gw, "endpoint route moved " + g0 + " \u2192 " + gw};
}

}  // namespace

nlohmann::ordered_json route_refresh_json(const RouteRefreshResult& r) {
    nlohmann::ordered_json j;
    j["refreshed"] = r.refreshed;
    j["gateway"] = r.gateway;
    j["message"] = r.message;
    return j;
}

RouteRefreshResult refresh_endpoint_route_linux() {
    auto dir = privileged_state_dir();
    if (!dir) return {false, "", dir.error()};
    const fs::path meta_file = *dir / "iface.meta";
    std::error_code ec;
    if (!fs::exists(meta_file, ec)) return {false, "", "not connected"};
    const Meta meta = read_meta(meta_file);
    // The stealth transport's local endpoint has no host route to move.
    if (meta.endpoint_ip.empty() || meta.endpoint_ip == "127.0.0.1")
        return {false, meta.gateway, "no endpoint host route to refresh"};

    // Path work is never refused, only made to wait its turn.
    const auto admitted = FlightGuard::enter(FlightKind::PathWork);
    const fs::path helper = installed_helper_path("path-adapt.sh");
    if (fs::exists(helper, ec)) return through_helper(helper, meta.gateway);
    return through_legacy_script(meta, meta_file);
}

Answer refresh_endpoint_route_body(const nlohmann::json&, const AppHandle&) {
    return Answer::of(route_refresh_json(refresh_endpoint_route_linux()));
}
