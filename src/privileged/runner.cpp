#include "privileged/runner.h"
#include "core/utf8_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

std::atomic<bool> SOFT_ELEVATED{false};
std::mutex PKEXEC_LOCK;

namespace {

thread_local bool soft_here = false;

std::string system_text(int err) { return std::strerror(err); }

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Both ends close-on-exec: only the child's dup2 copies survive exec, so no
// other program started meanwhile can hold one of our pipes open.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

struct Child {
    pid_t pid = -1;
    Fd stdin_w, stdout_r, stderr_r;
};

// Starts the program with default signal dispositions and an empty signal
// mask (the application ignores SIGPIPE; scripts' pipelines rely on it
// ending writers). Standard input is a pipe, or /dev/null without one.
Result<Child> spawn_child(const Command& command, bool stdin_pipe) {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (stdin_pipe) {
        if (!make_pipe(in_r, in_w)) return Result<Child>::fail(system_text(errno));
    } else {
        in_r = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in_r.fd < 0) return Result<Child>::fail(system_text(errno));
    }
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return Result<Child>::fail(system_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    spawnattr_default_signals(&attr);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Child child;
    const int rc = ::posix_spawnp(&child.pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Result<Child>::fail(system_text(rc));
    child.stdin_w = std::move(in_w);
    child.stdout_r = std::move(out_r);
    child.stderr_r = std::move(err_r);
    return child;
}

void drain_available(int fd, std::string& sink, bool& open) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        open = false;  // end of file or a read error: nothing more comes
        return;
    }
}

// Reads both outputs at the same time until they end or the child has
// exited. A background process the script left behind may keep the pipes
// open for as long as it lives; once the child itself is gone, what is
// already in the pipes is taken and the rest is not waited for.
void collect_output(Child& child, ScriptOutput& output) {
    ::fcntl(child.stdout_r.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(child.stderr_r.fd, F_SETFL, O_NONBLOCK);
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {child.stdout_r.fd, POLLIN, 0};
        if (err_open) fds[n++] = {child.stderr_r.fd, POLLIN, 0};
        if (exited.fd >= 0) fds[n++] = {exited.fd, POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool child_gone = false;
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == exited.fd) child_gone = true;
        }
        if (out_open) drain_available(child.stdout_r.fd, output.out, out_open);
        if (err_open) drain_available(child.stderr_r.fd, output.err, err_open);
        if (child_gone) break;
    }
    child.stdout_r.reset();
    child.stderr_r.reset();
}

Result<int> wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return Result<int>::fail(system_text(errno));
    }
}

enum class WriteEnd { Done, Failed, Panicked };
struct WriteOutcome {
    WriteEnd end = WriteEnd::Done;
    int error = 0;
};

// Writes the whole script, then closes the pipe. SIGPIPE is blocked on this
// thread so that a reader that went away is an EPIPE here, whatever the
// process's disposition; `cancel` stops a write nobody will ever read.
WriteOutcome write_script(int fd, const std::string& script, int cancel) {
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);

    WriteOutcome outcome;
    size_t done = 0;
    while (done < script.size()) {
        const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                outcome = {WriteEnd::Failed, errno};
                break;
            }
            if (fds[1].revents) {
                outcome = {WriteEnd::Failed, EPIPE};
                break;
            }
            continue;
        }
        outcome = {WriteEnd::Failed, n < 0 ? errno : EIO};
        break;
    }
    ::close(fd);
    return outcome;
}

void signal_cancel(int cancel) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel, &one, sizeof one);
}

}  // namespace

SoftElevationScope::SoftElevationScope() : outer_(!soft_here) {
    soft_here = true;
    SOFT_ELEVATED.store(true);
}

SoftElevationScope::~SoftElevationScope() {
    if (!outer_) return;
    soft_here = false;
    SOFT_ELEVATED.store(false);
}

bool soft_elevation_active() { return soft_here; }

std::string shell_quote(std::string_view value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

Result<ScriptOutput> command_with_script(const Command& command, std::string_view script) {
    using R = Result<ScriptOutput>;
    auto spawned = spawn_child(command, true);
    if (!spawned) return R::fail("spawn privileged command: " + spawned.error());
    Child child = std::move(spawned).value();
    if (child.stdin_w.fd < 0) return R::fail("privileged command stdin unavailable");

    // The writer thread owns the write end, its copy of the script and the
    // cancel event; on the wait-failure path it is left to finish alone.
    auto cancel = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC));
    auto result = std::make_shared<std::promise<WriteOutcome>>();
    std::future<WriteOutcome> written = result->get_future();
    std::thread writer;
    try {
        std::string text(script);
        const int fd = child.stdin_w.fd;
        writer = std::thread([fd, text = std::move(text), cancel, result] {
            try {
                result->set_value(write_script(fd, text, cancel->fd));
            } catch (...) {
                result->set_value({WriteEnd::Panicked, 0});
            }
        });
        child.stdin_w.release();
    } catch (const std::system_error& e) {
        // No writer: the child sees an empty script. Reported as a failed
        // write unless the child fails by itself.
        child.stdin_w.reset();
        result->set_value({WriteEnd::Failed, e.code().value()});
    } catch (...) {
        child.stdin_w.reset();
        result->set_value({WriteEnd::Panicked, 0});
    }

    ScriptOutput output;
    collect_output(child, output);
    auto status = wait_child(child.pid);
    if (cancel->fd >= 0) signal_cancel(cancel->fd);
    if (!status) {
        if (writer.joinable()) writer.detach();
        return R::fail("wait for privileged command: " + status.error());
    }
    output.status = status.value();

    if (writer.joinable()) writer.join();
    const WriteOutcome outcome = written.get();
    if (outcome.end == WriteEnd::Panicked) return R::fail("privileged script writer panicked");
    // A child that fails (a dismissed prompt, a refused sudo) before it read
    // the whole script explains the broken pipe better than the pipe does.
    if (outcome.end == WriteEnd::Failed && exited_successfully(output.status))
        return R::fail("write privileged script: " + system_text(outcome.error));
    return output;
}

Result<bool> run_elevated(std::string_view script) {
    if (soft_elevation_active()) return Result<bool>::fail("soft recovery cannot use interactive elevation");
    std::lock_guard<std::mutex> prompt(PKEXEC_LOCK);
    auto output = command_with_script({"pkexec", {"bash", "-s", "--"}}, script);
    if (!output) return Result<bool>::fail("pkexec: " + output.error());
    if (exited_successfully(output->status)) return true;
    return Result<bool>::fail("privilege operation failed: " + utf8_lossy(output->err));
}

Result<bool> run_elevated_noninteractive(std::string_view script) {
    const char* limit = soft_elevation_active() ? "30" : "20";
    auto output = command_with_script({"sudo", {"-n", "timeout", limit, "bash", "-s", "--"}}, script);
    if (!output) return Result<bool>::fail(output.error());
    if (exited_successfully(output->status)) return true;
    return Result<bool>::fail("noninteractive sudo failed (status=" + describe_exit_status(output->status) +
                              "): " + utf8_lossy(output->err));
}

Result<ScriptOutput> run_captured(const Command& command) {
    using R = Result<ScriptOutput>;
    auto spawned = spawn_child(command, false);
    if (!spawned) return R::fail(spawned.error());
    Child child = std::move(spawned).value();
    ScriptOutput output;
    collect_output(child, output);
    auto status = wait_child(child.pid);
    if (!status) return R::fail(status.error());
    output.status = status.value();
    return output;
}

bool command_succeeded(const std::string& program, const std::vector<std::string>& args) {
    auto ran = run_captured({program, args});
    return ran.ok() && exited_successfully(ran->status);
}
