// WireGuard key pairs: a random private key and its X25519 public key,
// both as standard padded base64.
#pragma once

#include "core/result.h"
#include "shell/framework.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

struct KeyPair {
    std::string private_key;  // 44 characters
    std::string public_key;   // 44 characters
};

inline constexpr size_t kWgKeyBytes = 32;

// The private key is the given bytes unchanged; X25519 clamps its scalar
// itself when the public key is computed.
Result<KeyPair> key_pair_from_private(const std::array<uint8_t, kWgKeyBytes>& private_key);

// A fresh pair from the operating system's random source.
Result<KeyPair> generate_wg_keys();

nlohmann::ordered_json key_pair_json(const KeyPair& pair);

// The command body: the KeyPair record, or the error text.
Answer generate_wg_keys_body(const nlohmann::json& args, const AppHandle& app);
