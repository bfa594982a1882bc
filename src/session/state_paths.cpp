#include "session/state_paths.h"

#include "core/utf8_text.h"
#include "privileged/child_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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

// Every byte of BYTES to FD. The error is the system's text.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return system_text(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

// A new file beside FILE, made here and now (O_EXCL: never one that was
// already there, nor the target of a link put in its way). The name is
// this process's and a counter's, so that two writers never meet.
int open_temp_beside(const path& file, mode_t mode, path& temp) {
    static std::atomic<unsigned long> counter{0};
    for (int tries = 0; tries < 64; ++tries) {
        temp = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                     std::to_string(counter.fetch_add(1)) + ".tmp");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes the file whole or not at all: the bytes go to a new file beside
// it, reach the disk, and the new file is renamed over the old one. A
// reader, a process ended at any moment and a power loss find the old
// content or the new, never an empty or half-written file (the next start
// reads the saved configuration from these). The name is replaced, not
// followed: a link in its place is replaced, never written through. A
// secret is 0600 from its first byte; any other file keeps the mode of the
// one it replaces (a helper copy made 0700 stays so), or is new with 0666
// under the umask.
Result<bool> write_file(const path& file, std::string_view bytes, bool secret) {
    using R = Result<bool>;
    mode_t mode = secret ? 0600 : 0666;
    bool keep_mode = false;
    struct stat old{};
    if (!secret && ::lstat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_uid == ::geteuid()) {
        mode = old.st_mode & 07777;
        keep_mode = true;
    }
    path temp;
    const int fd = open_temp_beside(file, mode, temp);
    if (fd < 0) return R::fail(system_text(errno));
    auto failed = [&](int err) {
        ::unlink(temp.c_str());
        return R::fail(system_text(err));
    };
    // O_CREAT's mode passes through the umask; a kept mode is given whole.
    if (keep_mode && ::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    if (auto error = write_all(fd, bytes)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return R::fail(*error);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    if (::close(fd) != 0) return failed(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);
    // The rename itself reaches the disk with the directory.
    const path dir = file.parent_path().empty() ? path(".") : file.parent_path();
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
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
