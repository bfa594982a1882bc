// Runs commands the way the window's bridge does, for the namespace tests.
//   connect_driver RESOURCE_DIR [COUNT] < request.json
//       COUNT connects at once (default 1); prints each answer as one JSON
//       line ("error: …" for a refusal), then whether the network-change
//       watcher was armed.
//   connect_driver RESOURCE_DIR --hold [COMMANDS] < request.json
//       one connect, its answer, then waits to be killed (a crash while
//       connected). With COMMANDS (a FIFO), the same process also answers
//       the commands written there, one a line ("COMMAND [ARGS_JSON]"),
//       each answer one line "COMMAND ANSWER" on standard output: state
//       only this process holds (the watcher's notice and flags) can be
//       asked while its watcher runs.
//   connect_driver RESOURCE_DIR --call COMMAND [ARGS_JSON] [--soft-elevated]
//       any command of the table; prints its answer. --soft-elevated marks
//       the process as doing unattended work meanwhile (SOFT_ELEVATED).
#include "app/commands.h"
#include "core/process_exit.h"
#include "network_switch/watcher.h"
#include "privileged/runner.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::future<Answer> call(const std::string& command, nlohmann::json args, const char* resource_dir, bool& known) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    Invocation invocation{command, std::move(args), AppHandle{resource_dir},
                          [done](Answer a) { done->set_value(std::move(a)); }};
    known = dispatch(invocation);
    return answer;
}

void print(const Answer& a) { std::cout << (a.ok ? a.value.dump() : "error: " + a.error) << std::endl; }

// Answers the commands written to the FIFO at PATH, for as long as the
// process lives. Opened for writing too, so that a writer closing it is
// no end of input and opening it never blocks.
[[noreturn]] void serve(const char* path, const char* resource_dir) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        std::_Exit(2);
    }
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(n == 0 ? 0 : 2);
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty()) continue;
            const size_t blank = line.find(' ');
            const std::string command = line.substr(0, blank);
            auto args = blank == std::string::npos ? nlohmann::json::object()
                                                   : nlohmann::json::parse(line.substr(blank + 1), nullptr, false);
            if (!args.is_object()) {
                std::cout << command << " error: the arguments are not a JSON object" << std::endl;
                continue;
            }
            bool known = false;
            auto answer = call(command, std::move(args), resource_dir, known);
            std::cout << command << ' ';
            if (!known)
                std::cout << "error: unknown command" << std::endl;
            else
                print(answer.get());
        }
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: connect_driver RESOURCE_DIR [COUNT|--hold [COMMANDS]] < request.json\n"
                 "       connect_driver RESOURCE_DIR --call COMMAND [ARGS_JSON] [--soft-elevated]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (sodium_init() < 0) return 1;
    runtime_ensure();
    // As the client does: a successful connect starts the real watcher.
    install_network_switch_watcher();
    bool known = false;

    if (argc >= 4 && std::strcmp(argv[2], "--call") == 0) {
        auto args = nlohmann::json::object();
        bool soft = false;
        for (int i = 4; i < argc; ++i) {
            if (std::strcmp(argv[i], "--soft-elevated") == 0) {
                soft = true;
                continue;
            }
            args = nlohmann::json::parse(argv[i], nullptr, false);
            if (!args.is_object()) return usage();
        }
        if (soft) SOFT_ELEVATED.store(true);
        auto answer = call(argv[3], args, argv[1], known);
        if (!known) return 1;
        print(answer.get());
        // A take-over arms the watcher, which may be in the middle of its
        // first step now: leave as the client does.
        leave_process(0);
    }

    const bool hold = (argc == 3 || argc == 4) && std::strcmp(argv[2], "--hold") == 0;
    if (argc > 3 && !(hold && argc == 4)) return usage();
    const int count = argc == 3 && !hold ? std::stoi(argv[2]) : 1;
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded()) {
        std::fprintf(stderr, "the request is not JSON\n");
        return 2;
    }
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < count; ++i) {
        answers.push_back(call("connect_wireguard", {{"config", config}}, argv[1], known));
        if (!known) return 1;
    }
    for (auto& f : answers) print(f.get());
    std::cout << "watcher_armed=" << (network_switch_watcher_flag()->load() ? "true" : "false") << std::endl;
    if (hold && argc == 4) serve(argv[3], argv[1]);
    if (hold)
        for (;;) ::pause();
    // The watcher a connect started may be in the middle of a step.
    leave_process(0);
}
