/*
 * Three command bodies check their JSON arguments, hand the slow work to a blocking task and turn
 * its outcome into a connect-style result. Opening takes the path lease, records its owner in
 * RECOVERY_OWNER and keeps both after the helper succeeds; closing with release gives the lease
 * back. The peer swap writes the helper's input files first, runs it with "apply", and updates the
 * saved configuration and the reconnect state only once the helper has succeeded.
 */
#include "tunnel/recovery.h"

#include "core/command_args.h"
#include "core/utf8_text.h"
#include "session/flight_gate.h"
#include "session/path_lease.h"
#include "session/reconnect_wish.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"
#include "tunnel/runtime_files.h"
#include "tunnel/soft_helpers.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace {

constexpr uint64_t kDefaultLimit = 8;
constexpr uint64_t kCloseLimit = 8;
constexpr const char* kStealthLocalEndpoint = "127.0.0.1:41820";
// In bytes, and inclusive: an entry of exactly 64 passes.
constexpr size_t kMaxAllowedEntry = 64;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// A check of length and characters, not a parse of the address. Refusing the comma matters,
// because recover_request_text joins the entries with commas into one line.
bool allowed_entry_ok(std::string_view entry) {
    if (entry.size() > kMaxAllowedEntry || entry.find('/') == std::string_view::npos) return false;
    return std::all_of(entry.begin(), entry.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '/' || c == ':';
    });
}

// Any control character would split a line the root side reads whole.
bool has_control(std::string_view text) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // non-ASCII UTF-8 text would count as control characters.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Unlike a plain memset, sodium_memzero is not optimised away when the string is never read again.
// The string keeps its length and holds zeros.
void wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

// Dereferences without a check, so the caller must have returned on an error first.
uint64_t limit_arg(const Result<uint64_t>& given) { return recovery_command_limit(*given); }

// A short file's whole text; nothing when it is missing or unreadable.
std::optional<std::string> small_file_text(const std::filesystem::path& file) {
    // Text past the first 4096 bytes is not returned.
    constexpr std::streamsize kCap = 4096;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<size_t>(kCap), '\0');
    in.read(text.data(), kCap);
    // Reaching the end before kCap bytes sets the fail bit too, so only bad() marks a real read
    // error. An empty file gives an empty string, not nullopt.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

ConnectResult recover_result(bool ok) {
    ConnectResult r;
    r.success = ok;
    r.message = ok ? kRecoveredText : kRecoveringText;
    r.mode = "wireguard";
    r.peer_id = "";
    return r;
}

// 0 becomes 1, 5 stays 5 and 60 becomes 8.
uint64_t recovery_command_limit(uint64_t requested) { return std::clamp<uint64_t>(requested, 1, kDefaultLimit); }

Result<std::vector<std::string>> recovery_allowed_field(const std::vector<std::string>& allowed_ips) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> entries;
    for (const auto& range : allowed_ips) {
        std::string entry = trimmed(range);
        if (!entry.empty()) entries.push_back(std::move(entry));
    }
    // Tested after trimming, so a list of blank entries such as {" ", ""} also becomes both
    // default routes.
    if (entries.empty()) entries = {"0.0.0.0/0", "::/0"};
    for (const auto& entry : entries)
        if (!allowed_entry_ok(entry)) return R::fail("invalid allowed range");
    return entries;
}

Result<std::string> recover_request_text(const WgTunnelConfig& c) {
    using R = Result<std::string>;
    auto allowed = recovery_allowed_field(c.allowed_ips);
    if (!allowed) return R::fail(allowed.error());
    std::string joined;
    for (const auto& entry : *allowed) joined += (joined.empty() ? "" : ",") + entry;
    const std::string dns = trimmed(c.dns);
    const std::pair<const char*, std::string> lines[] = {
        {"address", trimmed(c.address)},
        {"endpoint", trimmed(c.endpoint)},
        {"endpoint_wan", trimmed(c.endpoint_wan)},
        {"endpoint_lan", trimmed(c.endpoint_lan)},
        {"stealth_remote", trimmed(c.stealth_endpoint)},
        {"stealth_prefix", trimmed(c.stealth_path_prefix)},
        {"dns", dns.empty() ? std::string("1.1.1.1") : dns},
        {"fresh_ep", trimmed(c.endpoint)},
        {"fresh_stealth", trimmed(c.stealth_endpoint)},
        {"allowed", joined},
        {"allow_lan", c.allow_lan ? "1" : "0"},
    };
    std::string text;
    for (const auto& [key, value] : lines) {
        // One bad value refuses the whole request, since a line break inside it would read as a
        // further key=value line.
        if (has_control(value)) return R::fail("could not store the tunnel config");
        text += std::string(key) + "=" + value + "\n";
    }
    return text;
}

Result<bool> write_recover_request(const std::filesystem::path& dir, const WgTunnelConfig& config) {
    auto text = recover_request_text(config);
    if (!text) return Result<bool>::fail("could not store the tunnel config");
    if (!write_secret_file(dir / "recover-request", *text)) return Result<bool>::fail("could not store the tunnel config");
    return true;
}

// The watcher rebinds every two seconds while the tunnel is unhealthy,
// and each rebind holds the path lease for the few seconds its helper
// runs: refused at once, a repair the user asked for (Switch to Stealth)
// lost to a rebind whenever it was clicked in that phase, and the watcher
// then released the tunnel. So a rebind in flight is waited for, within
// the open's own limit; another exception's lease refuses at once.
std::optional<uint64_t> take_lease_after_rebind(uint64_t limit_secs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
    for (;;) {
        // Tried before the deadline is looked at, so the lease is attempted at least once whatever
        // the limit.
        if (auto owner = take_path_lease()) return owner;
        if (recovery_holds_path_lease() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool recovery_open_blocking(uint64_t limit_secs) {
    const auto owner = take_lease_after_rebind(limit_secs);
    if (!owner) return false;
    {
        // Recorded before the helper starts, and in a scope of its own so that the mutex is not
        // held while the helper runs.
        std::lock_guard lock(RECOVERY_OWNER.lock);
        RECOVERY_OWNER.value = *owner;
    }
    // The helper gets the full limit again, however long the wait for the lease took. On success
    // the lease stays held for a later close.
    if (run_recover_helper("open", limit_secs)) return true;
    {
        std::lock_guard lock(RECOVERY_OWNER.lock);
        // Clears only its own entry: another owner may have been recorded while the helper ran.
        if (RECOVERY_OWNER.value == *owner) RECOVERY_OWNER.value.reset();
    }
    release_path_lease(*owner);
    return false;
}

void recovery_close_blocking(bool release) {
    auto admitted = FlightGuard::enter(FlightKind::RecoveryClose);
    if (admitted && soft_dropin_installed()) (void)run_recover_helper("close", kCloseLimit);
    // Runs even when the gate did not admit the close or the helper was skipped, so the lease is
    // not kept because of either.
    if (release) recovery_lock_release_owned();
}

Result<bool> recover_wireguard_blocking(const AppHandle& app, WgTunnelConfig config, uint64_t limit_secs) {
    // Must come first: the validation, wg.conf and recover-request all use the completed address.
    config.address = ensure_host_cidr(config.address);
    if (auto valid = config.validate(); !valid) return Result<bool>::fail(valid.error());
    auto dir = state_dir();
    if (!dir) return false;
    // Checked before any file is written.
    if (auto allowed = recovery_allowed_field(config.allowed_ips); !allowed)
        return Result<bool>::fail(allowed.error());

    const std::string stealth = trimmed(config.stealth_endpoint);
    // With a stealth endpoint, wg.conf points at the local end of the transport, while
    // recover-request still carries the real server as stealth_remote. A blank stealth endpoint
    // counts as none.
    const std::string endpoint = stealth.empty() ? trimmed(config.endpoint) : std::string(kStealthLocalEndpoint);
    auto texts = runtime_file_texts(config, endpoint, config.address);
    if (!texts) return false;
    RuntimeFileTexts files = std::move(texts).value();
    const bool stored = write_secret_file(*dir / "wg.conf", files.wg_conf).ok();
    // Both texts are wiped before the result of the write is looked at, so the failure path leaves
    // no copy in them either.
    wipe(files.uapi);
    wipe(files.wg_conf);
    if (!stored) return false;
    if (!write_recover_request(*dir, config)) return false;

    auto peer = peer_id_path();
    if (!peer) return false;
    // The helper's fresh read asks for the new peer; should the swap fail,
    // the running tunnel is still the old peer's and keeps its name.
    const std::optional<std::string> peer_before = small_file_text(*peer);
    (void)write_plain_file(*peer, config.peer_id);

    if (!run_recover_helper("apply", limit_secs)) {
        std::error_code ec;
        if (peer_before)
            (void)write_plain_file(*peer, *peer_before);
        else
            std::filesystem::remove(*peer, ec);
        return false;
    }
    // Only what now runs may be rebuilt from: a swap that failed leaves the
    // saved configuration of the tunnel that still runs.
    (void)save_last_config(config);

    keep_app_handle_for_recover(app);
    mark_reconnect_wanted();
    start_network_switch_watcher_if_needed();
    return true;
}

Answer recovery_open_body(const nlohmann::json& args, const AppHandle&) {
    auto limit = optional_u64_arg(args, "recovery_open", "timeoutSecs", kDefaultLimit);
    if (!limit) return Answer::fail(limit.error());
    const uint64_t secs = limit_arg(limit);
    // A task that yields no value counts as a failed open.
    const auto ok = run_blocking<bool>([secs] { return recovery_open_blocking(secs); });
    // A failed open is still an answer, with success false; only malformed arguments make the
    // command itself fail.
    return Answer::of(connect_result_json(recover_result(ok.value_or(false))));
}

Answer recovery_close_body(const nlohmann::json& args, const AppHandle&) {
    auto release = optional_bool_arg(args, "recovery_close", "releaseLock", true);
    if (!release) return Answer::fail(release.error());
    const bool r = *release;
    (void)run_blocking<bool>([r] {
        recovery_close_blocking(r);
        return true;
    });
    // Reports success whatever the helper did, since recovery_close_blocking returns nothing to
    // judge by.
    return Answer::of(connect_result_json(recover_result(true)));
}

Answer recover_wireguard_body(const nlohmann::json& args, const AppHandle& app) {
    constexpr const char* kCommand = "recover_wireguard";
    if (!args.is_object() || !args.contains("config"))
        return Answer::fail(invalid_args(kCommand, "config", missing_key(kCommand, "config")));
    auto config = tunnel_config_from_json(args["config"]);
    if (!config) return Answer::fail(invalid_args(kCommand, "config", config.error()));
    auto limit = optional_u64_arg(args, kCommand, "timeoutSecs", kDefaultLimit);
    if (!limit) return Answer::fail(limit.error());
    const uint64_t secs = limit_arg(limit);
    auto swapped = run_blocking<Result<bool>>(
        [app, c = std::move(config).value(), secs] { return recover_wireguard_blocking(app, c, secs); });
    if (swapped && !swapped->ok()) {
        // A configuration refused before anything ran says why, as a
        // connect does; "Reconnecting…" would read as still trying.
        ConnectResult refused = recover_result(false);
        refused.message = swapped->error();
        return Answer::of(connect_result_json(refused));
    }
    // An error has already returned above, so value() is reached only on a Result that holds one;
    // a task without a result reads as false.
    return Answer::of(connect_result_json(recover_result(swapped && swapped->value())));
}
