// The recovery exception and the peer swap: the interface repairs a
// running tunnel through the installed recover-swap.sh without taking the
// tunnel or its kill switch down and without a password prompt.
#pragma once

#include "core/result.h"
#include "session/tunnel_config.h"
#include "shell/framework.h"
#include "tunnel/connect.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* kRecoveredText = "WireGuard reconnected";
inline constexpr const char* kRecoveringText = "Reconnecting\u2026";

// The answer of every recovery command.
ConnectResult recover_result(bool ok);

// A command's time limit: 8 seconds when absent, else clamped to 1..8.
uint64_t recovery_command_limit(uint64_t requested);

// The allowed ranges as recover-request carries them: trimmed, empty ones
// dropped, both default routes when none is left; fails on an entry longer
// than 64 bytes, without "/", or with a character other than ASCII letters,
// digits, ".", "/" and ":".
Result<std::vector<std::string>> recovery_allowed_field(const std::vector<std::string>& allowed_ips);

// The ten lines of recover-request for a configuration whose address is
// already completed; fails when a value would hold a control character.
Result<std::string> recover_request_text(const WgTunnelConfig& config);

// Writes recover-request into DIR, owner-only.
Result<bool> write_recover_request(const std::filesystem::path& dir, const WgTunnelConfig& config);

// Takes the path lease and opens the root-side exception under it; on a
// failure neither the lease nor the recovery owner stays set.
bool recovery_open_blocking(uint64_t limit_secs);
// Closes the root-side exception under the flight gate and, with RELEASE,
// frees the lease the recorded recovery owner holds.
void recovery_close_blocking(bool release);
// Stores the new configuration and has the helper swap it into the
// running tunnel; on success the process behaves as after a connect, and
// last-config.json records the new configuration only then. True when the
// new peer is in the tunnel, false when the swap did not happen; an error
// names why the configuration was refused before anything was written.
Result<bool> recover_wireguard_blocking(const AppHandle& app, WgTunnelConfig config, uint64_t limit_secs);

// The command bodies: {timeoutSecs?}, {releaseLock?}, {config, timeoutSecs?}.
Answer recovery_open_body(const nlohmann::json& args, const AppHandle& app);
Answer recovery_close_body(const nlohmann::json& args, const AppHandle& app);
Answer recover_wireguard_body(const nlohmann::json& args, const AppHandle& app);
