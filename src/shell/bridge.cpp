#include "shell/bridge_route.h"
#include "shell/webkit_glue.h"

#include <sodium.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr const char* kHandlerName = "tesmora";

// Injected into the top frame of our own page before any of its scripts.
// The token stays in this closure: a frame of another origin can reach the
// message handler but cannot read the token, so the native side refuses it.
// The message is [token, payload], so that the token is checked before the
// payload is even looked at. invoke() never throws: arguments that cannot
// be sent reject its promise.
constexpr std::string_view kShim = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tesmora;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const token = "@TOKEN@";
  const invoke = (cmd, args) => {
    let sent;
    try {
      sent = post([token, stringify({ cmd: String(cmd), args: args === undefined ? {} : args })]);
    } catch (e) {
      return Promise.reject("cannot send command " + String(cmd) + ": " + String(e && e.message || e));
    }
    return sent.then((text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  Object.defineProperty(window, "__TESMORA_IPC__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

struct BridgeState {
    BridgeSetup setup;
    std::string token;
    WebKitWebView* view;
};

// One reply channel of the page. Answered at most once; if the command's
// code lets it go unanswered, the page still gets an error instead of a
// promise that never settles.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> answered{false};
};

void deliver_on_main(PendingReply* p, const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(p->js, envelope.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
}

// Runs fn on the main thread: at once when already there, else queued.
void on_main(std::function<void()> fn) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void release(PendingReply* p) {
    on_main([p] {
        if (!p->answered.exchange(true))
            deliver_on_main(p, answer_envelope(Answer::fail("command ended without an answer")));
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->js);
        delete p;
    });
}

ReplyFn make_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
    auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))};
    std::shared_ptr<PendingReply> shared(p, release);
    return [shared](Answer answer) {
        if (shared->answered.exchange(true)) return;
        // Serialise here, on the answering thread; only the hand-over to
        // JavaScript needs the main thread.
        auto envelope = std::make_shared<std::string>(answer_envelope(answer));
        on_main([shared, envelope] { deliver_on_main(shared.get(), *envelope); });
    };
}

// Element i of a JavaScript array as text; nothing when it is not a string.
std::optional<std::string> string_at(JSCValue* array, guint i) {
    JSCValue* v = jsc_value_object_get_property_at_index(array, i);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
        gchar* text = jsc_value_to_string(v);
        if (text) out = text;
        g_free(text);
    }
    if (v) g_object_unref(v);
    return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* state = static_cast<BridgeState*>(data);
    // The token first, and nothing else of a message without it.
    // (JSC values are main-thread only: the text is taken out here.)
    const auto token = jsc_value_is_array(value) ? string_at(value, 0) : std::nullopt;
    if (!token || !token_matches(state->token, *token)) {
        webkit_script_message_reply_return_error_message(reply, "refused: not the application's own page");
        return TRUE;
    }
    const auto payload = string_at(value, 1);
    auto message = payload ? parse_bridge_payload(*payload)
                           : Result<BridgeMessage>::fail("malformed bridge message: no payload");
    if (!message) {
        // Our own page: the error comes as every command error does.
        JSCValue* v = jsc_value_new_string(jsc_value_get_context(value),
                                           answer_envelope(Answer::fail(message.error())).c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        return TRUE;
    }
    Invocation call{std::move(message->command), std::move(message->args), state->setup.app,
                    make_reply(reply, jsc_value_get_context(value))};
    const RouteContext route{state->setup.context, state->setup.plugins, state->setup.handler,
                             state->setup.window_label, is_app_uri(webkit_web_view_get_uri(state->view))};
    route_call(route, call);
    return TRUE;
}

std::string new_token() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return hex;
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, BridgeSetup setup) {
    auto* state = new BridgeState{std::move(setup), new_token(), view};  // lives as long as the view

    std::string shim(kShim);
    shim.replace(shim.find("@TOKEN@"), 7, state->token);
    const std::string allow = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    for (const auto& plugin : *state->setup.plugins) {
        if (plugin.page_script.empty()) continue;
        WebKitUserScript* ps =
            webkit_user_script_new(plugin.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(manager, ps);
        webkit_user_script_unref(ps);
    }

    // The signal must be connected before the handler is registered.
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_message), state);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}
