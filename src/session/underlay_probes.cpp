/*
 * Answers questions about the path under the tunnel from sysfs, the privileged state directory and
 * routing output in the text form of `ip`. Routes and records become "interface|gateway" keys, and
 * the session health test compares the recorded key with the detected one. UnderlayLook does this
 * work and remembers the directory, iface.meta and routing answers, while interface state and the
 * handshake are read again on each call. The probe roots are shared process-wide under a mutex and
 * copied into a look when it is constructed.
 */
#include "session/underlay_probes.h"

#include "core/utf8_text.h"
#include "privileged/runner.h"
#include "session/route_query.h"
#include "session/state_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTunnel = "tesmora0";
// Every file read here is a few bytes; anything far larger is not ours.
constexpr size_t kReadCap = 1 << 20;

std::mutex roots_lock;
ProbeRoots roots;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && ascii_space(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !ascii_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string_view first_line(std::string_view text) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The file's bytes, when it can be opened and read.
std::optional<std::string> read_bytes(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt a read before data arrives; that is a retry, not a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        // Checked after the append, so `bytes` may pass the cap by up to one buffer. An oversized
        // file gives nothing rather than a cut-off text that could still parse.
        if (bytes.size() > kReadCap) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

// A text file: unreadable and not-UTF-8 alike give nothing.
std::optional<std::string> read_text(const fs::path& file) {
    auto bytes = read_bytes(file);
    if (!bytes || !decode_utf8_strict(*bytes)) return std::nullopt;
    return bytes;
}

// An unsigned 64-bit decimal, one leading "+" allowed; 0 for anything else.
uint64_t parse_counter(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 a digit of 5 lands
        // exactly on the 64-bit maximum and passes; a digit of 6 lowers the bound to
        // 1844674407370955160 and the result is 0.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t read_counter(const fs::path& file) {
    auto text = read_text(file);
    return text ? parse_counter(trimmed(*text)) : 0;
}

// '|' is not among these, so an accepted name cannot shift the fields of a path key.
bool iface_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

// A key=value line split at its first "=", both sides trimmed.
std::optional<std::pair<std::string, std::string>> meta_entry(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1))};
}

std::optional<int64_t> system_unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Checked before the cast, which rounds toward zero: half a second before 1970 would otherwise
    // come out as 0.
    if (since.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string iface_of_key(std::string_view key) { return std::string(key.substr(0, key.find('|'))); }

}  // namespace

// Brings the accepted layouts to "interface|gateway": "eth0" gives "eth0|", "eth0|gw" stays, and
// "gw|eth0|x" gives "eth0|gw", with the fields after the second dropped. A refused interface gives
// an empty string.
std::string underlay_path_key(std::string_view raw) {
    const std::string_view text = trim_unicode_space(raw);
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        fields.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    std::string_view iface, gateway;
    if (fields.size() == 1) {
        iface = fields[0];
    } else if (fields.size() == 2) {
        iface = fields[0];
        gateway = fields[1];
    } else {
        // Gateway first: an older record's layout.
        iface = fields[1];
        gateway = fields[0];
    }
    if (iface.empty() || iface == "lo" || iface == kTunnel) return {};
    return std::string(iface) + "|" + std::string(gateway);
}

std::optional<std::pair<std::string, std::string>> split_path_key(std::string_view raw) {
    const std::string key = underlay_path_key(raw);
    const size_t bar = key.find('|');
    if (bar == std::string::npos || bar == 0) return std::nullopt;
    return std::pair{key.substr(0, bar), key.substr(bar + 1)};
}

// A missing gateway matches any gateway on the same interface, so this is not transitive: "eth0|"
// equals both "eth0|a" and "eth0|b", which differ from each other. A key that cannot be split
// matches nothing, not even itself.
bool underlay_same(std::string_view a, std::string_view b) {
    const auto left = split_path_key(a);
    const auto right = split_path_key(b);
    if (!left || !right || left->first != right->first) return false;
    if (left->second.empty() || right->second.empty()) return true;
    return left->second == right->second;
}

// Scans the first line for the words after "dev" and "via", wherever they stand, so it reads a
// line of `route show` as well as `route get`: "default dev eth0 scope link" gives "eth0|".
std::optional<std::string> path_key_from_route_get(std::string_view text) {
    const std::string_view line = trim_unicode_space(first_line(text));
    if (line.empty()) return std::nullopt;
    const auto words = words_of(line);
    std::string_view iface, gateway;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "dev" && words[i] != "via") continue;
        const std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view();
        (words[i] == "dev" ? iface : gateway) = next;
        // Steps over the value, so that an interface actually named "via" or "dev" is not taken
        // for a keyword.
        ++i;
    }
    if (iface.empty() || iface == "lo" || iface == kTunnel) return std::nullopt;
    for (const char c : iface)
        if (!iface_name_char(c)) return std::nullopt;
    for (const char c : gateway)
        if ((c < '0' || c > '9') && c != '.') {
            // A gateway that is not made of digits and dots is dropped but the interface is kept:
            // "via inet6" leaves "eth0|", which underlay_same accepts against any gateway on eth0.
            gateway = {};
            break;
        }
    return std::string(iface) + "|" + std::string(gateway);
}

std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& four_args) {
    auto ran = run_captured({program, four_args});
    if (!ran) return std::nullopt;
    std::string text = trimmed(utf8_lossy(ran->out));
    if (text.empty()) return std::nullopt;
    return text;
}

bool iface_is_down(std::string_view name) { return UnderlayLook().iface_is_down(name); }

uint64_t read_tunnel_counter(std::string_view counter) {
    return read_counter(probe_roots().sys_class_net / kTunnel / "statistics" / counter);
}

std::string recorded_endpoint_ip() { return UnderlayLook().recorded_endpoint_ip(); }
std::string recorded_underlay_fingerprint() { return UnderlayLook().recorded_underlay_fingerprint(); }
std::optional<std::string> detect_underlay_fingerprint() { return UnderlayLook().detect_underlay_fingerprint(); }
bool endpoint_route_on_underlay(std::string_view iface) { return UnderlayLook().endpoint_route_on_underlay(iface); }
bool current_session_healthy() { return UnderlayLook().current_session_healthy(); }
IfaceStats linux_iface_sysfs_stats(std::string_view name) { return UnderlayLook().iface_stats(name); }
int64_t read_published_handshake() { return UnderlayLook().read_published_handshake(); }

void set_probe_roots_for_tests(ProbeRoots r) {
    std::lock_guard lock(roots_lock);
    roots = std::move(r);
}

ProbeRoots probe_roots() {
    std::lock_guard lock(roots_lock);
    return roots;
}

// --- one look -------------------------------------------------------------

UnderlayLook::UnderlayLook() : roots_(probe_roots()) {}

const std::optional<fs::path>& UnderlayLook::privileged_dir() {
    if (!dir_taken_) {
        // Set before the lookup, so a failed one is remembered too and not tried again in this
        // look.
        dir_taken_ = true;
        if (auto dir = privileged_state_dir()) dir_ = *dir;
    }
    return dir_;
}

std::optional<std::string> UnderlayLook::privileged_file(std::string_view name) {
    const auto& dir = privileged_dir();
    if (!dir) return std::nullopt;
    return read_text(*dir / name);
}

const std::optional<std::string>& UnderlayLook::meta() {
    if (!meta_taken_) {
        meta_taken_ = true;
        meta_ = privileged_file("iface.meta");
    }
    return meta_;
}

// Keeps failures as well as answers, keyed by the full argument list. Returned references stay
// valid while more questions are added, since std::map does not move its entries on insertion.
const std::optional<std::string>& UnderlayLook::ip_run(const std::vector<std::string>& args) {
    if (auto it = ip_runs_.find(args); it != ip_runs_.end()) return it->second;
    std::optional<std::string> out;
    // The kernel path knows just two question shapes, told apart by the third argument; any other
    // list leaves `out` empty. For "get" the fourth argument is the destination.
    if (roots_.ip_program == kAskKernel) {
        if (args.size() == 4 && args[2] == "show") out = kernel_default_routes();
        if (args.size() == 4 && args[2] == "get") out = kernel_route_get(args[3]);
    } else if (auto ran = run_captured({roots_.ip_program, args})) {
        out = utf8_lossy(ran->out);
    }
    return ip_runs_.emplace(args, std::move(out)).first->second;
}

// Folds "could not run" and "printed nothing" into one empty answer; endpoint_route_on_underlay
// calls ip_run directly because it treats the two differently.
std::optional<std::string> UnderlayLook::ip_stdout(const std::vector<std::string>& args) {
    const auto& out = ip_run(args);
    if (!out) return std::nullopt;
    std::string text = trimmed(*out);
    if (text.empty()) return std::nullopt;
    return text;
}

// Just a readable "down", in any letter case, counts. A missing file or another state such as
// "unknown" gives false, so callers keep such an interface as a candidate.
bool UnderlayLook::iface_is_down(std::string_view name) const {
    auto state = read_text(roots_.sys_class_net / name / "operstate");
    if (!state) return false;
    const std::string_view text = trim_unicode_space(*state);
    if (text.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if ((text[i] | 0x20) != "down"[i]) return false;
    return true;
}

IfaceStats UnderlayLook::iface_stats(std::string_view name) const {
    const fs::path dir = roots_.sys_class_net / name;
    std::string state = trimmed(read_text(dir / "operstate").value_or(""));
    for (char& c : state)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::error_code ec;
    // A WireGuard link reads "unknown": present counts as up.
    const bool up = state == "up" || fs::exists(dir, ec);
    return {read_counter(dir / "statistics" / "rx_bytes"), read_counter(dir / "statistics" / "tx_bytes"), up};
}

std::string UnderlayLook::recorded_endpoint_ip() {
    const auto& text = meta();
    if (!text) return {};
    for (const auto line : lines_of(*text)) {
        auto entry = meta_entry(line);
        // The first endpoint_ip line wins, whereas a repeated gw_if or gateway in the function
        // below takes its last value.
        if (entry && entry->first == "endpoint_ip") return entry->second;
    }
    return {};
}

std::string UnderlayLook::recorded_underlay_fingerprint() {
    const auto& text = meta();
    if (!text) return {};
    std::optional<std::string> gw_if, gateway;
    for (const auto line : lines_of(*text)) {
        auto entry = meta_entry(line);
        if (!entry) continue;
        if (entry->first == "gw_if") gw_if = entry->second;
        if (entry->first == "gateway") gateway = entry->second;
    }
    // An empty result means neither key was recorded, and current_session_healthy then skips the
    // comparison. One key alone still gives a record, such as "eth0|".
    if (!gw_if && !gateway) return {};
    return gw_if.value_or("") + "|" + gateway.value_or("");
}

std::optional<std::string> UnderlayLook::detect_underlay_fingerprint() {
    if (auto routes = ip_stdout({"-4", "route", "show", "default"})) {
        for (const auto line : lines_of(*routes)) {
            // Requires a gateway here, so "default dev ppp0" is passed over, although
            // default_link_up accepts it.
            if (line.find("blackhole") != std::string_view::npos || line.find(" via ") == std::string_view::npos)
                continue;
            auto key = path_key_from_route_get(line);
            // A route with a gateway that yields no key, for instance one through the tunnel, ends
            // the search and hands over to the endpoint's route; a downed interface merely moves
            // on to the next line.
            if (!key) break;
            const std::string iface = iface_of_key(*key);
            if (iface.empty() || iface_is_down(iface)) continue;
            return key;
        }
    }
    // No usable default route (a network still coming up, or one that only
    // routes the endpoint): the endpoint's own route names the path.
    const std::string endpoint = recorded_endpoint_ip();
    if (endpoint.empty() || endpoint == "127.0.0.1") return std::nullopt;
    auto out = ip_stdout({"-4", "route", "get", endpoint});
    if (!out) return std::nullopt;
    auto key = path_key_from_route_get(*out);
    if (!key) return std::nullopt;
    const std::string iface = iface_of_key(*key);
    if (iface.empty() || iface_is_down(iface)) return std::nullopt;
    return key;
}

bool UnderlayLook::default_link_up() {
    // The same question the path test asked: answered from its answer.
    const auto routes = ip_stdout({"-4", "route", "show", "default"});
    if (!routes) return false;
    for (const auto line : lines_of(*routes)) {
        if (line.find("blackhole") != std::string_view::npos) continue;
        auto key = path_key_from_route_get(line);
        if (!key) continue;
        const std::string iface = iface_of_key(*key);
        if (!iface.empty() && !iface_is_down(iface)) return true;
    }
    return false;
}

bool UnderlayLook::endpoint_route_on_underlay(std::string_view iface) {
    const std::string endpoint = recorded_endpoint_ip();
    // The stealth transport's local endpoint has no host route to follow.
    if (endpoint.empty() || endpoint == "127.0.0.1") return true;
    if (iface.empty() || iface == kTunnel) return false;
    const auto& out = ip_run({"-4", "route", "get", endpoint});
    // A question that got no answer is not held against the session. A run that printed nothing is
    // different: it has no "dev" word and ends in false.
    if (!out) return true;
    const auto words = words_of(first_line(trim_unicode_space(*out)));
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == "dev") return i + 1 < words.size() && words[i + 1] == iface;
    return false;
}

int64_t UnderlayLook::read_published_handshake() {
    auto iface = privileged_file("iface");
    // The timestamp counts only if the published interface is this tunnel; otherwise it may belong
    // to another one.
    if (!iface || trim_unicode_space(*iface) != kTunnel) return 0;
    auto text = privileged_file("handshake");
    if (!text) return 0;
    const std::string_view digits = trim_unicode_space(*text);
    // The largest int64_t has 19 digits, so the length test alone does not rule out overflow; the
    // check in the loop does. Signs are refused, unlike in parse_counter.
    if (digits.empty() || digits.size() > 20) return 0;
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        const int64_t digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// The tests run from file checks to routing questions, and the first that fails ends them. If the
// detection already had to ask for the endpoint's route, the last test reuses that stored answer.
bool UnderlayLook::current_session_healthy() {
    std::error_code ec;
    if (!fs::exists(roots_.sys_class_net / kTunnel, ec)) return false;
    const int64_t handshake = read_published_handshake();
    if (handshake == 0) return false;
    const auto now = (roots_.unix_now ? roots_.unix_now : system_unix_now)();
    if (!now) return false;
    // Both are non-negative, so the difference cannot overflow; a handshake
    // from the future is not fresh.
    const int64_t age = *now - handshake;
    // At now 1000, a handshake at 820 has age 180 and passes; one at 819 is too old.
    if (!handshake_fresh(age)) return false;
    const auto key = detect_underlay_fingerprint();
    if (!key) return false;
    const std::string recorded = recorded_underlay_fingerprint();
    if (!recorded.empty() && !underlay_same(recorded, *key)) return false;
    const auto split = split_path_key(*key);
    return split && endpoint_route_on_underlay(split->first);
}
