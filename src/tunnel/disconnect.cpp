#include "tunnel/disconnect.h"

#include "core/command_args.h"
#include "core/utf8_text.h"
#include "privileged/render.h"
#include "privileged/runner.h"
#include "session/flight_gate.h"
#include "session/reconnect_wish.h"
#include "session/state_paths.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"
#include "tunnel/soft_helpers.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace {

constexpr const char* kCommand = "disconnect_wireguard";
constexpr const char* kDisconnected = "WireGuard disconnected";
constexpr const char* kDisconnectedSoft = "WireGuard disconnected (soft)";

using Text = Result<std::string>;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_metric_one(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    for (size_t w = 0; w + 1 < words.size(); ++w)
        if (words[w] == "metric" && words[w + 1] == "1") return true;
    return false;
}

// Step R: the per-user files that describe the tunnel. A missing file is
// no error; a path that cannot be formed is.
Result<bool> remove_tunnel_notes() {
    for (auto* path_of : {&conf_path, &peer_id_path}) {
        auto file = path_of();
        if (!file) return Result<bool>::fail(file.error());
        std::error_code ec;
        std::filesystem::remove(*file, ec);
    }
    return true;
}

Text removed_then(std::string answer) {
    if (auto removed = remove_tunnel_notes(); !removed) return Text::fail(removed.error());
    return answer;
}

// C: the rendered teardown through polkit. What polkit or the script said
// is not passed on: the user learns whether the machine is still blocked.
Text interactive_teardown(const std::string& script) {
    if (soft_elevation_active()) return Text::fail("soft teardown did not run");
    if (run_elevated(script)) return removed_then(kDisconnected);
    (void)remove_tunnel_notes();
    return Text::fail(user_facing_disconnect_error(linux_kill_switch_remains_visible()));
}

// hold: the watcher's release, which only the installed helper does (a
// prompt-less run of the rendered teardown would lift the kill switch).
Text tear_down(bool hold = false) {
    auto dir = state_dir();
    if (!dir) return Text::fail(dir.error());
    const auto copy = *dir / "teardown.sh";

    auto iface = iface_path();
    if (!iface) return Text::fail(iface.error());
    auto pid = pid_path();
    if (!pid) return Text::fail(pid.error());
    auto meta = meta_path();
    if (!meta) return Text::fail(meta.error());
    auto stealth_pid = stealth_pid_path();
    if (!stealth_pid) return Text::fail(stealth_pid.error());
    auto rendered = build_teardown_script_linux(
        {.iface_file = *iface, .pid_file = *pid, .stealth_pid_file = *stealth_pid, .meta_file = *meta});
    if (!rendered) return Text::fail(rendered.error());
    const std::string& script = *rendered;

    if (auto w = write_plain_file(copy, script); !w) return Text::fail("write teardown: " + w.error());
    struct stat st{};
    if (::stat(copy.c_str(), &st) != 0) return Text::fail(std::string("stat teardown: ") + std::strerror(errno));
    (void)::chmod(copy.c_str(), 0700);

    const auto helper = installed_helper_path("teardown.sh");
    if (::stat(helper.c_str(), &st) != 0) {
        if (hold) return Text::fail("soft teardown helper missing");
        if (!soft_elevation_active()) return interactive_teardown(script);
        if (auto ran = run_elevated_noninteractive(script); !ran) return Text::fail(ran.error());
        return removed_then(kDisconnectedSoft);
    }

    // The installed helper, without a prompt. Without "--purge" the drop-in
    // and the helpers stay for the next soft operation.
    // "--hold" keeps the machine blocked when the tunnel goes.
    std::vector<std::string> args = {"-k", "2", "20", "sudo", "-n", helper.string()};
    if (hold)
        args.emplace_back("--hold");
    else if (!soft_elevation_active())
        args.emplace_back("--purge");
    auto ran = run_captured({"timeout", args});
    if (!ran) {
        if (hold || soft_elevation_active()) return Text::fail("soft teardown helper spawn failed: " + ran.error());
        return interactive_teardown(script);
    }
    if (!exited_successfully(ran->status)) {
        if (hold || soft_elevation_active())
            return Text::fail("soft teardown helper failed: " +
                              std::string(trim_unicode_space(utf8_lossy(ran->err))));
        return interactive_teardown(script);
    }
    return removed_then(hold || soft_elevation_active() ? kDisconnectedSoft : kDisconnected);
}

}  // namespace

bool route_listing_has_blackhole_default(std::string_view listing, bool metric_one) {
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        const std::string line = ascii_lower(listing.substr(start, end - start));
        if (line.find("blackhole") != std::string::npos && line.find("default") != std::string::npos &&
            (!metric_one || has_metric_one(line)))
            return true;
        start = end + 1;
    }
    return false;
}

// `ip` comes from the search path: these are the desktop user's own,
// unprivileged probes, and they only decide which message is shown.
bool linux_kill_switch_remains_visible() {
    auto routes = run_captured({"ip", {"route", "show"}});
    auto link = run_captured({"ip", {"link", "show", "dev", "tesmora0"}});
    if (!routes && !link) return true;
    if (routes && route_listing_has_blackhole_default(utf8_lossy(routes->out), false)) return true;
    return link && exited_successfully(link->status) && link->out.find("tesmora0") != std::string::npos;
}

std::string user_facing_disconnect_error(bool kill_switch_visible) {
    return kill_switch_visible ? "kill switch teardown may still be incomplete" : "disconnect authorization dismissed";
}

Result<std::string> bring_down_wireguard(const AppHandle&) {
    // No engine is looked up: taking the tunnel down needs none, and a user
    // whose engine went missing must still get the kill switch off.
    if (auto admitted = FlightGuard::enter(FlightKind::Disconnect)) return tear_down();
    // Another disconnect ended moments ago. It counts only if it left
    // nothing behind; otherwise tear down after all, once nothing else runs.
    if (!linux_kill_switch_remains_visible()) return std::string(kDisconnected);
    const FlightGuard admitted = FlightGuard::enter_unrefused(FlightKind::Disconnect);
    return tear_down();
}

Result<std::string> release_wireguard_keeping_block(const AppHandle&, const FlightGuard&) {
    return tear_down(/*hold=*/true);
}

ConnectResult disconnect_wireguard(bool soft, const AppHandle& app) {
    std::optional<DisconnectUnderWay> under_way;
    if (!soft) {
        under_way.emplace([] {
            clear_reconnect_wanted();
            stop_network_switch_watcher();
            clear_underlay_watch();
            clear_underlay_notice();
        });
    }
    auto outcome = run_blocking_result<Text>([soft, app]() -> Text {
        if (soft && connect_holds_tunnel()) return std::string("WireGuard connect still in progress");
        if (soft_dropin_installed()) (void)run_recover_helper("close", 8);
        if (!soft) return bring_down_wireguard(app);
        const SoftElevationScope unattended;
        return bring_down_wireguard(app);
    });
    ConnectResult result;
    if (!outcome) {
        result.message = "disconnect task failed: " + outcome.error();
    } else if (!outcome->ok()) {
        result.message = outcome->error();
    } else {
        result.success = true;
        result.message = outcome->value();
    }
    return result;
}

Answer disconnect_wireguard_body(const nlohmann::json& args, const AppHandle& app) {
    auto soft = optional_bool_arg(args, kCommand, "soft", false);
    if (!soft) return Answer::fail(soft.error());
    return Answer::of(connect_result_json(disconnect_wireguard(*soft, app)));
}
