/*
 * Gathers four short texts about the machine and packs them into a JSON record. The host and
 * system names are read through the paths and callbacks of a DeviceSources, and each has a
 * fallback, so a source that yields nothing does not fail the whole. Text is decoded to code
 * points, then cleaned and cut in bound, the one gate all four fields pass through.
 */
#include "device/metadata.h"

#include "core/builtin_config.h"
#include "core/utf8_text.h"
#include "privileged/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#else
#error "unknown build architecture"
#endif

// Limits count code points, so the encoded text can take up to four times as many bytes.
constexpr size_t kPlatformLimit = 32;
constexpr size_t kModelLimit = 100;
constexpr size_t kTextLimit = 48;

// --- characters ----------------------------------------------------------

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The result is a view into the caller's text and must not outlive it.
std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && is_unicode_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_unicode_space(s.back())) s.remove_suffix(1);
    return s;
}

// Strips every quote at either end, paired or not, and leaves escapes inside the value as written.
std::u32string_view trim_quotes(std::u32string_view s) {
    while (!s.empty() && s.front() == U'"') s.remove_prefix(1);
    while (!s.empty() && s.back() == U'"') s.remove_suffix(1);
    return s;
}

// --- sources -------------------------------------------------------------

// A file's text; nothing when it cannot be read or is not UTF-8.
std::optional<std::u32string> read_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return decode_utf8_strict(bytes);
}

// Blocks until the program's output reaches end of file and the child has exited.
std::optional<std::string> run_hostname_program() {
    int out[2];
    // Close-on-exec keeps both pipe ends from leaking into spawned programs; the child's copy made
    // on descriptor 1 does not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    spawnattr_default_signals(&attr);
    char name[] = "hostname";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, name, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end has to go before the read loop, which would otherwise never see end
    // of file.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // The child is reaped whatever was read, so no zombie stays behind; a wait interrupted by a
    // signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Tries the file, then the program, then the environment. A file that is unreadable, not UTF-8 or
// blank falls through to the next source.
std::u32string host_name(const DeviceSources& src) {
    if (auto text = read_text(src.hostname_path)) {
        const auto t = trim(*text);
        if (!t.empty()) return std::u32string(t);
    }
    if (src.run_hostname) {
        if (auto out = src.run_hostname()) {
            // Kept in a named variable because t is a view into it.
            const auto decoded = decode_utf8_lossy(*out);
            const auto t = trim(decoded);
            if (!t.empty()) return std::u32string(t);
        }
    }
    // A HOSTNAME that is set but blank still wins over COMPUTERNAME.
    for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
        if (!src.env) break;
        // An unset variable, or one that is not UTF-8, passes the turn to the next name.
        if (auto value = src.env(var))
            if (auto text = decode_utf8_strict(*value)) return std::u32string(trim(*text));
    }
    // Empty makes desktop_device_metadata use the build architecture.
    return {};
}

// Takes the first PRETTY_NAME line with a non-empty value; a blank one does not end the search.
std::u32string os_name(const DeviceSources& src) {
    const auto text = read_text(src.os_release_path);
    if (!text) return U"Linux";
    constexpr std::u32string_view key = U"PRETTY_NAME=";
    std::u32string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find(U'\n');
        std::u32string_view line = rest.substr(0, end);
        rest = end == std::u32string_view::npos ? std::u32string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
        line = trim(line);
        if (!line.starts_with(key)) continue;
        // Trimmed outside the quotes and again inside them, so a value of " Foo 1 " in quotes
        // becomes Foo 1.
        const auto value = trim(trim_quotes(trim(line.substr(key.size()))));
        if (!value.empty()) return std::u32string(value);
    }
    return U"Linux";
}

// Control characters go first, since removing them can bring white space to an end. Trimming
// before the cut keeps leading blanks from using up the limit: with limit 3, " ab cd" gives "ab "
// with its last space.
std::string bound(std::u32string_view text, size_t limit) {
    std::u32string kept;
    for (char32_t c : text)
        if (!is_control(c)) kept.push_back(c);
    return encode_utf8(trim(kept).substr(0, limit));
}

}  // namespace

std::string bound_device_text(std::string_view text, size_t limit) { return bound(decode_utf8_lossy(text), limit); }

DeviceSources system_device_sources() {
    DeviceSources s;
    s.env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    s.run_hostname = run_hostname_program;
    return s;
}

DesktopDeviceMetadata desktop_device_metadata(const DeviceSources& sources) {
    std::string model = bound(host_name(sources), kModelLimit);
    // Checked after bound, because a host name made only of control characters becomes empty
    // there.
    if (model.empty()) model = bound_device_text(kBuildArch, kModelLimit);
    return {
        .device_platform = bound_device_text("Linux", kPlatformLimit),
        .device_model = std::move(model),
        .device_os_version = bound(os_name(sources), kTextLimit),
        .client_version = bound_device_text(build_app_context().package.version, kTextLimit),
    };
}

// Keys keep the order in which they are inserted here. The strings have to be valid UTF-8, or
// nlohmann's default dump throws; bound ensures that for the fields built above.
nlohmann::ordered_json device_metadata_json(const DesktopDeviceMetadata& m) {
    nlohmann::ordered_json record;
    record["device_platform"] = m.device_platform;
    record["device_model"] = m.device_model;
    record["device_os_version"] = m.device_os_version;
    record["client_version"] = m.client_version;
    return record;
}

// Sources are read afresh on each call and nothing is cached, so a changed host name shows up in
// the next record.
Answer desktop_device_metadata_body(const nlohmann::json&, const AppHandle&) {
    return Answer::of(device_metadata_json(desktop_device_metadata(system_device_sources())));
}
