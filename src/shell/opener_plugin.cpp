/*
 * Carries a clicked link from the page to the desktop. The page script cancels the click and
 * invokes open_url; handle checks the arguments and the scope, then passes the URL to the
 * launcher. The answer comes from the launcher's completion callback, which may run after handle
 * has returned. The scope and launcher live in one shared Opener that the plugin's command handler
 * keeps alive.
 */
#include "shell/opener_plugin.h"

#include "core/command_args.h"
#include "shell/url_scope.h"

#include <gio/gio.h>

#include <memory>

namespace {

// Runs in our top frame before the interface's bundle. It listens on the
// window in the bubbling phase, so the page's own handlers run first and a
// click they handled (default prevented) is left alone.
constexpr const char* kPageScript = R"JS((() => {
  const ipc = window.__TESMORA_IPC__;
  if (!ipc) return;
  const invoke = ipc.invoke;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target;
    const link = start && typeof start.closest === 'function' ? start.closest('a') : null;
    if (!link || !link.hasAttribute('href')) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();)JS";

struct Opener {
    std::vector<std::string> scope;
    UriLauncher launcher;
};

// Each path answers the call once: a refusal replies at once and returns, and an accepted URL
// leaves the reply to the launcher.
void handle(const std::shared_ptr<Opener>& opener, std::string_view command, Invocation& call) {
    if (command != "open_url") {
        call.reply(Answer::fail(call.command + " is not available in this program"));
        return;
    }
    constexpr std::string_view cmd = "open_url";
    auto url = required_string_arg(call.args, cmd, "url");
    if (!url) {
        call.reply(Answer::fail(url.error()));
        return;
    }
    // Choosing the program would let the page start any program it names.
    if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
        call.reply(Answer::fail("opening with a chosen program is not supported"));
        return;
    }
    if (!opener_scope_allows(opener->scope, url.value())) {
        call.reply(Answer::fail("url not allowed by the opener scope: " + url.value()));
        return;
    }
    // The reply and a copy of the URL move into the callback because call and url are locals of a
    // request that may be over when the launch ends.
    opener->launcher(url.value(), [reply = std::move(call.reply), u = url.value()](Result<bool> done) {
        reply(done ? Answer::of(nullptr) : Answer::fail("failed to open " + u + ": " + done.error()));
    });
}

}  // namespace

UriLauncher desktop_launcher() {
    return [](const std::string& uri, LaunchDone done) {
        // The C callback carries a single pointer, so the std::function goes on the heap and the
        // callback takes ownership of it.
        auto* boxed = new LaunchDone(std::move(done));
        g_app_info_launch_default_for_uri_async(
            uri.c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                // Frees the boxed callback on both the success and the failure return, after it
                // has been called.
                std::unique_ptr<LaunchDone> finish(static_cast<LaunchDone*>(data));
                GError* error = nullptr;
                if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                    (*finish)(true);
                    return;
                }
                std::string why = error->message;
                g_error_free(error);
                (*finish)(Result<bool>::fail(why));
            },
            boxed);
    };
}

Plugin opener_plugin(OpenerOptions options) {
    // An empty launcher selects the desktop one here, so handle can call it without a check.
    auto opener = std::make_shared<Opener>(
        Opener{std::move(options.scope), options.launcher ? std::move(options.launcher) : desktop_launcher()});
    return Plugin{"opener", kPageScript, [opener](std::string_view command, Invocation& call) { handle(opener, command, call); }};
}
