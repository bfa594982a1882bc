/*
 * Checks how a tunnel request is validated, normalised and carried to and from JSON, without
 * touching the network or the file system. Validation starts from one good request, changes it and
 * compares the first error reported, so the tables also fix the order of the checks. The remaining
 * tests cover the conversion of keys to hex, the completion of addresses and the two JSON forms,
 * an object with named keys and an array by position. Error texts are compared in full, so
 * rewording one in the code means changing it here.
 */
#include "session/tunnel_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

const std::string kPriv = "cPUpSgjZ5laKZMm2rjbBwzH34ltWXoW0Lq+uI13tRnc=";
// The same key as kPriv. 32 bytes take 43 base64 symbols and one padding character, 44 in total,
// and two hex digits per byte make 64.
const std::string kPrivHex = "70f5294a08d9e6568a64c9b6ae36c1c331f7e25b565e85b42eafae235ded4677";
const std::string kPub = "iOEYOxNowPmPA8oUHiO03jLKrvH7acxaKMzJImKKoVY=";

// The starting point for the tables. The preshared key and the LAN, WAN and stealth fields stay
// empty, so a case that needs one has to set it.
WgTunnelConfig good() {
    WgTunnelConfig c;
    c.private_key = kPriv;
    c.address = "10.8.0.2/32";
    c.dns = "10.8.0.1";
    c.server_public_key = kPub;
    c.endpoint = "vpn.example.net:51820";
    c.allowed_ips = {"0.0.0.0/0", "::/0"};
    c.peer_id = "peer_01-a";
    return c;
}

// Turns success into an empty string, which is how the tables mark a request that passes.
std::string error_of(const WgTunnelConfig& c) {
    auto r = c.validate();
    return r ? "" : r.error();
}

// Where two things are wrong, the earlier check wins: 65 malformed ranges are reported as too many
// before one is parsed. Control characters are looked for before blanks are trimmed, which is why
// "  peer1 " passes while "peer1" with a line feed behind it does not.
TEST(TunnelConfig, ValidationAnswersTheFirstFailedCheck) {
    // Many rows sit on a limit. A prefix may reach 32 for IPv4 and 128 for IPv6, a port runs from
    // 1 to 65535, and both accept a plus sign. Port 0 gives a different message after a numeric
    // address than after a host name. The endpoint of 250 letters and ":51820" is 256 bytes long,
    // one more than eight bits can count.
    struct Case {
        const char* what;
        std::function<void(WgTunnelConfig&)> change;
        std::string error;  // empty: passes
    };
    // The key rows follow base64 arithmetic. 45 symbols leave one over after groups of four, which
    // cannot encode a byte. Symbols are reported by their character code: '*' is 42, '=' is 61 and
    // 'd' is 100. 43 symbols carry 258 bits for a key of 256, so the last two must be zero, and
    // 'd' at offset 42 sets one of them. 42 symbols with two paddings decode to 31 bytes and 44
    // without padding to 33; both are well-formed base64 of the wrong length.
    const Case cases[] = {
        {"a good request", [](auto&) {}, ""},
        // keys
        {"43 characters without padding", [](auto& c) { c.private_key.pop_back(); }, "invalid key: Invalid padding"},
        {"a symbol outside the alphabet", [](auto& c) { c.private_key[5] = '*'; },
         "invalid key: Invalid symbol 42, offset 5."},
        {"one character too many", [](auto& c) { c.private_key = std::string(45, 'A'); },
         "invalid key: Invalid input length: 45"},
        {"a character after the padding", [](auto& c) { c.private_key += "A"; },
         "invalid key: Invalid symbol 61, offset 43."},
        {"bits left over in the last symbol", [](auto& c) { c.private_key[42] = 'd'; },
         "invalid key: Invalid last symbol 100, offset 42."},
        {"padding in the middle", [](auto& c) { c.server_public_key = "AA==" + std::string(40, 'A'); },
         "invalid key: Invalid symbol 61, offset 2."},
        {"31 bytes", [](auto& c) { c.private_key = std::string(42, 'A') + "=="; }, "WireGuard key must be 32 bytes"},
        {"33 bytes", [](auto& c) { c.server_public_key = std::string(44, 'A'); }, "WireGuard key must be 32 bytes"},
        {"an empty key", [](auto& c) { c.private_key = ""; }, "WireGuard key must be 32 bytes"},
        {"a key with blanks around it", [](auto& c) { c.private_key = "  " + kPriv + " "; }, ""},
        {"a blank preshared key is not looked at", [](auto& c) { c.preshared_key = "   "; }, ""},
        {"a bad preshared key", [](auto& c) { c.preshared_key = "abc"; }, "invalid key: Invalid padding"},
        {"the private key is reported before the address",
         [](auto& c) {
             // Both fields are bad on purpose, and the expected text belongs to the key, so moving
             // the address check ahead of it would fail this row.
             c.private_key = "x";
             c.address = "nonsense";
         },
         "invalid key: Invalid input length: 1"},
        // address
        {"a blank address", [](auto& c) { c.address = ""; }, "address must be CIDR notation"},
        {"a prefix with blanks around", [](auto& c) { c.address = " 10.8.0.2/24 "; }, ""},
        {"prefix +24", [](auto& c) { c.address = "10.8.0.2/+24"; }, ""},
        {"prefix 024", [](auto& c) { c.address = "10.8.0.2/024"; }, ""},
        {"prefix 33 on IPv4", [](auto& c) { c.address = "10.8.0.2/33"; }, "invalid address prefix"},
        {"an empty prefix", [](auto& c) { c.address = "10.8.0.2/"; }, "invalid address prefix"},
        {"a lone sign", [](auto& c) { c.address = "10.8.0.2/+"; }, "invalid address prefix"},
        {"a negative prefix", [](auto& c) { c.address = "10.8.0.2/-1"; }, "invalid address prefix"},
        {"a second slash", [](auto& c) { c.address = "10.8.0.2/24/1"; }, "invalid address prefix"},
        {"256 and more", [](auto& c) { c.address = "fd00::2/256"; }, "invalid address prefix"},
        {"prefix 128 on IPv6", [](auto& c) { c.address = "fd00::2/128"; }, ""},
        {"prefix 129 on IPv6", [](auto& c) { c.address = "fd00::2/129"; }, "invalid address prefix"},
        {"no address before the slash", [](auto& c) { c.address = "host/24"; }, "invalid address"},
        {"a bracketed address", [](auto& c) { c.address = "[fd00::2]/64"; }, "invalid address"},
        // DNS
        {"an empty DNS server", [](auto& c) { c.dns = ""; }, ""},
        {"an IPv6 DNS server", [](auto& c) { c.dns = "fd00::1"; }, ""},
        {"two DNS servers", [](auto& c) { c.dns = "1.1.1.1,8.8.8.8"; }, "invalid DNS address"},
        // endpoints
        {"IPv4 with port 0", [](auto& c) { c.endpoint = "1.2.3.4:0"; }, "invalid endpoint port"},
        {"a host name with port 0", [](auto& c) { c.endpoint = "vpn.example.net:0"; }, "invalid endpoint"},
        {"no colon", [](auto& c) { c.endpoint = "vpn.example.net"; }, "endpoint must include a port"},
        {"an empty endpoint", [](auto& c) { c.endpoint = ""; }, "endpoint must include a port"},
        {"a bracketed IPv6 endpoint", [](auto& c) { c.endpoint = "[fd00::1]:51820"; }, ""},
        {"IPv6 without brackets", [](auto& c) { c.endpoint = "fd00::1:51820"; }, "invalid endpoint"},
        {"a host beginning with a dot", [](auto& c) { c.endpoint = ".example.net:51820"; }, "invalid endpoint"},
        {"a host ending with a hyphen", [](auto& c) { c.endpoint = "example-:51820"; }, "invalid endpoint"},
        {"a blank inside", [](auto& c) { c.endpoint = "vpn example:51820"; }, "invalid endpoint"},
        {"port +443", [](auto& c) { c.endpoint = "vpn.example.net:+443"; }, ""},
        {"port 65536", [](auto& c) { c.endpoint = "vpn.example.net:65536"; }, "invalid endpoint port"},
        {"a letter in the port", [](auto& c) { c.endpoint = "vpn.example.net:80a"; }, "invalid endpoint port"},
        {"256 bytes", [](auto& c) { c.endpoint = std::string(250, 'a') + ":51820"; }, "invalid endpoint"},
        {"empty optional endpoints",
         [](auto& c) { c.endpoint_lan = c.endpoint_wan = c.stealth_endpoint = ""; }, ""},
        {"a bad LAN endpoint", [](auto& c) { c.endpoint_lan = "lan"; }, "LAN endpoint must include a port"},
        {"a bad WAN endpoint", [](auto& c) { c.endpoint_wan = "1.2.3.4:0"; }, "invalid WAN endpoint port"},
        {"a bad stealth endpoint", [](auto& c) { c.stealth_endpoint = "-x:443"; }, "invalid stealth endpoint"},
        // stealth path prefix
        {"any prefix without a stealth endpoint", [](auto& c) { c.stealth_path_prefix = "../x y"; }, ""},
        {"a blank prefix with stealth",
         [](auto& c) { c.stealth_endpoint = "s.example.net:443"; }, "invalid stealth path prefix"},
        {"a piece ..",
         [](auto& c) {
             // The stealth endpoint has to be set in these rows, because without one the content
             // of the prefix is not judged, as "../x y" above shows.
             c.stealth_endpoint = "s.example.net:443";
             // A piece that consists of two dots is refused, wherever it stands between the
             // slashes.
             c.stealth_path_prefix = "/a/../b";
         },
         "invalid stealth path prefix"},
        {"no leading slash",
         [](auto& c) {
             c.stealth_endpoint = "s.example.net:443";
             // Made of permitted characters, so the missing slash at the front is the one reason
             // for refusal.
             c.stealth_path_prefix = "abc";
         },
         "invalid stealth path prefix"},
        {"a slash alone",
         [](auto& c) {
             c.stealth_endpoint = "s.example.net:443";
             // The shortest prefix that passes; an empty one is refused once a stealth endpoint is
             // set.
             c.stealth_path_prefix = "/";
         },
         ""},
        {"a piece a..b",
         [](auto& c) {
             c.stealth_endpoint = "s.example.net:443";
             // Two dots inside a longer piece are ordinary characters, so the check has to compare
             // whole pieces, not search for "..". The row also covers the tilde, the underscore
             // and the hyphen.
             c.stealth_path_prefix = "/a..b/~x_y-z";
         },
         ""},
        {"a character outside the set",
         [](auto& c) {
             c.stealth_endpoint = "s.example.net:443";
             // A question mark would begin the query part of a URL, so it cannot belong to a path
             // prefix.
             c.stealth_path_prefix = "/a?b";
         },
         "invalid stealth path prefix"},
        // allowed ranges
        {"64 ranges", [](auto& c) { c.allowed_ips.assign(64, "10.0.0.0/8"); }, ""},
        {"65 ranges, some malformed", [](auto& c) { c.allowed_ips.assign(65, "junk"); },
         "too many allowed IP ranges"},
        {"an empty range", [](auto& c) { c.allowed_ips = {"10.0.0.0/8", ""}; }, "allowed IP must be CIDR notation"},
        {"a bad range prefix", [](auto& c) { c.allowed_ips = {"10.0.0.0/40"}; }, "invalid allowed IP prefix"},
        {"no ranges", [](auto& c) { c.allowed_ips.clear(); }, ""},
        // peer id
        {"128 characters", [](auto& c) { c.peer_id = std::string(128, 'p'); }, ""},
        {"129 characters", [](auto& c) { c.peer_id = std::string(129, 'p'); }, "invalid peer id"},
        {"a dot", [](auto& c) { c.peer_id = "peer.1"; }, "invalid peer id"},
        {"blanks around", [](auto& c) { c.peer_id = "  peer1 "; }, ""},
        {"blank", [](auto& c) { c.peer_id = " "; }, "invalid peer id"},
        // control characters, wherever they stand
        {"a line feed after the peer id", [](auto& c) { c.peer_id = "peer1\n"; },
         "peer id contains a control character"},
        {"a tab before the address", [](auto& c) { c.address = "\t10.8.0.2/32"; },
         "address contains a control character"},
        {"DEL in the LAN endpoint", [](auto& c) { c.endpoint_lan = "lan\x7f:1"; },
         "LAN endpoint contains a control character"},
        {"a line feed in an unused prefix", [](auto& c) { c.stealth_path_prefix = "/a\nb"; },
         "stealth path prefix contains a control character"},
        {"a carriage return in a range", [](auto& c) { c.allowed_ips = {"10.0.0.0/8\r"}; },
         "allowed IP contains a control character"},
        {"a line feed in the key", [](auto& c) { c.private_key += "\n"; }, "private key contains a control character"},
    };
    for (const auto& tc : cases) {
        // A new copy for each row, so that no change reaches the next one. The last rows show that
        // control characters are refused even in a field that is otherwise ignored, such as a
        // prefix without a stealth endpoint, and that a line feed behind the key is named as such
        // and not as a base64 error.
        WgTunnelConfig c = good();
        tc.change(c);
        EXPECT_EQ(error_of(c), tc.error) << tc.what;
    }
}

TEST(TunnelConfig, KeysBecomeLowercaseHex) {
    // U+3000 is a blank outside ASCII, three bytes in UTF-8, so the trimming has to know Unicode
    // blanks as well.
    EXPECT_EQ(b64_key_to_hex(" " + kPriv + "\u3000").value(), kPrivHex);
    EXPECT_EQ(b64_key_to_hex(std::string(43, 'A') + "=").value(), std::string(64, '0'));
}

TEST(TunnelConfig, BareAddressesAreCompletedAndPrefixesMadeDecimal) {
    // A bare address stands for a single host, so it gets the longest prefix of its family: 32 for
    // IPv4, 128 for IPv6.
    EXPECT_EQ(ensure_host_cidr("10.8.0.2"), "10.8.0.2/32");
    EXPECT_EQ(ensure_host_cidr(" fd00::2 "), "fd00::2/128");
    EXPECT_EQ(ensure_host_cidr(" 10.8.0.2/24 "), "10.8.0.2/24");
    // Text that is not an address comes back unchanged and without an error; refusing it is left
    // to validate.
    EXPECT_EQ(ensure_host_cidr("not-an-address"), "not-an-address");
    EXPECT_EQ(ensure_host_cidr("  "), "");
    // Validation lets 024 and +24 through, so this step gives them one plain spelling. The leading
    // zero does not mean octal: 024 becomes 24, not 20.
    EXPECT_EQ(canonical_cidr("10.8.0.0/024"), "10.8.0.0/24");
    EXPECT_EQ(canonical_cidr(" 10.8.0.0/+8 "), "10.8.0.0/8");
    EXPECT_EQ(canonical_cidr("::/0000"), "::/0");
}

TEST(TunnelConfig, JsonFormsAndTheDecodersMessages) {
    using nlohmann::json;
    // The object form of a request without the local-network choice; most values below are copies
    // of it with one thing altered.
    const json full = tunnel_config_json(good());
    struct Case {
        const char* what;
        json value;
        std::string error;
    };
    json missing_two = full;
    // peer_id is removed first, yet dns is the one reported, because the decoder goes by the order
    // of the fields and not by the order of removal.
    missing_two.erase("peer_id");
    missing_two.erase("dns");
    json extra = full;
    extra["surprise"] = 1;
    // The shortest array that decodes: the seven required fields by position, from the private key
    // to the peer id, with an empty list of ranges in sixth place.
    json seven = json::array({kPriv, "10.8.0.2", "", kPub, "h:1", json::array(), "p"});
    json thirteen = seven;
    // Seven and six make thirteen, one more than the twelve positions the array form has.
    for (int i = 0; i < 6; ++i) thirteen.push_back("");
    json null_optional = full;
    // An optional field may be left out, but if it is there it must be a string; null does not
    // count as absent.
    null_optional["endpoint_lan"] = nullptr;
    json number_range = full;
    number_range["allowed_ips"] = json::array({"10.0.0.0/8", 5});
    json string_ranges = full;
    string_ranges["allowed_ips"] = "10.0.0.0/8";
    json lan = full;
    lan["allow_lan"] = true;
    json lan_text = full;
    lan_text["allow_lan"] = "yes";
    // Messages name both what was found and what was expected, with strings in quotes and numbers
    // in backticks. A short array is described by the number of elements wanted, a long one by the
    // request for fewer.
    const Case cases[] = {
        {"the local-network choice", lan, ""},
        {"the local-network choice as text", lan_text, "invalid type: string \"yes\", expected a boolean"},
        {"the object form", full, ""},
        {"an unknown key is ignored", extra, ""},
        {"the first missing key in field order", missing_two, "missing field `dns`"},
        {"null for an optional field", null_optional, "invalid type: null, expected a string"},
        {"a number among the ranges", number_range, "invalid type: integer `5`, expected a string"},
        {"ranges as one string", string_ranges, "invalid type: string \"10.0.0.0/8\", expected a sequence"},
        {"seven elements", seven, ""},
        {"six elements", json::array({kPriv, "a", "", kPub, "h:1", json::array()}),
         "invalid length 6, expected struct WgTunnelConfig with 12 elements"},
        {"thirteen elements", thirteen, "invalid length 13, expected fewer elements in array"},
        {"a string", "config", "invalid type: string \"config\", expected struct WgTunnelConfig"},
        {"a number", 7, "invalid type: integer `7`, expected struct WgTunnelConfig"},
        {"null", nullptr, "invalid type: null, expected struct WgTunnelConfig"},
    };
    for (const auto& tc : cases) {
        // Decoding looks at shape and types; the rules for keys, addresses and ports belong to
        // validate, which is not called here.
        auto decoded = tunnel_config_from_json(tc.value);
        EXPECT_EQ(decoded ? "" : decoded.error(), tc.error) << tc.what;
    }
    const auto from_array = tunnel_config_from_json(seven).value();
    EXPECT_EQ(from_array.peer_id, "p");
    // Positions missing at the end of an array leave their fields empty, just as absent optional
    // keys do.
    EXPECT_TRUE(from_array.preshared_key.empty() && from_array.endpoint_wan.empty());
    EXPECT_EQ(tunnel_config_from_json(full).value().allowed_ips, good().allowed_ips);
    // The choice survives the stored form; without it the stored form is
    // the twelve keys it always was.
    EXPECT_FALSE(tunnel_config_from_json(full).value().allow_lan);
    // A choice of false is left out when writing, and a missing key is read as false, so the two
    // agree.
    EXPECT_FALSE(full.contains("allow_lan"));
    const auto with_lan = tunnel_config_from_json(lan).value();
    EXPECT_TRUE(with_lan.allow_lan);
    EXPECT_EQ(tunnel_config_json(with_lan)["allow_lan"], true);
}

}  // namespace
