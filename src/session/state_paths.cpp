#include "session/state_paths.h"

#include "core/utf8_text.h"
#include "privileged/child_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

using std::filesystem::path;

namespace {

// Never destroyed: work started in the background (the quiet close of a
// left-over exception at start-up) may still ask for them while the
// process exits.
std::mutex& places_lock = *new std::mutex;
PrivilegedPlaces& places = *new PrivilegedPlaces;

std::string system_text(int err) { return std::strerror(err); }

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

struct ProgramOutput {
    int status = 0;
    std::string out;
};

// Runs a program without a shell, standard input and error on /dev/null,
// and collects its standard output. The error is the system's text.
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args) {
    using R = Result<ProgramOutput>;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return R::fail(system_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    spawnattr_default_signals(&attr);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return R::fail(system_text(rc));
    }
    ProgramOutput result;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

Result<path> in_privileged_dir(const char* name) {
    auto dir = privileged_state_dir();
    if (!dir) return dir;
    return *dir / name;
}

Result<path> in_state_dir(const char* name) {
    auto dir = state_dir();
    if (!dir) return dir;
    return *dir / name;
}

Result<path> resolve_engine(const AppHandle& app, const char* name, const char* missing) {
    const path resources = app.resource_dir;
    for (const path& candidate : {resources / "bin" / name, resources / "resources" / "bin" / name}) {
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return Result<path>::fail(missing);
}

Result<bool> write_file(const path& file, std::string_view bytes, bool secret) {
    using R = Result<bool>;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd < 0) return R::fail(system_text(errno));
    // An older file keeps its mode through O_CREAT: narrow it before the
    // secret goes in.
    if (secret && ::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return R::fail(system_text(err));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return R::fail(system_text(err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return R::fail(system_text(errno));
    return true;
}

}  // namespace

Result<path> state_dir() {
    using R = Result<path>;
    const auto home = home_dir();
    if (!home) return R::fail("Could not resolve home directory");
    const path dir = path(*home) / ".tesmoravpn";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return R::fail("create config dir: " + ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return R::fail("secure config dir: " + system_text(errno));
    return dir;
}

PrivilegedPlaces privileged_places() {
    std::lock_guard lock(places_lock);
    return places;
}

void set_privileged_places_for_tests(PrivilegedPlaces p) {
    std::lock_guard lock(places_lock);
    places = std::move(p);
}

path installed_helper_path(std::string_view name) { return privileged_places().soft_dir / name; }

// The number `id -u` would print, without starting it: the statistics poll
// and the watcher ask for this directory several times a second.
Result<path> privileged_state_dir() { return privileged_places().soft_dir / "state" / std::to_string(::geteuid()); }

Result<path> privileged_state_dir_with(const std::string& id_program) {
    using R = Result<path>;
    auto ran = run_program(id_program, {"-u"});
    if (!ran) return R::fail("resolve runtime uid: " + ran.error());
    if (!exited_successfully(ran->status)) return R::fail("resolve runtime uid failed");
    const std::string text = utf8_lossy(ran->out);
    const std::string_view uid = trim_unicode_space(text);
    if (uid.empty()) return R::fail("invalid runtime uid");
    for (char c : uid)
        if (c < '0' || c > '9') return R::fail("invalid runtime uid");
    return privileged_places().soft_dir / "state" / std::string(uid);
}

Result<path> iface_path() { return in_privileged_dir("iface"); }
Result<path> pid_path() { return in_privileged_dir("wireguard-go.pid"); }
Result<path> stealth_pid_path() { return in_privileged_dir("wstunnel.pid"); }
Result<path> conf_path() { return in_state_dir("tesmora.conf"); }
Result<path> peer_id_path() { return in_state_dir("peer_id"); }
Result<path> meta_path() { return in_privileged_dir("iface.meta"); }

Result<bool> write_secret_file(const path& file, std::string_view bytes) { return write_file(file, bytes, true); }
Result<bool> write_plain_file(const path& file, std::string_view bytes) { return write_file(file, bytes, false); }

Result<path> resolve_wireguard_go(const AppHandle& app) {
    return resolve_engine(app, "wireguard-go", "Bundled WireGuard engine missing from the app");
}

Result<path> resolve_wstunnel(const AppHandle& app) {
    return resolve_engine(app, "wstunnel", "Bundled stealth engine (wstunnel) missing from the app");
}

bool wireguard_available(const AppHandle& app) { return resolve_wireguard_go(app).ok(); }
