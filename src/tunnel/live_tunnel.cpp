/*
 * Recognises a tunnel that is already running as this user's own and judges whether its kill
 * switch still stands. Recognition starts from the files root wrote, holds them against the live
 * link and the engine processes in /proc, and only then takes the details to report from the saved
 * configuration. Protection is a separate question: the installed helper is asked first, and the
 * signs in /proc and root's files are gathered only when its reply settles nothing. No state is
 * kept between calls, so each answer holds for the moment it was read.
 */
#include "tunnel/live_tunnel.h"

#include "core/utf8_text.h"
#include "privileged/runner.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "session/underlay_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

using std::filesystem::path;

constexpr std::string_view kTunnelLink = "tesmora0";
// A larger state file is refused whole, not cut short.
constexpr off_t kMaxStateFile = 64 * 1024;

// Mode 0644 owned by root passes; 0664 fails on the group write bit, whoever is in that group.
bool roots_and_closed(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The bring-up writes the privileged directory as root; a file there that
// root did not write, or that others could change, says nothing about a
// tunnel. Links are not followed.
std::optional<std::string> root_file_text(const path& file) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, so the
    // regular-file test below gets its turn.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> text;
    // The tests look at the open descriptor, not the path, so the file that was checked is the one
    // that is read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && roots_and_closed(st) && st.st_size <= kMaxStateFile) {
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        const ssize_t got = ::read(fd, bytes.data(), bytes.size());
        if (got >= 0) {
            // A file that shrank since fstat gives a shorter text. An empty file gives an empty
            // text, which callers can tell from a refusal.
            bytes.resize(static_cast<size_t>(got));
            text = std::move(bytes);
        }
    }
    ::close(fd);
    return text;
}

// lstat, so a symbolic link to a directory of root's does not count as one.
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
        // The length test comes first so that the index is in range. The "=" must follow at once,
        // so a longer key that merely begins with KEY is passed over. "stealth_remote=" yields an
        // empty value, not a missing one.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// For /proc and /sys, whose files do not report their real length: it reads to the end instead of
// trusting st_size as root_file_text does, and checks no owner.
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
    // The newline in the pattern ties the match to the start of a line; the 5 added below steps
    // over exactly these five characters.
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
    // The first two numbers are the real and effective user. A setuid program started by user 1000
    // reads "1000 0" and is refused.
    if (ids.size() != 2 || ids[0] != "0" || ids[1] != "0") return std::nullopt;
    const auto cmdline = any_file_text(proc / "cmdline");
    // Kernel threads have an empty command line. Refusing it here also guarantees at least one
    // argument, which pid_file_runs needs for front().
    if (!cmdline || cmdline->empty()) return std::nullopt;
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline->size()) {
        // Each argument ends in a NUL, so "wstunnel\0client\0" splits into two; the last NUL adds
        // no empty third.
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
    // The text becomes a path component under /proc, so only one to nine digits are let through; a
    // slash or a dot could lead elsewhere.
    if (pid.empty() || pid.size() > 9 || pid == "0") return false;
    for (char c : pid)
        if (c < '0' || c > '9') return false;
    const auto args = root_process_args(std::string(pid));
    if (!args || base_name(args->front()) != program) return false;
    // Starts past the program name, which must not count as the wanted argument.
    for (size_t i = 1; i < args->size(); ++i)
        if ((*args)[i] == wanted) return true;
    return false;
}

bool link_present_and_not_down(const path& sys_class_net) {
    const path link = sys_class_net / std::string(kTunnelLink);
    std::error_code ec;
    if (!std::filesystem::exists(link, ec)) return false;
    const auto state = any_file_text(link / "operstate");
    // Only an explicit "down" refuses the link. TUN devices commonly report "unknown" while they
    // work, and an unreadable state is not held against the link either.
    return !state || trim_unicode_space(*state) != "down";
}

// The kernel's WireGuard driver announces this device type; a TUN device run by wireguard-go does
// not, which keeps the two engines apart.
bool kernel_wireguard_link(const path& sys_class_net) {
    const auto uevent = any_file_text(sys_class_net / std::string(kTunnelLink) / "uevent");
    return uevent && uevent->find("DEVTYPE=wireguard\n") != std::string::npos;
}

// The words are views into LINE and must not outlive its text.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A line of TEXT reads exactly WANTED (surrounding blanks aside).
bool has_line(std::string_view text, std::string_view wanted) {
    for (const auto line : lines_of(text))
        if (trim_unicode_space(line) == wanted) return true;
    return false;
}

// The lock root's publisher takes on DIR/handshake.lock is held: a flock
// on the file's open description, which only the running publisher keeps
// (its children never inherit it). /proc/locks lists it by the file's
// inode; the device is left aside, as some file systems (btrfs) list
// another number there than stat gives.
bool publisher_lock_held(const path& dir) {
    const path lock = dir / "handshake.lock";
    struct stat st{};
    if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !roots_and_closed(st)) return false;
    // The colon keeps a longer number from matching: for inode 42, ":42" fits "00:1f:42" but not
    // "00:1f:142".
    const std::string inode = ":" + std::to_string(st.st_ino);
    const auto locks = any_file_text("/proc/locks");
    if (!locks) return false;
    for (const auto line : lines_of(*locks)) {
        // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"; a waiter's
        // line has "->" before its type.
        const auto w = words_of(line);
        if (w.size() >= 6 && w[1] == "FLOCK" && w[3] == "WRITE" && w[5].ends_with(inode) &&
            w[5].size() > inode.size())
            return true;
    }
    return false;
}

// Root's handshake publisher for the state directory DIR runs: it holds
// DIR's lock, and a process of root's has the installed publisher and DIR
// as its last two arguments, the test the root scripts use. Its pid file
// is root's alone, so /proc is searched; the command line is read first,
// as most processes are not it.
bool publisher_running(const path& dir) {
    // The lock is the cheap test, so /proc is walked only when somebody holds it.
    if (!publisher_lock_held(dir)) return false;
    const std::string script = installed_helper_path("handshake.sh").string();
    const std::string wanted = dir.string();
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    // The error-code forms do not throw; a failed step ends the search, which then answers false.
    // A process that exits midway merely fails its reads and is skipped.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto cmdline = any_file_text(it->path() / "cmdline");
        if (!cmdline || cmdline->find(wanted) == std::string::npos) continue;
        const auto args = root_process_args(pid);
        // Counted from the end because an interpreter and its options may stand before the script.
        if (args && args->size() >= 2 && (*args)[args->size() - 2] == script && args->back() == wanted) return true;
    }
    return false;
}

ProtectionSigns protection_signs() {
    ProtectionSigns signs;
    const auto dir = privileged_state_dir();
    if (!dir) return signs;
    signs.publisher_running = publisher_running(*dir);
    const int64_t handshake = read_published_handshake();
    const auto clock = probe_roots().unix_now;
    const std::optional<int64_t> now = clock ? clock() : std::optional<int64_t>(::time(nullptr));
    // A handshake of 0 means none was published and leaves the age unset, which takeover_protected
    // refuses. With now 1000 and a handshake at 940 the age is 60.
    if (handshake != 0 && now) signs.handshake_age = *now - handshake;
    signs.guard_lost = tunnel_protection_lost();
    signs.ipv4_routes = any_file_text("/proc/net/route").value_or("");
    std::error_code ec;
    // Without IPv6 the listing stays unset and no IPv6 blackhole is asked for. With IPv6 but an
    // unreadable table it is empty, and tunnel_routes_stand then fails.
    if (std::filesystem::exists("/proc/sys/net/ipv6/conf/all", ec))
        signs.ipv6_routes = any_file_text("/proc/net/ipv6_route").value_or("");
    return signs;
}

}  // namespace

std::optional<LiveTunnel> live_tunnel_of_this_user() {
    auto dir = privileged_state_dir();
    if (!dir || !root_directory(*dir)) return std::nullopt;
    const auto iface = root_file_text(*dir / "iface");
    if (!iface || trim_unicode_space(*iface) != kTunnelLink) return std::nullopt;
    const auto meta = root_file_text(*dir / "iface.meta");
    // A missing key compares unequal as well, so it is refused like a wrong name.
    if (!meta || meta_value(*meta, "iface") != std::string(kTunnelLink)) return std::nullopt;

    const path sys_class_net = probe_roots().sys_class_net;
    if (!link_present_and_not_down(sys_class_net)) return std::nullopt;
    const auto engine = meta_value(*meta, "engine");
    // Each engine needs its own live proof; a missing or unfamiliar engine value is refused.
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
    // The saved configuration must describe the tunnel root recorded. If the meta names a stealth
    // server and the saved one has none, or the reverse, its peer and endpoint belong to another
    // tunnel.
    if (peer.empty() || stealth != !stealth_endpoint.empty()) return std::nullopt;
    // The same fallback bring_up_wireguard uses, so the report matches what was set up.
    const std::string_view dns = trim_unicode_space(saved->dns);
    return LiveTunnel{std::string(peer), stealth ? "stealth" : "udp", dns.empty() ? "1.1.1.1" : std::string(dns),
                      std::string(stealth ? stealth_endpoint : trim_unicode_space(saved->endpoint))};
}

// Exit status and text must agree. A sudo refusal or a timeout exits nonzero without "guard lost"
// and so stays Unasked, leaving the decision to the signs.
GuardReply guard_reply_of(bool exited_zero, std::string_view out, std::string_view err) {
    if (exited_zero && (has_line(out, "ok guard intact") || has_line(out, "ok guard restored")))
        return GuardReply::Stands;
    if (!exited_zero && has_line(err, "guard lost")) return GuardReply::Lost;
    return GuardReply::Unasked;
}

// As the root side's guard reads them: /proc lists routes in the kernel's
// own hex; an IPv4 blackhole has no device ("*"), an IPv6 one carries the
// reject flag (0x200).
bool tunnel_routes_stand(std::string_view ipv4, const std::optional<std::string>& ipv6) {
    bool low = false, high = false, hole4 = false, hole6 = !ipv6.has_value();
    for (const auto line : lines_of(ipv4)) {
        const auto w = words_of(line);
        if (w.size() < 8) continue;
        if (w[0] == kTunnelLink && w[7] == "00000080") {
            low = low || w[1] == "00000000";
            high = high || w[1] == "00000080";
        } else if (w[0] == "*" && w[1] == "00000000" && w[7] == "00000000" && w[6] == "1") {
            hole4 = true;
        }
    }
    if (ipv6) {
        for (const auto line : lines_of(*ipv6)) {
            const auto w = words_of(line);
            // Destination ::, prefix length 0, metric 1. The metric matters because the kernel's
            // own null default entry also carries the reject flag, but with metric ffffffff.
            if (w.size() < 9 || w[0] != "00000000000000000000000000000000" || w[1] != "00" || w[5] != "00000001" ||
                w[8].size() != 8)
                continue;
            unsigned long flags = 0;
            const auto [end, ec] = std::from_chars(w[8].data(), w[8].data() + w[8].size(), flags, 16);
            // The whole word must parse as hex. "00200200" has the 0x200 bit set and counts.
            if (ec == std::errc() && end == w[8].data() + w[8].size() && (flags & 0x200) != 0) hole6 = true;
        }
    }
    return low && high && hole4 && hole6;
}

bool takeover_protected(GuardReply reply, const ProtectionSigns& signs) {
    // A clear reply settles it either way; the signs cannot overrule a Lost. Without one, every
    // sign must hold.
    if (reply != GuardReply::Unasked) return reply == GuardReply::Stands;
    return signs.publisher_running && signs.handshake_age && handshake_fresh(*signs.handshake_age) &&
           !signs.guard_lost && tunnel_routes_stand(signs.ipv4_routes, signs.ipv6_routes);
}

bool live_tunnel_protected() {
    GuardReply reply = GuardReply::Unasked;
    const auto helper = installed_helper_path("path-adapt.sh");
    struct stat st{};
    if (::stat(helper.c_str(), &st) == 0) {
        // "-n" makes sudo fail instead of prompting, and timeout ends a hung helper after 20
        // seconds; both leave the reply Unasked unless a known line was printed.
        const auto ran = run_captured({"timeout", {"20", "sudo", "-n", helper.string(), "guard"}});
        if (ran) reply = guard_reply_of(exited_successfully(ran->status), ran->out, ran->err);
    }
    // The reply decides alone here, so the search through /proc is spared and empty signs will do.
    if (reply != GuardReply::Unasked) return takeover_protected(reply, {});
    return takeover_protected(reply, protection_signs());
}

// True only on root's explicit word. A missing or refused file gives false, meaning no loss is
// recorded, not that protection stands.
bool tunnel_protection_lost() {
    auto dir = privileged_state_dir();
    if (!dir) return false;
    const auto text = root_file_text(*dir / "guard");
    return text && trim_unicode_space(*text) == "lost";
}
