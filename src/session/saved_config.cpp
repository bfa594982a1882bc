/*
 * Turns a tunnel configuration into compact JSON and back, and keeps it in last-config.json in the
 * state directory. Saving encodes everything before it writes, so a configuration that cannot be
 * serialized leaves an existing file untouched. Reading loads a bounded number of bytes, parses
 * them while watching for repeated keys, and then hands the value on for conversion.
 */
#include "session/saved_config.h"

#include "session/state_paths.h"

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace {

// More than a configuration can hold; a bigger file is not one of ours.
constexpr std::streamsize kMaxSavedBytes = 256 * 1024;

}  // namespace

Result<std::string> encode_saved_config(const SavedTunnelConfig& config) {
    try {
        // The strict handler throws on text that is not valid UTF-8; the catch turns that into an
        // error result.
        return tunnel_config_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return Result<std::string>::fail(std::string("serialize last-config: ") + e.what());
    }
}

Result<SavedTunnelConfig> parse_saved_config(std::string_view text) {
    using R = Result<SavedTunnelConfig>;
    // The parser keeps the last of repeated keys; the file's rules refuse them.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        // One key set per open object: {"a":{"x":1},"b":{"x":2}} passes, while {"x":1,"x":2} is
        // refused.
        if (event == E::object_start) keys.emplace_back();
        if (event == E::object_end && !keys.empty()) keys.pop_back();
        if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        // Returning false would drop the value from the result; this callback just observes.
        return true;
    };
    // The final false turns exceptions off, so bad syntax yields a discarded value instead.
    const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
    if (value.is_discarded()) return R::fail("last-config is not valid JSON");
    if (repeated) return R::fail("last-config repeats a key");
    return tunnel_config_from_json(value);
}

Result<bool> save_last_config(const SavedTunnelConfig& config) {
    auto dir = state_dir();
    if (!dir) return Result<bool>::fail(dir.error());
    auto bytes = encode_saved_config(config);
    if (!bytes) return Result<bool>::fail(bytes.error());
    auto written = write_secret_file(*dir / "last-config.json", *bytes);
    if (!written) return Result<bool>::fail("write last-config: " + written.error());
    return true;
}

Result<SavedTunnelConfig> read_last_config() {
    using R = Result<SavedTunnelConfig>;
    auto dir = state_dir();
    if (!dir) return R::fail(dir.error());
    std::ifstream in(*dir / "last-config.json", std::ios::binary);
    if (!in) return R::fail("read last-config: cannot open");
    std::string text;
    text.resize(static_cast<size_t>(kMaxSavedBytes) + 1);
    // Asks for one byte beyond the limit: a file of exactly 262144 bytes passes, a longer one
    // fills 262145 and is refused below. A shorter file sets eof and fail but not bad, so it is no
    // error.
    in.read(text.data(), kMaxSavedBytes + 1);
    if (in.bad()) return R::fail("read last-config: read error");
    text.resize(static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > kMaxSavedBytes) return R::fail("read last-config: too large");
    return parse_saved_config(text);
}
