#include "session/underlay_probes.h"

// Neutral answers until the probes are built.
std::string underlay_path_key(std::string_view) { return {}; }
std::optional<std::pair<std::string, std::string>> split_path_key(std::string_view) { return std::nullopt; }
bool underlay_same(std::string_view, std::string_view) { return false; }
std::optional<std::string> path_key_from_route_get(std::string_view) { return std::nullopt; }
std::optional<std::string> command_stdout(const std::string&, const std::vector<std::string>&) { return std::nullopt; }
bool iface_is_down(std::string_view) { return false; }
uint64_t read_tunnel_counter(std::string_view) { return 0; }
std::string recorded_endpoint_ip() { return {}; }
std::string recorded_underlay_fingerprint() { return {}; }
std::optional<std::string> detect_underlay_fingerprint() { return std::nullopt; }
bool endpoint_route_on_underlay(std::string_view) { return true; }
bool current_session_healthy() { return false; }
IfaceStats linux_iface_sysfs_stats(std::string_view) { return {}; }
int64_t read_published_handshake() { return 0; }

namespace {
ProbeRoots roots;
}
void set_probe_roots_for_tests(ProbeRoots r) { roots = std::move(r); }
ProbeRoots probe_roots() { return roots; }
