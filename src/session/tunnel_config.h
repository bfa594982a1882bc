// The tunnel request the interface builds from a peer registration: its
// record, the JSON forms it is accepted in, and the checks every path runs
// before a file is written or a script rendered.
#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

struct WgTunnelConfig {
    std::string private_key;
    std::string address;
    std::string dns;
    std::string server_public_key;
    std::string endpoint;
    std::vector<std::string> allowed_ips;
    std::string peer_id;
    std::string preshared_key;
    std::string stealth_endpoint;
    std::string stealth_path_prefix;
    std::string endpoint_lan;
    std::string endpoint_wan;
    // The user lets the local network bypass the tunnel: the kill switch
    // then lets the private ranges out on the physical links. Only in the
    // object form, under "allow_lan"; absent means false.
    bool allow_lan = false;

    // Ok, or the text of the first failed check.
    Result<bool> validate() const;
};

inline constexpr size_t kMaxAllowedIps = 64;

// Decodes an object (unknown keys ignored) or an array of 7 to 12 values
// in field order. The error is the decoder's reason, e.g.
// "missing field `peer_id`".
Result<WgTunnelConfig> tunnel_config_from_json(const nlohmann::json& value);

// The twelve keys in field order, every one present; "allow_lan" after
// them only when it is set, so a stored configuration without it reads
// the same as before.
nlohmann::ordered_json tunnel_config_json(const WgTunnelConfig& config);

// A bare address gets /32 or /128; anything else comes back trimmed.
std::string ensure_host_cidr(std::string_view address);

// The label is the field as messages name it ("address", "allowed IP").
Result<bool> validate_cidr(std::string_view value, std::string_view label);
Result<bool> validate_endpoint(std::string_view value, std::string_view label, bool allow_empty);
Result<bool> validate_path_prefix(std::string_view value);

// A range that passed validate_cidr, trimmed and with its prefix length in
// plain decimal: `ip` reads "024" as octal.
std::string canonical_cidr(std::string_view value);

// 64 lowercase hexadecimal digits of a standard-base64 32-byte key.
Result<std::string> b64_key_to_hex(std::string_view key);
