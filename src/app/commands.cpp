#include "app/commands.h"

#include "core/builtin_config.h"
#include "device/credentials.h"
#include "device/metadata.h"
#include "device/wireguard_keys.h"
#include "network_switch/watcher.h"
#include "shell/http_plugin.h"
#include "shell/notification_plugin.h"
#include "shell/opener_plugin.h"
#include "shell/runtime.h"
#include "tunnel/connect.h"
#include "tunnel/disconnect.h"
#include "tunnel/recovery.h"
#include "tunnel/route_refresh.h"
#include "tunnel/soft_helpers.h"
#include "tunnel/stale_kill_switch.h"
#include "tunnel/statistics.h"
#include "tunnel/tunnel_probe.h"

#include <sodium.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace {

// A tunnel brought up, down or swapped, or the service's exception opened
// or closed, moves the routes under the page's HTTP connections: those kept
// for reuse would carry the next request into a dead path (the peer's
// deletion after a disconnect waited out its deadline on one). They are
// dropped before the answer reaches the page.
template <CommandBody Body>
Answer moving_routes(const nlohmann::json& args, const AppHandle& app) {
    Answer answer = Body(args, app);
    http_plugin_drop_connections();
    return answer;
}

// Every command the interface may send, with where it runs. A body is
// filled in as each command is built.
constexpr CommandSpec kCommands[] = {
    {"connect_wireguard", RunsOn::Task, moving_routes<connect_wireguard_body>},
    {"disconnect_wireguard", RunsOn::Task, moving_routes<disconnect_wireguard_body>},
    {"recovery_open", RunsOn::Task, moving_routes<recovery_open_body>},
    {"recovery_close", RunsOn::Task, moving_routes<recovery_close_body>},
    {"recover_wireguard", RunsOn::Task, moving_routes<recover_wireguard_body>},
    {"clear_stale_kill_switch", RunsOn::Task, clear_stale_kill_switch_body},
    {"wireguard_stats", RunsOn::MainThread, wireguard_stats_body},
    // Waits up to two seconds for the tunnel's gateway: off the main thread.
    {"tunnel_probe", RunsOn::Task, tunnel_probe_body},
    {"wireguard_available", RunsOn::MainThread, wireguard_available_body},
    {"generate_wg_keys", RunsOn::MainThread, generate_wg_keys_body},
    {"desktop_device_metadata", RunsOn::MainThread, desktop_device_metadata_body},
    // The keyring may take many seconds to answer (or not answer): the
    // window must go on painting meanwhile, so these wait off the main thread.
    {"secure_credential_get", RunsOn::Task, secure_credential_get_body},
    {"secure_credential_set", RunsOn::Task, secure_credential_set_body},
    {"secure_credential_delete", RunsOn::Task, secure_credential_delete_body},
    {"refresh_endpoint_route", RunsOn::MainThread, refresh_endpoint_route_body},
    {"network_switch_recover", RunsOn::MainThread, network_switch_recover_body},
};

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<AppContext> context;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = build_app_context();
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

AppContext build_context_on_own_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextJob job;
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.context) fatal("thread 'app-context' panicked: the generated application context panicked during its creation");
    return std::move(*job.context);
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

namespace {

// A body that throws answers its call with an error: an exception must not
// unwind through the GLib signal that delivered the call, nor leave the
// page's promise unsettled.
Answer run_body(std::string_view name, CommandBody body, const nlohmann::json& args, const AppHandle& app) {
    try {
        return body(args, app);
    } catch (const std::exception& e) {
        return Answer::fail(std::string(name) + " failed: " + e.what());
    } catch (...) {
        return Answer::fail(std::string(name) + " failed: unknown error");
    }
}

}  // namespace

bool dispatch_with(std::span<const CommandSpec> table, Invocation& call, TaskSpawner spawn) {
    const CommandSpec* spec = nullptr;
    for (const auto& c : table)
        if (c.name == call.command) spec = &c;
    if (!spec || !spec->body) return false;

    if (spec->runs == RunsOn::MainThread) {
        call.reply(run_body(spec->name, spec->body, call.args, call.app));
        return true;
    }
    // Nothing keeps the task: each body guards itself against running twice.
    const ReplyFn reply = call.reply;
    auto started = spawn([name = spec->name, body = spec->body, args = std::move(call.args), app = call.app,
                          reply = std::move(call.reply)] { reply(run_body(name, body, args, app)); });
    if (!started) reply(Answer::fail(std::string(spec->name) + " failed: " + started.error()));
    return true;
}

bool dispatch(Invocation& call) { return dispatch_with(kCommands, call); }

Result<bool> setup_hook(const AppHandle&) {
    runtime_ensure();
    // Nothing waits for it: a left-over recovery exception closes in the
    // background while the window is already usable.
    (void)spawn_blocking(close_recovery_exception_quiet);
    return true;
}

int run(int argc, char** argv) {
    // A write into a pipe whose reader has gone must be an error the writer
    // sees, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) fatal("unable to initialise the random source");

    // Before anything can connect: the first successful connect starts
    // the watcher through it.
    install_network_switch_watcher();

    RunOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

    AppBuilder builder = default_app_builder();
    builder.setup = setup_hook;
    builder.handler = dispatch;

    const AppContext context = build_context_on_own_thread();
    // The HTTP client, opener and notification plugins, limited by the
    // scopes of the built-in configuration.
    builder.plugins.push_back(http_plugin(default_http_options(context)));
    builder.plugins.push_back(opener_plugin({context.opener_scope, {}}));
    builder.plugins.push_back(notification_plugin({.app_name = std::string(context.package.product_name)}));
    auto ran = run_app(std::move(builder), context, options);
    if (!ran) fatal("error while running the application: " + ran.error());
    return 0;
}
