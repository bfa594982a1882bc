#include "tunnel/stale_kill_switch.h"

#include "core/utf8_text.h"
#include "privileged/runner.h"
#include "privileged/scripts.h"
#include "session/flight_gate.h"
#include "session/state_paths.h"
#include "shell/runtime.h"
#include "tunnel/connect.h"
#include "tunnel/disconnect.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

using std::filesystem::path;

constexpr std::string_view kIgnoredPrefixes[] = {"tailscale", "docker", "veth", "br-", "virbr",
                                                 "tun",       "wg",     "zt",   "ifb"};

bool valid_link_name(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool physical_link(std::string_view name) {
    if (name == "lo" || name == "tesmora0") return false;
    for (auto prefix : kIgnoredPrefixes)
        if (name.starts_with(prefix)) return false;
    return true;
}

// The file's text; nothing when it is missing or unreadable.
std::string read_text(const path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every line's value after "gw_if=", one a line.
std::string gateway_links(std::string_view meta) {
    std::string values;
    size_t start = 0;
    while (start < meta.size()) {
        size_t end = meta.find('\n', start);
        if (end == std::string_view::npos) end = meta.size();
        const std::string_view line = meta.substr(start, end - start);
        if (line.starts_with("gw_if=")) {
            values.append(line.substr(6));
            values += '\n';
        }
        start = end + 1;
    }
    return values;
}

std::vector<std::string> recorded_links() {
    std::vector<std::string> names;
    auto dir = privileged_state_dir();
    if (!dir) return names;
    recorded_link_names(read_text(*dir / "iface.meta.links"), names);
    recorded_link_names(gateway_links(read_text(*dir / "iface.meta")), names);
    return names;
}

// `ip`, `nft` and `resolvectl` come from the search path: these are the
// desktop user's own, unprivileged probes.
bool blackhole_routes_left() {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"route", "show"},
                                                 std::vector<std::string>{"-6", "route", "show"}}) {
        auto listing = run_captured({"ip", args});
        if (!listing || !exited_successfully(listing->status)) continue;
        if (route_listing_has_blackhole_default(utf8_lossy(listing->out), true)) return true;
    }
    return false;
}

bool dns_default_route_off(const std::string& link) {
    auto status = run_captured({"timeout", {"5", "resolvectl", "status", link}});
    if (!status || !exited_successfully(status->status)) return false;
    return link_status_route_left_off(status->out);
}

bool regular_file(const path& file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec);
}

StaleKillSwitchStatus found(bool blocked, bool cleared) { return {blocked, cleared, std::nullopt}; }

// Runs a cleanup copy as root without a prompt; works only where the user
// may run /bin/bash through sudo without a password.
void cleanup_without_prompt(const path& script) {
    if (regular_file(script)) (void)command_succeeded("timeout", {"20", "sudo", "-n", "/bin/bash", script.string()});
}

}  // namespace

nlohmann::ordered_json stale_kill_switch_status_json(const StaleKillSwitchStatus& status) {
    nlohmann::ordered_json j;
    j["blocked"] = status.blocked;
    j["cleared"] = status.cleared;
    if (status.live) {
        nlohmann::ordered_json live;
        live["peer_id"] = status.live->peer_id;
        live["transport"] = status.live->transport;
        live["dns"] = status.live->dns;
        live["endpoint"] = status.live->endpoint;
        j["live"] = std::move(live);
    }
    return j;
}

void recorded_link_names(std::string_view text, std::vector<std::string>& names) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view name = trim_unicode_space(line);
        if (!valid_link_name(name) || !physical_link(name)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
}

// systemd-resolved reads "-DefaultRoute" on every link that has no DNS
// server, whatever was asked of it: only a link that has servers and still
// keeps them off the default route can be one this client left so.
bool link_status_route_left_off(std::string_view status) {
    bool off = false, servers = false;
    size_t start = 0;
    while (start < status.size()) {
        size_t end = status.find('\n', start);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = trim_unicode_space(status.substr(start, end - start));
        start = end + 1;
        if (line.find("-DefaultRoute") != std::string_view::npos) off = true;
        constexpr std::string_view kServers = "DNS Servers:";
        if (line.starts_with(kServers) && !trim_unicode_space(line.substr(kServers.size())).empty()) servers = true;
    }
    return off && servers;
}

bool stale_kill_switch_present() {
    if (blackhole_routes_left()) return true;
    if (command_succeeded("nft", {"list", "table", "inet", "tesmoravpn_killswitch"})) return true;
    // A live tunnel's DNS changes are its own, not leftovers.
    if (command_succeeded("ip", {"link", "show", "tesmora0"})) return false;
    for (const auto& link : recorded_links())
        if (dns_default_route_off(link)) return true;
    return false;
}

StaleKillSwitchStatus clear_stale_kill_switch_blocking() {
    // Its blackhole routes and firewall table are what keeps it safe; the
    // cleanup would end a protection nobody asked to end. A tunnel whose
    // kill switch is gone and cannot be put back is leftovers, never a
    // protected session.
    if (auto live = live_tunnel_of_this_user(); live && live_tunnel_protected())
        return {false, false, std::move(live)};
    if (!stale_kill_switch_present()) return found(false, false);
    const PrivilegedPlaces places = privileged_places();
    cleanup_without_prompt(places.package_cleanup);
    if (!stale_kill_switch_present()) return found(false, true);
    cleanup_without_prompt(installed_helper_path("cleanup-killswitch.sh"));
    if (!stale_kill_switch_present()) return found(false, true);
    // Unattended work is going on somewhere in the process: no prompt now.
    if (SOFT_ELEVATED.load()) return found(true, false);
    if (regular_file(places.package_cleanup)) {
        std::lock_guard prompt(PKEXEC_LOCK);
        (void)command_succeeded("pkexec", {"/bin/bash", places.package_cleanup.string()});
    } else {
        (void)run_elevated(embedded_script("killswitch-cleanup.sh"));
    }
    const bool present = stale_kill_switch_present();
    return found(present, !present);
}

StaleKillSwitchStatus clear_stale_kill_switch() {
    auto outcome = run_blocking_result<StaleKillSwitchStatus>(clear_stale_kill_switch_blocking);
    return outcome ? outcome.value() : StaleKillSwitchStatus{};
}

Answer clear_stale_kill_switch_body(const nlohmann::json&, const AppHandle& app) {
    const uint64_t since = disconnects_begun();
    const StaleKillSwitchStatus status = clear_stale_kill_switch();
    // Only a session nobody is ending or replacing is followed: a
    // Disconnect under way, or begun while the tunnel was looked at, keeps
    // its withdrawn wish.
    if (status.live) (void)arm_unless_session_held(since, [&app] { follow_running_tunnel(app); });
    return Answer::of(stale_kill_switch_status_json(status));
}
