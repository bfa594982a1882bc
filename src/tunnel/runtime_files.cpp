/*
 * Turns one tunnel configuration into three texts, built in memory and returned together: engine
 * settings, a WireGuard file and a commented note. A key that does not decode ends the call with
 * its error, so no partial set is returned. The range list is made once and feeds both
 * configurations, which keeps them in agreement.
 */
#include "tunnel/runtime_files.h"

#include "core/utf8_text.h"

namespace {

std::string line(std::string_view text) { return std::string(text) + "\n"; }

}  // namespace

// The defaults stand in only for a list with no entries at all; blank entries are dropped after
// that test.
std::vector<std::string> tunnel_ranges(const std::vector<std::string>& allowed_ips) {
    if (allowed_ips.empty()) return {"0.0.0.0/0", "::/0"};
    std::vector<std::string> ranges;
    for (const auto& range : allowed_ips)
        if (!trim_unicode_space(range).empty()) ranges.push_back(canonical_cidr(range));
    return ranges;
}

Result<RuntimeFileTexts> runtime_file_texts(const WgTunnelConfig& c, std::string_view endpoint,
                                            std::string_view address) {
    using R = Result<RuntimeFileTexts>;
    auto private_hex = b64_key_to_hex(c.private_key);
    if (!private_hex) return R::fail(private_hex.error());
    auto public_hex = b64_key_to_hex(c.server_public_key);
    if (!public_hex) return R::fail(public_hex.error());
    const std::string_view psk = trim_unicode_space(c.preshared_key);
    const std::vector<std::string> ranges = tunnel_ranges(c.allowed_ips);

    RuntimeFileTexts files;
    // The engine takes keys in hex, while wg.conf below keeps the base64 text. Settings after
    // public_key apply to that peer, so the preshared key and ranges must follow it.
    files.uapi = line("set=1") + line("private_key=" + *private_hex) + line("replace_peers=true") +
                 line("public_key=" + *public_hex) + line("endpoint=" + std::string(endpoint)) +
                 line("persistent_keepalive_interval=25");
    if (!psk.empty()) {
        auto psk_hex = b64_key_to_hex(psk);
        if (!psk_hex) return R::fail(psk_hex.error());
        files.uapi += line("preshared_key=" + *psk_hex);
    }
    for (const auto& range : ranges) files.uapi += line("allowed_ip=" + range);
    // The blank line ends the set operation.
    files.uapi += "\n";

    std::string joined;
    for (const auto& range : ranges) joined += (joined.empty() ? "" : ", ") + range;
    files.wg_conf = line("[Interface]") + line("PrivateKey = " + std::string(trim_unicode_space(c.private_key))) +
                    line("") + line("[Peer]") +
                    line("PublicKey = " + std::string(trim_unicode_space(c.server_public_key))) +
                    line("Endpoint = " + std::string(endpoint)) + line("PersistentKeepalive = 25") +
                    line("AllowedIPs = " + joined);
    // Appending works because [Peer] is the last section opened.
    if (!psk.empty()) files.wg_conf += line("PresharedKey = " + std::string(psk));

    files.tesmora_conf = line("# TesmoraVPN managed tunnel") + line("# endpoint " + std::string(endpoint)) +
                         line("# stealth " + std::string(trim_unicode_space(c.stealth_endpoint))) +
                         line("# address " + std::string(address));
    return files;
}
