#include "tunnel/live_tunnel.h"

#include "core/utf8_text.h"
#include "privileged/runner.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "session/underlay_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

using std::filesystem::path;

constexpr std::string_view kTunnelLink = "tesmora0";
constexpr off_t kMaxStateFile = 64 * 1024;

bool roots_and_closed(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The bring-up writes the privileged directory as root; a file there that
// root did not write, or that others could change, says nothing about a
// tunnel. Links are not followed.
std::optional<std::string> root_file_text(const path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && roots_and_closed(st) && st.st_size <= kMaxStateFile) {
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        const ssize_t got = ::read(fd, bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<size_t>(got));
            text = std::move(bytes);
        }
    }
    ::close(fd);
    return text;
}

bool root_directory(const path& dir) {
    struct stat st{};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && roots_and_closed(st);
}

// The first value of KEY in iface.meta's lines, as the readers take it.
std::optional<std::string> meta_value(std::string_view meta, std::string_view key) {
    size_t start = 0;
    while (start < meta.size()) {
        size_t end = meta.find('\n', start);
        if (end == std::string_view::npos) end = meta.size();
        const std::string_view line = meta.substr(start, end - start);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> any_file_text(const path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's arguments; nothing when it is gone or not root's (real
// and effective user both 0).
std::optional<std::vector<std::string>> root_process_args(const std::string& pid) {
    const path proc = path("/proc") / pid;
    const auto status = any_file_text(proc / "status");
    if (!status) return std::nullopt;
    const auto uid_line = status->find("\nUid:");
    if (uid_line == std::string::npos) return std::nullopt;
    std::vector<std::string> ids;
    size_t at = uid_line + 5;
    while (ids.size() < 2 && at < status->size() && (*status)[at] != '\n') {
        while (at < status->size() && ((*status)[at] == '\t' || (*status)[at] == ' ')) ++at;
        size_t end = at;
        while (end < status->size() && (*status)[end] >= '0' && (*status)[end] <= '9') ++end;
        if (end == at) break;
        ids.push_back(status->substr(at, end - at));
        at = end;
    }
    if (ids.size() != 2 || ids[0] != "0" || ids[1] != "0") return std::nullopt;
    const auto cmdline = any_file_text(proc / "cmdline");
    if (!cmdline || cmdline->empty()) return std::nullopt;
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline->size()) {
        size_t end = cmdline->find('\0', start);
        if (end == std::string::npos) end = cmdline->size();
        args.push_back(cmdline->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string_view base_name(std::string_view program) {
    const size_t slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

// The pid file's process runs as root as PROGRAM (whole name), with
// WANTED among its arguments.
bool pid_file_runs(const path& pid_file, std::string_view program, std::string_view wanted) {
    const auto text = root_file_text(pid_file);
    if (!text) return false;
    const std::string_view pid = trim_unicode_space(*text);
    if (pid.empty() || pid.size() > 9 || pid == "0") return false;
    for (char c : pid)
        if (c < '0' || c > '9') return false;
    const auto args = root_process_args(std::string(pid));
    if (!args || base_name(args->front()) != program) return false;
    for (size_t i = 1; i < args->size(); ++i)
        if ((*args)[i] == wanted) return true;
    return false;
}

bool link_present_and_not_down(const path& sys_class_net) {
    const path link = sys_class_net / std::string(kTunnelLink);
    std::error_code ec;
    if (!std::filesystem::exists(link, ec)) return false;
    const auto state = any_file_text(link / "operstate");
    return !state || trim_unicode_space(*state) != "down";
}

bool kernel_wireguard_link(const path& sys_class_net) {
    const auto uevent = any_file_text(sys_class_net / std::string(kTunnelLink) / "uevent");
    return uevent && uevent->find("DEVTYPE=wireguard\n") != std::string::npos;
}

}  // namespace

std::optional<LiveTunnel> live_tunnel_of_this_user() {
    auto dir = privileged_state_dir();
    if (!dir || !root_directory(*dir)) return std::nullopt;
    const auto iface = root_file_text(*dir / "iface");
    if (!iface || trim_unicode_space(*iface) != kTunnelLink) return std::nullopt;
    const auto meta = root_file_text(*dir / "iface.meta");
    if (!meta || meta_value(*meta, "iface") != std::string(kTunnelLink)) return std::nullopt;

    const path sys_class_net = probe_roots().sys_class_net;
    if (!link_present_and_not_down(sys_class_net)) return std::nullopt;
    const auto engine = meta_value(*meta, "engine");
    if (engine == "userspace") {
        if (!pid_file_runs(*dir / "wireguard-go.pid", "wireguard-go", kTunnelLink)) return std::nullopt;
    } else if (engine != "kernel" || !kernel_wireguard_link(sys_class_net)) {
        return std::nullopt;
    }
    const bool stealth = !meta_value(*meta, "stealth_remote").value_or("").empty();
    if (stealth && !pid_file_runs(*dir / "wstunnel.pid", "wstunnel", "client")) return std::nullopt;

    auto saved = read_last_config();
    if (!saved) return std::nullopt;
    const std::string_view peer = trim_unicode_space(saved->peer_id);
    const std::string_view stealth_endpoint = trim_unicode_space(saved->stealth_endpoint);
    if (peer.empty() || stealth != !stealth_endpoint.empty()) return std::nullopt;
    const std::string_view dns = trim_unicode_space(saved->dns);
    return LiveTunnel{std::string(peer), stealth ? "stealth" : "udp", dns.empty() ? "1.1.1.1" : std::string(dns),
                      std::string(stealth ? stealth_endpoint : trim_unicode_space(saved->endpoint))};
}

bool live_tunnel_protected() {
    const auto helper = installed_helper_path("path-adapt.sh");
    struct stat st{};
    if (::stat(helper.c_str(), &st) != 0) return false;
    return command_succeeded("timeout", {"20", "sudo", "-n", helper.string(), "guard"});
}

bool tunnel_protection_lost() {
    auto dir = privileged_state_dir();
    if (!dir) return false;
    const auto text = root_file_text(*dir / "guard");
    return text && trim_unicode_space(*text) == "lost";
}
