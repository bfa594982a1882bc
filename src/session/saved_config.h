// last-config.json: the configuration of the last tunnel that came up, from
// which the watcher rebuilds the tunnel without the user. It holds the
// private and preshared keys, so it is written 0600.
#pragma once

#include "core/result.h"
#include "session/tunnel_config.h"

#include <filesystem>
#include <string>
#include <string_view>

// The same twelve fields, names and order as the tunnel request.
using SavedTunnelConfig = WgTunnelConfig;

// One compact JSON object with all twelve keys, no final line feed.
Result<std::string> encode_saved_config(const SavedTunnelConfig& config);

// Strict JSON: an object (seven required keys, unknown keys ignored, a
// repeated key refused) or an array in field order; only white space
// after the value.
Result<SavedTunnelConfig> parse_saved_config(std::string_view text);

// Writes last-config.json in the per-user state directory.
Result<bool> save_last_config(const SavedTunnelConfig& config);
Result<SavedTunnelConfig> read_last_config();
