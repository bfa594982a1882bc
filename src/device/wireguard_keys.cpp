/*
 * Turns 32 private bytes into a WireGuard key pair in base64 and answers it as JSON. The command
 * body calls generate_wg_keys, which draws the bytes and leaves derivation and encoding to
 * key_pair_from_private. A failure at either stage reaches the caller as error text.
 */
#include "device/wireguard_keys.h"

#include <sodium.h>

namespace {

std::string base64(const uint8_t* bytes, size_t size) {
    // For 32 bytes this is 45: 44 characters and the terminating zero. A longer input makes
    // libsodium abort.
    char text[sodium_base64_ENCODED_LEN(kWgKeyBytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, bytes, size, sodium_base64_VARIANT_ORIGINAL);
    std::string out(text);
    sodium_memzero(text, sizeof text);
    return out;
}

}  // namespace

Result<KeyPair> key_pair_from_private(const std::array<uint8_t, kWgKeyBytes>& private_key) {
    std::array<uint8_t, crypto_scalarmult_BYTES> public_key{};
    if (crypto_scalarmult_base(public_key.data(), private_key.data()) != 0)
        return Result<KeyPair>::fail("generate keys: X25519 refused the private key");
    return KeyPair{base64(private_key.data(), private_key.size()), base64(public_key.data(), public_key.size())};
}

Result<KeyPair> generate_wg_keys() {
    // Idempotent; makes sure the random source is open before the first draw.
    if (sodium_init() < 0) return Result<KeyPair>::fail("generate keys: the random source is unavailable");
    std::array<uint8_t, kWgKeyBytes> private_key{};
    randombytes_buf(private_key.data(), private_key.size());
    auto pair = key_pair_from_private(private_key);
    // Wiped before the result is checked, so a failed derivation clears the raw key too.
    sodium_memzero(private_key.data(), private_key.size());
    return pair;
}

nlohmann::ordered_json key_pair_json(const KeyPair& pair) {
    nlohmann::ordered_json record;
    record["private_key"] = pair.private_key;
    record["public_key"] = pair.public_key;
    return record;
}

Answer generate_wg_keys_body(const nlohmann::json&, const AppHandle&) {
    auto pair = generate_wg_keys();
    if (!pair) return Answer::fail(pair.error());
    KeyPair keys = std::move(pair).value();
    Answer answer = Answer::of(key_pair_json(keys));
    // key_pair_json copied the text, so wiping this string leaves the answer intact.
    sodium_memzero(keys.private_key.data(), keys.private_key.size());
    return answer;
}
