#include "tunnel/connect.h"

#include "core/command_args.h"
#include "core/utf8_text.h"
#include "privileged/render.h"
#include "privileged/runner.h"
#include "session/connect_guard.h"
#include "session/reconnect_wish.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"
#include "tunnel/runtime_files.h"
#include "tunnel/soft_helpers.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kCommand = "connect_wireguard";
// Where the stealth transport listens for WireGuard.
constexpr const char* kStealthLocalEndpoint = "127.0.0.1:41820";

// Runs a job on the blocking pool and waits; an error text when the job
// threw or could not be started.
template <class T>
Result<T> on_blocking_pool(std::function<T()> job) {
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto future = done->get_future();
    auto queued = spawn_blocking([job = std::move(job), done] {
        try {
            done->set_value(job());
        } catch (const std::exception& e) {
            done->set_value(Result<T>::fail(e.what()));
        } catch (...) {
            done->set_value(Result<T>::fail("unknown failure"));
        }
    });
    if (!queued) return Result<T>::fail(queued.error());
    return future.get();
}

void wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

struct Wiped {
    RuntimeFileTexts& files;
    ~Wiped() {
        wipe(files.uapi);
        wipe(files.wg_conf);
    }
};

// One bring-up at a time, from writing the runtime files to the end of
// the script: the script deletes uapi.txt when it ends, so a second
// bring-up that wrote its files meanwhile would find none, fail, and its
// undo would take down the tunnel the first one just reported up.
std::mutex BRING_UP_LOCK;

// Whether FILE holds exactly TEXT; a file that cannot be read does not.
bool same_file_text(const std::filesystem::path& file, std::string_view text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && held == text;
}

}  // namespace

nlohmann::ordered_json connect_result_json(const ConnectResult& r) {
    nlohmann::ordered_json j;
    j["success"] = r.success;
    j["message"] = r.message;
    j["mode"] = r.mode;
    j["peer_id"] = r.peer_id;
    return j;
}

void follow_running_tunnel(const AppHandle& app) {
    keep_app_handle_for_recover(app);
    mark_reconnect_wanted();
    clear_underlay_notice();
    start_network_switch_watcher_if_needed();
}

Result<std::string> bring_up_wireguard(const AppHandle& app, const WgTunnelConfig& c) {
    using R = Result<std::string>;
    std::lock_guard serial(BRING_UP_LOCK);
    auto wg_go = resolve_wireguard_go(app);
    if (!wg_go) return R::fail(wg_go.error());

    const std::string stealth_remote(trim_unicode_space(c.stealth_endpoint));
    const bool stealth = !stealth_remote.empty();
    // The prefix means nothing without a stealth server, and the bring-up
    // must not see one then.
    const std::string stealth_prefix = stealth ? std::string(trim_unicode_space(c.stealth_path_prefix)) : "";
    std::filesystem::path wstunnel;
    if (stealth) {
        if (stealth_prefix.empty()) return R::fail("Stealth mode enabled but server did not provide a path prefix");
        auto found = resolve_wstunnel(app);
        if (!found) return R::fail(found.error());
        wstunnel = *found;
    } else if (auto found = resolve_wstunnel(app)) {
        // Installed beside a plain tunnel too: a later switch to Stealth
        // swaps the running session over without a prompt.
        wstunnel = *found;
    }

    auto dir = state_dir();
    if (!dir) return R::fail(dir.error());
    std::string address = ensure_host_cidr(c.address);
    if (address.find('/') == std::string::npos) return R::fail("missing assigned address");
    address = canonical_cidr(address);

    const std::string endpoint = stealth ? kStealthLocalEndpoint : std::string(trim_unicode_space(c.endpoint));
    auto texts = runtime_file_texts(c, endpoint, address);
    if (!texts) return R::fail(texts.error());
    RuntimeFileTexts files = std::move(texts).value();
    const Wiped wiped{files};

    const auto uapi = *dir / "uapi.txt";
    const auto wg_conf = *dir / "wg.conf";
    const auto script_copy = *dir / "bringup.sh";
    auto iface = iface_path();
    if (!iface) return R::fail(iface.error());
    auto pid = pid_path();
    if (!pid) return R::fail(pid.error());
    auto stealth_pid = stealth_pid_path();
    if (!stealth_pid) return R::fail(stealth_pid.error());

    const std::string_view dns_text = trim_unicode_space(c.dns);
    const std::string dns = dns_text.empty() ? "1.1.1.1" : std::string(dns_text);
    const BringupValues values = {.wg_go = *wg_go,
                                  .uapi = uapi,
                                  .wg_conf = wg_conf,
                                  .iface_file = *iface,
                                  .pid_file = *pid,
                                  .stealth_pid_file = *stealth_pid,
                                  .wstunnel = wstunnel,
                                  .stealth_remote = stealth_remote,
                                  .stealth_prefix = stealth_prefix,
                                  .addr = address,
                                  .dns = dns,
                                  .endpoint = endpoint,
                                  .endpoint_lan = std::string(trim_unicode_space(c.endpoint_lan)),
                                  .endpoint_wan = std::string(trim_unicode_space(c.endpoint_wan)),
                                  .allow_lan = c.allow_lan};
    auto rendered = build_bringup_script_linux(values);
    if (!rendered) return R::fail(rendered.error());
    const std::string& script = *rendered;

    // The watcher's rebuild replays the reconnect.sh that root stored from
    // the last interactive bring-up, values and all. When this request
    // would render another script, that replay would bring up a tunnel
    // other than the one asked for: refuse before anything is written.
    const bool soft = soft_elevation_active();
    if (soft && !same_file_text(script_copy, script))
        return R::fail("the stored reconnect helper was made for another configuration");

    if (auto w = write_secret_file(uapi, files.uapi); !w) return R::fail("write uapi: " + w.error());
    if (auto w = write_secret_file(wg_conf, files.wg_conf); !w) return R::fail("write wg.conf: " + w.error());
    auto conf = conf_path();
    if (!conf) return R::fail(conf.error());
    (void)write_plain_file(*conf, files.tesmora_conf);
    auto peer = peer_id_path();
    if (!peer) return R::fail(peer.error());
    (void)write_plain_file(*peer, trim_unicode_space(c.peer_id));

    if (auto w = write_plain_file(script_copy, script); !w) return R::fail("write script: " + w.error());
    struct stat st{};
    if (::stat(script_copy.c_str(), &st) != 0) return R::fail(std::string("stat script: ") + std::strerror(errno));
    (void)::chmod(script_copy.c_str(), 0700);

    // The watcher's rebuild runs inside its soft work on its own thread;
    // a user's connect on another thread is never taken for one.
    if (soft) {
        if (auto ran = run_saved_reconnect_helper(); !ran) return R::fail(ran.error());
    } else {
        auto wrapped = wrap_reconnect_helper(script);
        if (!wrapped) return R::fail(wrapped.error());
        if (auto ran = run_elevated(*wrapped); !ran) return R::fail(ran.error());
    }
    return std::string(stealth ? "WireGuard connected via stealth" : "WireGuard connected");
}

ConnectResult connect_wireguard(WgTunnelConfig config, const AppHandle& app) {
    ConnectFlight flight;
    (void)on_blocking_pool<bool>([] {
        close_recovery_exception_quiet();
        return true;
    });

    ConnectResult result;
    result.peer_id = config.peer_id;
    config.address = ensure_host_cidr(config.address);
    if (auto valid = config.validate(); !valid) {
        flight.end();
        result.message = valid.error();
        return result;
    }

    auto outcome = on_blocking_pool<Result<std::string>>([app, config] { return bring_up_wireguard(app, config); });
    if (!outcome) {
        result.message = "connect task failed: " + outcome.error();
    } else if (!outcome->ok()) {
        result.message = outcome->error();
    } else {
        // Saved only once the tunnel is up: a failed or dismissed connect
        // must not replace what the watcher would rebuild a live tunnel from.
        (void)save_last_config(config);
        follow_running_tunnel(app);
        result.success = true;
        result.message = outcome->value();
    }
    flight.end();
    return result;
}

Answer connect_wireguard_body(const nlohmann::json& args, const AppHandle& app) {
    if (!args.is_object() || !args.contains("config"))
        return Answer::fail(invalid_args(kCommand, "config", missing_key(kCommand, "config")));
    auto config = tunnel_config_from_json(args["config"]);
    if (!config) return Answer::fail(invalid_args(kCommand, "config", config.error()));
    return Answer::of(connect_result_json(connect_wireguard(std::move(config).value(), app)));
}

Answer wireguard_available_body(const nlohmann::json&, const AppHandle& app) {
    return Answer::of(wireguard_available(app));
}
