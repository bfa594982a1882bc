/*
 * Builds the JWT that asks for a tunnel and reads such a token back. udp_claims turns claims into
 * JSON and make_token signs them; on the other side bearer_token cuts the token out of the
 * sub-protocol list and read_claims checks its shape and value ranges. Both sides must agree on
 * the claim names id, p, r and rp, so a change to one needs the same change in the other.
 */
#include "token.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace wst {

SigningKey random_signing_key() {
    SigningKey key{};
    if (sodium_init() < 0) abort();  // no random source: nothing safe to do
    randombytes_buf(key.data(), key.size());
    return key;
}

std::string uuid_v4() {
    std::array<uint8_t, 16> b{};
    if (sodium_init() < 0) abort();
    randombytes_buf(b.data(), b.size());
    // The high four bits of byte 6 become version 4 and the top two bits of byte 8 the variant:
    // 0xab turns into 0x4b, and 0xff into 0xbf.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string base64url(std::string_view bytes) {
    // ENCODED_LEN counts the closing NUL, which also ends the returned string.
    std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING));
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return text.data();
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // libsodium's decoder takes some bytes past 0x7f as symbols; only the
    // alphabet itself is a token's text.
    const bool alphabet_only = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!alphabet_only) return std::nullopt;
    // Decoding never grows the text, so its own length is room enough; "QUI" gives the two bytes
    // "AB" and out is cut to 2. The end check rejects text the decoder left partly unread.
    std::string out(text.size(), '\0');
    size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &size, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(size);
    return out;
}

nlohmann::ordered_json udp_claims(const TunnelClaims& c) {
    nlohmann::ordered_json udp;
    udp["timeout"] = c.timeout_sec ? nlohmann::ordered_json(*c.timeout_sec) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json claims;
    claims["id"] = c.id;
    claims["p"] = {{"Udp", udp}};
    claims["r"] = c.host;
    claims["rp"] = c.port;
    return claims;
}

std::string make_token(const nlohmann::ordered_json& claims, const SigningKey& key) {
    // The signature covers the two encoded parts with their dot, not the raw JSON. dump() throws
    // if a string claim is not valid UTF-8.
    const std::string head = base64url(R"({"typ":"JWT","alg":"HS256"})") + "." + base64url(claims.dump());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(head.data()), head.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    sodium_memzero(&state, sizeof state);
    return head + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

Result<TunnelClaims> read_claims(std::string_view token) {
    using R = Result<TunnelClaims>;
    const size_t dot1 = token.find('.');
    // Without the npos test, dot1 + 1 would wrap to 0 and search from the start. In "a.b.c" the
    // dots are at 1 and 3, so the payload is substr(2, 1).
    const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return R::fail("the token is not a JWT");
    const auto header = base64url_decode(token.substr(0, dot1));
    const auto payload = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!header || !payload) return R::fail("the token is not base64url");
    // With exceptions off, bad JSON yields a discarded value, which is_object() then rejects.
    const auto head = nlohmann::json::parse(*header, nullptr, false);
    const auto body = nlohmann::json::parse(*payload, nullptr, false);
    if (!head.is_object() || !body.is_object()) return R::fail("the token does not hold JSON objects");
    TunnelClaims out;
    const auto id = body.find("id");
    const auto p = body.find("p");
    const auto r = body.find("r");
    const auto rp = body.find("rp");
    if (id == body.end() || !id->is_string()) return R::fail("the token has no id");
    if (r == body.end() || !r->is_string() || r->get<std::string>().empty()) return R::fail("the token has no r");
    // Only a JSON integer from 1 to 65535 passes, not -1, 80.0 or "80", so the later cast to
    // uint16_t loses nothing.
    if (rp == body.end() || !rp->is_number_unsigned() || rp->get<uint64_t>() == 0 || rp->get<uint64_t>() > 65535)
        return R::fail("the token has no valid rp");
    if (p == body.end() || !p->is_object() || p->size() != 1 || !p->contains("Udp"))
        return R::fail("only UDP tunnels are served");
    const auto& udp = (*p)["Udp"];
    if (!udp.is_object()) return R::fail("the token's Udp is not an object");
    const auto timeout = udp.find("timeout");
    if (timeout != udp.end() && !timeout->is_null()) {
        if (!timeout->is_number_unsigned() || timeout->get<uint64_t>() > UINT32_MAX)
            return R::fail("the token's timeout is not a number of seconds");
        // Zero is read as no timeout, the same as null or a missing field.
        if (timeout->get<uint64_t>() > 0) out.timeout_sec = timeout->get<uint32_t>();
    }
    out.id = id->get<std::string>();
    out.host = r->get<std::string>();
    out.port = static_cast<uint16_t>(rp->get<uint64_t>());
    return out;
}

// Returns the first item that has the prefix and something after it, as a copy that outlives the
// header. In "v1, X" the comma at 2 ends item "v1"; start 3 then gives " X", trimmed to "X", and
// the next start, 6, is past the length of 5, so the loop ends.
std::optional<std::string> bearer_token(std::string_view protocols) {
    size_t start = 0;
    while (start <= protocols.size()) {
        size_t comma = protocols.find(',', start);
        if (comma == std::string_view::npos) comma = protocols.size();
        std::string_view item = protocols.substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.substr(0, kBearerPrefix.size()) == kBearerPrefix && item.size() > kBearerPrefix.size())
            return std::string(item.substr(kBearerPrefix.size()));
        start = comma + 1;
    }
    return std::nullopt;
}

}  // namespace wst
