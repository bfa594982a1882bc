// The tunnel request token: what a client signs and what a server reads.
#include "token.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace {

using nlohmann::json;

// Splits a JWT and decodes its header and claims.
struct Decoded {
    json header;
    json claims;
    std::string signing_input;
    std::string signature;
};
Decoded decode(const std::string& token) {
    const size_t a = token.find('.');
    const size_t b = token.find('.', a + 1);
    Decoded d;
    d.header = json::parse(*wst::base64url_decode(token.substr(0, a)));
    d.claims = json::parse(*wst::base64url_decode(token.substr(a + 1, b - a - 1)));
    d.signing_input = token.substr(0, b);
    d.signature = *wst::base64url_decode(token.substr(b + 1));
    return d;
}

TEST(WstunnelToken, SignedUdpClaims) {
    const wst::SigningKey key = wst::random_signing_key();
    const std::string id = wst::uuid_v4();
    for (const auto& [timeout, expected] : std::vector<std::pair<std::optional<uint32_t>, json>>{
             {std::nullopt, nullptr}, {30u, 30}}) {
        const std::string token = wst::make_token(wst::udp_claims({id, timeout, "127.0.0.1", 51820}), key);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
                  std::string::npos);
        const Decoded d = decode(token);
        EXPECT_EQ(d.header, json({{"typ", "JWT"}, {"alg", "HS256"}}));
        EXPECT_EQ(d.claims, json({{"id", id}, {"p", {{"Udp", {{"timeout", expected}}}}}, {"r", "127.0.0.1"}, {"rp", 51820}}));
        std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, key.data(), key.size());
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(d.signing_input.data()),
                                      d.signing_input.size());
        crypto_auth_hmacsha256_final(&state, mac.data());
        EXPECT_EQ(d.signature, std::string(reinterpret_cast<const char*>(mac.data()), mac.size()));

        const auto read = wst::read_claims(token);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->id, id);
        EXPECT_EQ(read->timeout_sec, timeout);
        EXPECT_EQ(read->host, "127.0.0.1");
        EXPECT_EQ(read->port, 51820);
    }
}

TEST(WstunnelToken, IdsAreRandomVersion4Uuids) {
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string a = wst::uuid_v4();
    const std::string b = wst::uuid_v4();
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_TRUE(std::regex_match(b, uuid)) << b;
    EXPECT_NE(a, b);
}

TEST(WstunnelToken, ServerRefusesMalformedTokens) {
    auto token = [](const json& claims) {
        return wst::base64url(R"({"alg":"HS256"})") + "." + wst::base64url(claims.dump()) + ".c2ln";
    };
    const json good = {{"id", "x"}, {"p", {{"Udp", {{"timeout", nullptr}}}}}, {"r", "127.0.0.1"}, {"rp", 51820}};
    ASSERT_TRUE(wst::read_claims(token(good)));
    auto changed = [&](const std::string& key, const json& value) {
        json c = good;
        if (value.is_discarded()) c.erase(key);
        else c[key] = value;
        return token(c);
    };
    const json gone = json::value_t::discarded;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"garbage", "garbage"},
        {"two parts", "a.b"},
        {"four parts", token(good) + ".x"},
        {"not base64url", "e30.e30+.x"},
        {"claims not JSON", wst::base64url("{}") + "." + wst::base64url("not json") + ".x"},
        {"claims an array", wst::base64url("{}") + "." + wst::base64url("[1]") + ".x"},
        {"no id", changed("id", gone)},
        {"no r", changed("r", gone)},
        {"empty r", changed("r", "")},
        {"no rp", changed("rp", gone)},
        {"rp zero", changed("rp", 0)},
        {"rp too big", changed("rp", 65536)},
        {"rp text", changed("rp", "51820")},
        {"tcp", changed("p", {{"Tcp", {{"proxy_protocol", false}}}})},
        {"udp and tcp", changed("p", {{"Udp", json::object()}, {"Tcp", json::object()}})},
        {"timeout text", changed("p", {{"Udp", {{"timeout", "5"}}}})},
        {"timeout negative", changed("p", {{"Udp", {{"timeout", -5}}}})},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(wst::read_claims(text)) << name;
}

TEST(WstunnelToken, Base64urlTakesOnlyItsAlphabet) {
    EXPECT_EQ(wst::base64url_decode("QUJD"), "ABC");
    EXPECT_EQ(wst::base64url_decode("-_8"), "\xfb\xff");
    EXPECT_EQ(wst::base64url_decode(""), "");
    for (const std::string& bad : std::vector<std::string>{"QUJ\xff", "QUJ\x80", "\xc3\xa9QUJD", "QU+D", "QU/D", "QUJD=", "QU JD", std::string("QU\0D", 4)})
        EXPECT_FALSE(wst::base64url_decode(bad)) << "accepted \"" << bad << "\"";
}

TEST(WstunnelToken, BearerTokenAmongSubProtocols) {
    EXPECT_EQ(wst::bearer_token("v1, authorization.bearer.abc.def.ghi"), "abc.def.ghi");
    EXPECT_EQ(wst::bearer_token("authorization.bearer.t,v1"), "t");
    EXPECT_EQ(wst::bearer_token("  authorization.bearer.t  "), "t");
    EXPECT_EQ(wst::bearer_token("v1"), std::nullopt);
    EXPECT_EQ(wst::bearer_token("v1, authorization.bearer."), std::nullopt);
    EXPECT_EQ(wst::bearer_token(""), std::nullopt);
}

}  // namespace
