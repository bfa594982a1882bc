// Our web-view application framework: one window over GTK 3 and
// WebKitGTK, the embedded assets under the app:// scheme, the IPC bridge,
// the permission check for framework and plugin commands, the set-up hook
// and the plugins' places.
#pragma once

#include "core/builtin_config.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The origin the interface is served from. Changing it would lose every
// user's web storage.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// What commands receive from the bridge about the application itself.
struct AppHandle {
    std::string resource_dir;  // where the shipped engines are looked up
};

// The resource directory of an executable that lives in EXECUTABLE_DIR (its
// real path's directory). Installed, the executable sits in <prefix>/bin,
// which holds other programs too, and the package keeps its own files in
// <prefix>/lib/tesmoravpn: when that directory exists beside the bin
// directory, it is the answer. Anywhere else (the build tree, a copy in a
// scratch directory) the engines sit beside the executable and the answer
// is EXECUTABLE_DIR itself.
std::string resource_dir_for(const std::string& executable_dir);

// One answer to the page: a JSON value, or an error text that rejects the call.
struct Answer {
    bool ok = true;
    nlohmann::ordered_json value;
    std::string error;

    static Answer of(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
    static Answer fail(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Callable once, from any thread; the answer reaches the page from the
// main thread.
using ReplyFn = std::function<void(Answer)>;

struct Invocation {
    std::string command;
    nlohmann::json args;  // always an object
    AppHandle app;
    ReplyFn reply;
};

// The program's command handler: answers false for a name it does not know.
using CommandHandler = bool (*)(Invocation& call);
// Called once after the window exists; an error ends the program.
using SetupHook = Result<bool> (*)(const AppHandle& app);

// A plugin: its commands ("plugin:<set>|<command>"), already checked
// against the permission set, and an optional script for the page. The
// handler gets the command's name within its set, as the bridge read it.
struct Plugin {
    std::string set;
    std::string page_script;
    std::function<void(std::string_view command, Invocation& call)> handle;
};

struct AppBuilder {
    std::vector<Plugin> plugins;
    SetupHook setup = nullptr;
    CommandHandler handler = nullptr;
};

struct RunOptions {
    // Lets WebKitWebDriver drive the window; only with an explicit flag.
    bool automation = false;
};

AppBuilder default_app_builder();

// Runs the event loop until the window closes. An error text when the
// application could not be started at all.
Result<bool> run_app(AppBuilder builder, const AppContext& context, const RunOptions& options);
