// Read-only looks at the path under the tunnel: which interface and gateway
// the machine's default route uses now, which ones the bring-up recorded,
// whether the endpoint's route still leaves through the underlay, and the
// tunnel's own counters and published handshake. Nothing here changes the
// system, takes a lock or fails: every problem gives a neutral answer.
//
// A path key is "<interface>|<gateway>", the gateway possibly empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::string underlay_path_key(std::string_view raw);
std::optional<std::pair<std::string, std::string>> split_path_key(std::string_view raw);
bool underlay_same(std::string_view a, std::string_view b);
std::optional<std::string> path_key_from_route_get(std::string_view text);

// Runs PROGRAM with exactly four arguments, no shell; its trimmed standard
// output, or nothing when it could not start or printed nothing.
std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& four_args);

bool iface_is_down(std::string_view name);
uint64_t read_tunnel_counter(std::string_view counter);
std::string recorded_endpoint_ip();
std::string recorded_underlay_fingerprint();
std::optional<std::string> detect_underlay_fingerprint();
bool endpoint_route_on_underlay(std::string_view iface);
bool current_session_healthy();

struct IfaceStats {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    bool up = false;
};
IfaceStats linux_iface_sysfs_stats(std::string_view name);

// The newest handshake the root side published, Unix seconds; 0 unknown.
int64_t read_published_handshake();

// A handshake counts as fresh while it is at most this many seconds old, the
// limit the interface and the root scripts use too, so that no two of them
// disagree about the same second. Older is stale; a handshake from the
// future is neither.
inline constexpr int64_t kHandshakeFreshSeconds = 180;
inline bool handshake_fresh(int64_t age) { return age >= 0 && age <= kHandshakeFreshSeconds; }
inline bool handshake_stale(int64_t age) { return age > kHandshakeFreshSeconds; }

// Tests point /sys/class/net and the `ip` program elsewhere, and may fix
// the wall clock (Unix seconds; nothing stands for a clock before 1970).
// By default the routing questions go to the kernel itself (route_query.h);
// a program named here is run instead, with the arguments `ip` would get.
inline constexpr std::string_view kAskKernel = "ip";
struct ProbeRoots {
    std::filesystem::path sys_class_net = "/sys/class/net";
    std::string ip_program = std::string(kAskKernel);
    std::optional<int64_t> (*unix_now)() = nullptr;
};
void set_probe_roots_for_tests(ProbeRoots roots);
ProbeRoots probe_roots();

// One look at the machine for one caller's question. The privileged
// directory, iface.meta and each distinct routing question are taken at
// most once in its life, so a caller that asks several probes in a row
// (the statistics ask the path twice, once directly and once inside the
// health test) asks the kernel each question once.
// Keep one only for the length of one answer: it never looks again. The
// free functions above each use a fresh one.
class UnderlayLook {
public:
    UnderlayLook();

    std::string recorded_endpoint_ip();
    std::string recorded_underlay_fingerprint();
    std::optional<std::string> detect_underlay_fingerprint();
    // A default route other than a blackhole leads out over a link that is
    // up, with or without a gateway (a point-to-point link has none).
    bool default_link_up();
    bool endpoint_route_on_underlay(std::string_view iface);
    bool current_session_healthy();
    int64_t read_published_handshake();

    // A file of the privileged state directory as text; nothing when the
    // directory cannot be found or the file cannot be read as UTF-8.
    std::optional<std::string> privileged_file(std::string_view name);
    IfaceStats iface_stats(std::string_view name) const;
    bool iface_is_down(std::string_view name) const;

private:
    const std::optional<std::filesystem::path>& privileged_dir();
    const std::optional<std::string>& meta();
    // Raw standard output of `ip ARGS`; nothing when it could not start.
    const std::optional<std::string>& ip_run(const std::vector<std::string>& args);
    std::optional<std::string> ip_stdout(const std::vector<std::string>& args);

    ProbeRoots roots_;
    bool dir_taken_ = false;
    std::optional<std::filesystem::path> dir_;
    bool meta_taken_ = false;
    std::optional<std::string> meta_;
    std::map<std::vector<std::string>, std::optional<std::string>> ip_runs_;
};
