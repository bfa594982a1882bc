// The tunnel request a client carries in its upgrade: a JWT (HS256) whose
// claims name the protocol and the remote target. The public server does
// not check the signature, so each run signs with a random key of its own.
#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wst {

inline constexpr std::string_view kBearerPrefix = "authorization.bearer.";
inline constexpr std::string_view kProtocolVersion = "v1";

struct TunnelClaims {
    std::string id;                       // UUID text
    std::optional<uint32_t> timeout_sec;  // UDP idle time-out; empty: none
    std::string host;                     // r
    uint16_t port = 0;                    // rp
};

using SigningKey = std::array<uint8_t, 32>;

SigningKey random_signing_key();
std::string uuid_v4();
std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// {"id":…,"p":{"Udp":{"timeout":null|N}},"r":…,"rp":…}
nlohmann::ordered_json udp_claims(const TunnelClaims& claims);
std::string make_token(const nlohmann::ordered_json& claims, const SigningKey& key);

// The claims of a UDP tunnel request; the signature is not checked.
Result<TunnelClaims> read_claims(std::string_view token);
// The token inside a Sec-WebSocket-Protocol value, if one is offered.
std::optional<std::string> bearer_token(std::string_view protocols);

}  // namespace wst
