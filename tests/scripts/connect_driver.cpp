// Runs the connect command the way the window's bridge does, for the
// namespace tests: the request on standard input, the application's
// resource directory as the argument, COUNT calls at once (default 1).
// Prints each answer as one JSON line ("error: …" for a refusal), then
// whether the network-change watcher was armed.
//   connect_driver RESOURCE_DIR [COUNT] < request.json
#include "app/commands.h"
#include "network_switch/watcher.h"
#include "shell/runtime.h"

#include <sodium.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: connect_driver RESOURCE_DIR [COUNT] < request.json\n");
        return 2;
    }
    if (sodium_init() < 0) return 1;
    const int count = argc == 3 ? std::stoi(argv[2]) : 1;
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded()) {
        std::fprintf(stderr, "the request is not JSON\n");
        return 2;
    }
    runtime_ensure();
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < count; ++i) {
        auto done = std::make_shared<std::promise<Answer>>();
        answers.push_back(done->get_future());
        Invocation call{"connect_wireguard", {{"config", config}}, AppHandle{argv[1]},
                        [done](Answer a) { done->set_value(std::move(a)); }};
        if (!dispatch(call)) return 1;
    }
    for (auto& f : answers) {
        const Answer a = f.get();
        std::cout << (a.ok ? a.value.dump() : "error: " + a.error) << "\n";
    }
    std::cout << "watcher_armed=" << (network_switch_watcher_flag()->load() ? "true" : "false") << "\n";
    return 0;
}
