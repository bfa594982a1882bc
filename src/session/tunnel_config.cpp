/*
 * Turns the JSON of a tunnel request into a WgTunnelConfig and back, and decides whether such a
 * record may be used. Decoding and encoding walk one table of keys, whose positions pick the
 * member through text_field, so the table and that switch must stay in step. Decoding judges only
 * JSON types and missing or surplus fields; the content is left to validate, which decoding does
 * not call. validate goes from control characters to keys, addresses, endpoints and ranges and
 * stops at the first failure. The checks look at trimmed text but leave the record as it was, so
 * surrounding spaces survive them.
 */
#include "session/tunnel_config.h"

#include "core/command_args.h"
#include "core/utf8_text.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

namespace {

using Check = Result<bool>;

Check fail(std::string text) { return Check::fail(std::move(text)); }

// --- JSON forms -------------------------------------------------------------

struct Field {
    const char* key;
    bool required;
};

// A position here is the element's index in the array form, the case number in text_field and the
// place in the output. An entry put in the middle would hand the later elements of an existing
// array to other members. Required entries come first because the array form tells by its length
// alone whether they are all there.
constexpr std::array<Field, 12> kFields = {{{"private_key", true},
                                            {"address", true},
                                            {"dns", true},
                                            {"server_public_key", true},
                                            {"endpoint", true},
                                            {"allowed_ips", true},
                                            {"peer_id", true},
                                            {"preshared_key", false},
                                            {"stealth_endpoint", false},
                                            {"stealth_path_prefix", false},
                                            {"endpoint_lan", false},
                                            {"endpoint_wan", false}}};
// Must equal the number of entries marked true above: the object form goes by the marks, the array
// form by this number.
constexpr size_t kRequiredFields = 7;
// The one entry that holds a list. Both users of text_field compare with this index first and
// handle the list themselves.
constexpr size_t kAllowedIpsIndex = 5;

// A template so that one switch serves both the writable record of the decoder and the const one
// of the encoder. Text is taken from a member, so the null return has the same pointer type as the
// other cases, as a deduced return type demands.
template <class Config>
auto* text_field(Config& c, size_t index) {
    using Text = decltype(&c.peer_id);
    switch (index) {
    case 0: return &c.private_key;
    case 1: return &c.address;
    case 2: return &c.dns;
    case 3: return &c.server_public_key;
    case 4: return &c.endpoint;
    case 6: return &c.peer_id;
    case 7: return &c.preshared_key;
    case 8: return &c.stealth_endpoint;
    case 9: return &c.stealth_path_prefix;
    case 10: return &c.endpoint_lan;
    case 11: return &c.endpoint_wan;
    // Index 5 ends here, as does one past the table. The callers dereference the result unchecked,
    // so they must not come with either.
    default: return static_cast<Text>(nullptr);
    }
}

// Takes one field's value into the record, or answers why it cannot.
Check take_field(WgTunnelConfig& c, size_t index, const nlohmann::json& v) {
    if (index == kAllowedIpsIndex) {
        if (!v.is_array()) return fail(unexpected_type(v, "a sequence"));
        // Filled aside and moved in only once every element has proved to be a string, so a bad
        // element leaves the record's list untouched.
        std::vector<std::string> ranges;
        for (const auto& e : v) {
            if (!e.is_string()) return fail(unexpected_type(e, "a string"));
            ranges.push_back(e.get<std::string>());
        }
        c.allowed_ips = std::move(ranges);
        return true;
    }
    // A JSON null is refused here too: an optional field is left empty by omitting its key, not by
    // giving it null.
    if (!v.is_string()) return fail(unexpected_type(v, "a string"));
    *text_field(c, index) = v.get<std::string>();
    return true;
}

// --- text helpers -------------------------------------------------------------

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

bool parses_v4(std::string_view s) {
    in_addr a{};
    // The copy supplies the terminating NUL inet_pton needs; a view cut out of a longer text, such
    // as the part before "/24", has none.
    return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool parses_v6(std::string_view s) {
    in6_addr a{};
    return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An optional "+" and one or more decimal digits, at most `max`.
std::optional<unsigned> unsigned_text(std::string_view s, unsigned max, bool allow_plus) {
    // Only one sign is dropped, so "++5" still fails at the digit test, and a lone "+" fails as
    // empty.
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a text of any length cannot overflow value: with max 65535,
        // "65536" stops at its last digit. Leading zeros add nothing, so "024" gives 24.
        if (value > max) return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

bool has_control(std::string_view s) {
    for (char c : s) {
        // Where char is signed, the bytes of a non-ASCII letter are negative and would count as
        // below 0x20 without this cast.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

bool has_space(std::string_view s) {
    // Decoded first, because a space outside ASCII takes several bytes and no single byte would
    // show it.
    for (char32_t c : decode_utf8_lossy(s))
        if (is_unicode_space(c)) return true;
    return false;
}

// "a.b.c.d:port" or "[v6]:port", the port plain digits: the forms a
// socket address is written in.
std::optional<unsigned> socket_address_port(std::string_view s) {
    std::string_view host, port;
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        // In "[::1]:51820" the bracket closes at 4 and the colon stands at 5, so the host is "::1"
        // and the port begins at 6. The length test comes before the look at the byte after the
        // bracket.
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        if (!parses_v6(host)) return std::nullopt;
    } else {
        const size_t colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        // An IPv6 address without brackets ends here: "::1:51820" splits at its last colon, and
        // "::1" is no IPv4 address.
        if (!parses_v4(host)) return std::nullopt;
    }
    return unsigned_text(port, 65535, false);
}

// --- strict standard base64 ---------------------------------------------------

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string invalid_symbol(size_t offset, unsigned char b) {
    return "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

// Canonical padded base64: "=" exactly where the length needs it, no
// bits left over in the last symbol. The error texts are the ones the
// interface knows.
Result<std::vector<uint8_t>> b64_decode(std::string_view in) {
    using R = Result<std::vector<uint8_t>>;
    const size_t rem = in.size() % 4;
    // No valid text has this length, but a bad last byte is reported ahead of it. With a stray "!"
    // after a 44-character key the error is symbol 33 at offset 44; without this step the loop
    // below would blame the "=" at 43.
    if (rem == 1) {
        const auto last = static_cast<unsigned char>(in.back());
        if (last != '=' && b64_value(last) < 0) return R::fail(invalid_symbol(in.size() - 1, last));
    }
    // Every whole quad but the one that may carry padding.
    const size_t body = in.size() - rem - (rem == 0 && in.size() >= 4 ? 4 : 0);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < body; i += 4) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            const int v = b64_value(b);
            if (v < 0) return R::fail(invalid_symbol(i + k, b));
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }

    std::array<int, 4> morsels{};
    size_t count = 0, pads = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (size_t k = body; k < in.size(); ++k) {
        const auto b = static_cast<unsigned char>(in[k]);
        if (b == '=') {
            // A quad needs two symbols to make one byte, so "=" cannot stand in its first two
            // places.
            if (k - body < 2) return R::fail(invalid_symbol(k, b));
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // Once padding has begun nothing but "=" may follow; the error points at the first "=",
        // not at the symbol after it.
        if (pads > 0) return R::fail(invalid_symbol(first_pad, '='));
        const int v = b64_value(b);
        if (v < 0) return R::fail(invalid_symbol(k, b));
        last_symbol = b;
        morsels[count++] = v;
    }
    // Empty input passes and decodes to no bytes; a single leftover symbol holds six bits, too few
    // for a byte.
    if (!in.empty() && count < 2) return R::fail("Invalid input length: " + std::to_string(body + count));
    if ((pads + count) % 4 != 0) return R::fail("Invalid padding");

    uint32_t n = 0;
    // The symbols are packed from the top of the word, six bits each, the first in bits 31 to 26.
    // Unused places are zero and add nothing.
    for (size_t k = 0; k < 4; ++k) n |= static_cast<uint32_t>(morsels[k]) << (26 - 6 * k);
    const size_t bytes = count * 6 / 8;
    // Covers the bits below the last whole byte. "QQ==" gives 0x41000000, one byte and a zero
    // rest, so it decodes to "A". "QR==" gives 0x41100000, whose rest is not zero, and is refused;
    // otherwise two texts would stand for the same key.
    const uint32_t mask = bytes >= 4 ? 0 : (~0u >> (bytes * 8));
    if ((n & mask) != 0)
        return R::fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                       std::to_string(body + count - 1) + ".");
    for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
    return out;
}

}  // namespace

// --- decoding -----------------------------------------------------------------

Result<WgTunnelConfig> tunnel_config_from_json(const nlohmann::json& value) {
    using R = Result<WgTunnelConfig>;
    WgTunnelConfig c;
    if (value.is_object()) {
        // Values are looked at in the object's key order, then the missing
        // keys in field order, as the interface's messages expect.
        std::array<bool, kFields.size()> seen{};
        for (const auto& [key, v] : value.items()) {
            // Not in the table, so it has neither a place in the array form nor a "missing field"
            // error; the member's default stands when the key is absent.
            if (key == "allow_lan") {
                if (!v.is_boolean()) return R::fail(unexpected_type(v, "a boolean"));
                c.allow_lan = v.get<bool>();
                continue;
            }
            for (size_t i = 0; i < kFields.size(); ++i) {
                if (key != kFields[i].key) continue;
                if (auto took = take_field(c, i, v); !took) return R::fail(took.error());
                seen[i] = true;
            }
        }
        for (size_t i = 0; i < kFields.size(); ++i)
            if (kFields[i].required && !seen[i]) return R::fail("missing field `" + std::string(kFields[i].key) + "`");
        return c;
    }
    if (value.is_array()) {
        // Types are judged before the length, so a short array with a wrong value reports the
        // value. Elements past the table are not looked at, only counted below. With 7 to 11
        // elements the remaining optional fields stay empty.
        for (size_t i = 0; i < value.size() && i < kFields.size(); ++i)
            if (auto took = take_field(c, i, value[i]); !took) return R::fail(took.error());
        if (value.size() < kRequiredFields)
            return R::fail("invalid length " + std::to_string(value.size()) +
                           ", expected struct WgTunnelConfig with 12 elements");
        if (value.size() > kFields.size())
            return R::fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        return c;
    }
    return R::fail(unexpected_type(value, "struct WgTunnelConfig"));
}

nlohmann::ordered_json tunnel_config_json(const WgTunnelConfig& c) {
    // The ordered form keeps the keys as inserted; the plain json type would sort them by name.
    nlohmann::ordered_json j;
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (i == kAllowedIpsIndex)
            j[kFields[i].key] = c.allowed_ips;
        else
            j[kFields[i].key] = *text_field(c, i);
    }
    if (c.allow_lan) j["allow_lan"] = true;
    return j;
}

// --- checks -------------------------------------------------------------------

std::string ensure_host_cidr(std::string_view address) {
    const std::string_view t = trim(address);
    // Text that already has a slash is not judged here, and neither is text that is no address:
    // both come back for validate_cidr to accept or refuse.
    if (t.empty() || t.find('/') != std::string_view::npos) return std::string(t);
    if (parses_v4(t)) return std::string(t) + "/32";
    if (parses_v6(t)) return std::string(t) + "/128";
    return std::string(t);
}

Check validate_cidr(std::string_view value, std::string_view label) {
    const std::string l(label);
    const std::string_view t = trim(value);
    const size_t slash = t.find('/');
    if (slash == std::string_view::npos) return fail(l + " must be CIDR notation");
    const std::string_view addr = t.substr(0, slash);
    const bool v4 = parses_v4(addr);
    if (!v4 && !parses_v6(addr)) return fail("invalid " + l);
    // Read with a wide limit first, then held to the family's own: "/64" suits an IPv6 address and
    // is refused for IPv4. A second slash fails as a non-digit. A leading "+" or zeros pass, which
    // is why canonical_cidr exists.
    const auto prefix = unsigned_text(t.substr(slash + 1), 255, true);
    if (!prefix || *prefix > (v4 ? 32u : 128u)) return fail("invalid " + l + " prefix");
    return true;
}

std::string canonical_cidr(std::string_view value) {
    const std::string_view t = trim(value);
    const size_t slash = t.find('/');
    if (slash == std::string_view::npos) return std::string(t);
    const auto prefix = unsigned_text(t.substr(slash + 1), 255, true);
    if (!prefix) return std::string(t);
    return std::string(t.substr(0, slash)) + "/" + std::to_string(*prefix);
}

Check validate_endpoint(std::string_view value, std::string_view label, bool allow_empty) {
    const std::string l(label);
    const std::string_view t = trim(value);
    if (t.empty() && allow_empty) return true;
    if (t.size() >= 256 || has_space(t)) return fail("invalid " + l);
    if (const auto port = socket_address_port(t)) return *port == 0 ? fail("invalid " + l + " port") : Check(true);
    const size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return fail(l + " must include a port");
    const auto port = unsigned_text(t.substr(colon + 1), 65535, true);
    if (!port) return fail("invalid " + l + " port");
    const std::string_view host = t.substr(0, colon);
    if (host.empty() || host.size() > 253 || *port == 0) return fail("invalid " + l);
    for (char c : host)
        if (!is_alnum(c) && c != '-' && c != '.') return fail("invalid " + l);
    if (host.front() == '-' || host.front() == '.' || host.back() == '-' || host.back() == '.')
        return fail("invalid " + l);
    return true;
}

Check validate_path_prefix(std::string_view value) {
    const Check bad = fail("invalid stealth path prefix");
    const std::string_view t = trim(value);
    if (t.empty() || t.size() > 128 || t.front() != '/') return bad;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        // Compared as a whole segment: "/a/../b" is refused, "/a..b" is not.
        if (t.substr(start, end - start) == "..") return bad;
        // After the last segment this is one past the size, which ends the loop. With a trailing
        // slash one more, empty segment is looked at first.
        start = end + 1;
    }
    for (char c : t)
        if (!is_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_' && c != '~') return bad;
    return true;
}

Result<std::string> b64_key_to_hex(std::string_view key) {
    using R = Result<std::string>;
    auto bytes = b64_decode(trim(key));
    if (!bytes) return R::fail("invalid key: " + bytes.error());
    // An empty key decodes without error to no bytes and is stopped here.
    if (bytes->size() != 32) return R::fail("WireGuard key must be 32 bytes");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : *bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
    }
    return hex;
}

Check WgTunnelConfig::validate() const {
    // A line feed or another control character would split a line of the
    // runtime files or of iface.meta; no field may carry one.
    const std::pair<const std::string*, const char*> texts[] = {
        {&private_key, "private key"},     {&address, "address"},
        {&dns, "DNS address"},             {&server_public_key, "server public key"},
        {&endpoint, "endpoint"},           {&peer_id, "peer id"},
        {&preshared_key, "preshared key"}, {&stealth_endpoint, "stealth endpoint"},
        {&stealth_path_prefix, "stealth path prefix"}, {&endpoint_lan, "LAN endpoint"},
        {&endpoint_wan, "WAN endpoint"}};
    // Goes first and reads the untrimmed text, since trimming could drop a line feed at either end
    // that the field itself still carries. It also keeps NUL from the address checks below, where
    // inet_pton would stop reading at it. A new text field needs its own entry in the list above.
    for (const auto& [text, label] : texts)
        if (has_control(*text)) return fail(std::string(label) + " contains a control character");
    for (const auto& range : allowed_ips)
        if (has_control(range)) return fail("allowed IP contains a control character");

    if (auto k = b64_key_to_hex(private_key); !k) return fail(k.error());
    if (auto k = b64_key_to_hex(server_public_key); !k) return fail(k.error());
    if (!trim(preshared_key).empty())
        if (auto k = b64_key_to_hex(preshared_key); !k) return fail(k.error());
    if (auto r = validate_cidr(address, "address"); !r) return r;
    const std::string_view d = trim(dns).empty() ? std::string_view("1.1.1.1") : trim(dns);
    if (!parses_v4(d) && !parses_v6(d)) return fail("invalid DNS address");
    if (auto r = validate_endpoint(endpoint, "endpoint", false); !r) return r;
    if (auto r = validate_endpoint(endpoint_lan, "LAN endpoint", true); !r) return r;
    if (auto r = validate_endpoint(endpoint_wan, "WAN endpoint", true); !r) return r;
    if (auto r = validate_endpoint(stealth_endpoint, "stealth endpoint", true); !r) return r;
    // The prefix matters only together with a stealth endpoint. With one set, an empty prefix is
    // refused; without one, only the control-character scan has looked at it.
    if (!trim(stealth_endpoint).empty())
        if (!validate_path_prefix(stealth_path_prefix)) return fail("invalid stealth path prefix");
    // The count is bounded before the ranges are parsed. An empty list passes.
    if (allowed_ips.size() > kMaxAllowedIps) return fail("too many allowed IP ranges");
    for (const auto& range : allowed_ips)
        if (auto r = validate_cidr(range, "allowed IP"); !r) return r;
    const std::string_view id = trim(peer_id);
    if (id.empty() || id.size() > 128) return fail("invalid peer id");
    for (char c : id)
        if (!is_alnum(c) && c != '_' && c != '-') return fail("invalid peer id");
    return true;
}
