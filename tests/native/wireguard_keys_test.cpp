/*
 * Checks WireGuard key pairs made from given private bytes, drawn at random, and returned by the
 * command handler. The two helpers convert with libsodium directly: from_hex supplies raw input
 * bytes and b64 the text a pair is expected to hold. Tests with known bytes come first, then
 * random pairs are decoded and derived again to show that their halves belong together. The tests
 * share no state and can run in any order.
 */
#include "device/wireguard_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

namespace {

std::array<uint8_t, kWgKeyBytes> from_hex(const char* hex) {
    std::array<uint8_t, kWgKeyBytes> out{};
    size_t len = 0;
    // 64 hex digits give the 32 bytes of a key. The length is checked apart from the status, so
    // input that decodes to fewer bytes is reported too.
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex, 64, nullptr, &len, nullptr), 0);
    EXPECT_EQ(len, kWgKeyBytes);
    return out;
}

std::string b64(const std::array<uint8_t, kWgKeyBytes>& bytes) {
    // The macro counts the closing NUL: 32 bytes become 44 characters, so the array has 45, and
    // the return can build the string from a terminated text.
    char text[sodium_base64_ENCODED_LEN(kWgKeyBytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    return text;
}

// RFC 7748, section 6.1: both parties' key pairs.
TEST(Keys, RfcVectorsGiveTheirPublicKeys) {
    struct Case { const char* priv; const char* pub; };
    for (const Case c : {Case{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
                         Case{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"}}) {
        auto pair = key_pair_from_private(from_hex(c.priv));
        ASSERT_TRUE(pair) << pair.error();
        // The first private key starts with 0x77, which clamping would turn into 0x70, so this
        // comparison also shows that the stored key is not the clamped one.
        EXPECT_EQ(pair->private_key, b64(from_hex(c.priv))) << "the private key is encoded unchanged";
        EXPECT_EQ(pair->public_key, b64(from_hex(c.pub)));
    }
}

TEST(Keys, AnUnclampedPrivateKeyIsKeptAndItsPublicKeyIsTheClampedOnes) {
    std::array<uint8_t, kWgKeyBytes> all_ff{};
    all_ff.fill(0xFF);
    auto clamped = all_ff;
    // X25519 clamping by hand: the first byte goes from 0xFF to 0xF8 and the last to 0x7F, where
    // the bit set by 64 is already on.
    clamped[0] &= 248;
    clamped[31] &= 127;
    clamped[31] |= 64;

    auto pair = key_pair_from_private(all_ff);
    ASSERT_TRUE(pair) << pair.error();
    // 256 one bits fill 42 groups of six, each a '/'. The four left over are padded to 111100,
    // which is 60 or '8', and one '=' completes the last group.
    EXPECT_EQ(pair->private_key, "//////////////////////////////////////////8=");
    auto reference = key_pair_from_private(clamped);
    ASSERT_TRUE(reference);
    EXPECT_EQ(pair->public_key, reference->public_key);
    // Without this the equal public keys would prove little, since both calls could have been
    // given the same private key.
    EXPECT_NE(pair->private_key, reference->private_key);
}

TEST(Keys, EachCallDrawsANewPairOfPaddedBase64Keys) {
    auto a = generate_wg_keys();
    auto b = generate_wg_keys();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->private_key, b->private_key);
    EXPECT_NE(a->public_key, b->public_key);
    for (const auto* pair : {&a.value(), &b.value()}) {
        for (const auto& key : {pair->private_key, pair->public_key}) {
            EXPECT_EQ(key.size(), 44u) << key;
            EXPECT_EQ(key.back(), '=') << key;
        }
        // The public key belongs to the private one.
        std::array<uint8_t, kWgKeyBytes> priv{};
        size_t len = 0;
        ASSERT_EQ(sodium_base642bin(priv.data(), priv.size(), pair->private_key.data(), pair->private_key.size(),
                                    nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        ASSERT_EQ(len, kWgKeyBytes);
        // Deriving again from the decoded bytes fails if the two halves came from different draws.
        EXPECT_EQ(key_pair_from_private(priv)->public_key, pair->public_key);
    }
}

TEST(Keys, CommandAnswersTheRecordInFieldOrder) {
    const Answer a = generate_wg_keys_body(nlohmann::json::object(), AppHandle{});
    ASSERT_TRUE(a.ok) << a.error;
    // Checked with ASSERT because the lines below step to the second entry, which must exist.
    ASSERT_EQ(a.value.size(), 2u);
    EXPECT_EQ(a.value.begin().key(), "private_key");
    EXPECT_EQ(std::next(a.value.begin()).key(), "public_key");
    EXPECT_EQ(a.value["public_key"].get<std::string>().size(), 44u);
}

}  // namespace
