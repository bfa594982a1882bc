/*
 * Shows desktop notifications over D-Bus for a web page and hands clicks on them back to it.
 * Commands enter through the plugin's handler; those that need the server go through call_server,
 * which waits in with_bus for the session bus, and are answered when the D-Bus reply arrives.
 * Signals travel the other way: on_signal keeps actions for ids that notify recorded, and deliver
 * passes them to the waiting listener or queues them. One Notifier holds this state, shared by the
 * handler and the pending calls. A register_listener call yields at most one event, so the page
 * has to call again after each.
 */
#include "shell/notification_plugin.h"

#include "core/command_args.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Notifications whose actions we still accept, and actions kept for a
// listener that is between two calls.
constexpr size_t kTrackedIds = 64;
constexpr size_t kQueuedActions = 16;

// Runs in our top frame before the interface's bundle and stands in for
// the web view's Notification, which has no desktop behind it here. The
// permission starts "default" and takes the plugin's answer at load.
constexpr const char* kPageScript = R"JS((() => {
  const ipc = window.__TESMORA_IPC__;
  if (!ipc) return;
  const invoke = ipc.invoke;
  let permission = 'default';
  const settle = (answer) => (answer === 'granted' ? 'granted' : 'denied');
  invoke('plugin:notification|permission_state', {}).then(
    (answer) => {
      if (permission === 'default') permission = settle(answer);
    },
    () => {},
  );
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) throw new TypeError("Failed to construct 'Notification': 1 argument required.");
      const o = options == null ? {} : options;
      Object.defineProperty(this, 'title', { value: String(title), enumerable: true });
      Object.defineProperty(this, 'body', { value: o.body === undefined ? '' : String(o.body), enumerable: true });
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      const fire = (type) => {
        const event = new Event(type);
        this.dispatchEvent(event);
        const handler = this['on' + type];
        if (typeof handler === 'function') handler.call(this, event);
      };
      if (permission !== 'granted') {
        setTimeout(() => fire('error'), 0);
        return;
      }
      invoke('plugin:notification|notify', { title: this.title, body: this.body }).then(
        () => fire('show'),
        () => fire('error'),
      );
    }
    static get permission() {
      return permission;
    }
    static requestPermission(callback) {
      return invoke('plugin:notification|request_permission', {})
        .then(settle, () => 'denied')
        .then((answer) => {
          permission = answer;
          if (typeof callback === 'function') callback(answer);
          return answer;
        });
    }
    close() {}
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();)JS";

using BusWaiter = std::function<void(GDBusConnection*)>;

// Shared through NotifierRef: the plugin's handler and calls in progress hold strong references,
// signal subscriptions only weak ones.
struct Notifier {
    NotificationOptions options;
    // A reference owned here. Null until the connection is made, and for good once bus_failed is
    // set.
    GDBusConnection* bus = nullptr;
    bool bus_failed = false;
    bool bus_requested = false;
    // Work that arrived while g_bus_get was still running, in order of arrival.
    std::vector<BusWaiter> waiting;
    std::deque<uint32_t> sent;  // ids of our notifications, oldest first

    // Stays true between two register_listener calls, when listener is empty; that is how deliver
    // knows an event is worth queueing.
    bool listening = false;
    // The unanswered reply of the latest register_listener call; empty when none is waiting.
    ReplyFn listener;
    std::deque<nlohmann::ordered_json> queued;

    std::vector<guint> subscriptions;
    // Without a bus there are no subscriptions either, so leaving early skips nothing. Otherwise
    // they are removed while our reference still keeps the connection alive.
    ~Notifier() {
        if (!bus) return;
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
        g_object_unref(bus);
    }
};

using NotifierRef = std::shared_ptr<Notifier>;

// D-Bus strings must be valid UTF-8 without zero bytes. As the length is passed, a zero byte
// inside the text also counts as invalid and is replaced like any other bad byte, so copying from
// the C string does not cut the text short.
std::string valid_utf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
}

void deliver(Notifier& n, nlohmann::ordered_json event) {
    // The slot is emptied before the reply runs, so a reply is used once and a new listener
    // registered meanwhile would not be overwritten.
    if (auto reply = std::exchange(n.listener, nullptr)) {
        reply(Answer::of(std::move(event)));
        return;
    }
    if (!n.listening) return;
    // When full, the oldest action gives way: with 16 queued, a 17th pushes out the first.
    if (n.queued.size() == kQueuedActions) n.queued.pop_front();
    n.queued.push_back(std::move(event));
}

// The bus only passes these signals on from the owner of the server's
// name, so another program on the bus cannot fake a click.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
               gpointer data) {
    // The strong reference taken here keeps the Notifier alive until the handler returns; a signal
    // that comes after its end is ignored.
    auto alive = static_cast<std::weak_ptr<Notifier>*>(data)->lock();
    if (!alive) return;
    auto& n = *alive;
    if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        // The & makes action point into params instead of copying it, so it must not be kept past
        // this call; the JSON event below takes its own copy.
        g_variant_get(params, "(u&s)", &id, &action);
        // The server's signals also cover notifications of other programs. Ids not in sent,
        // including ones already closed or pushed out by newer ones, are ignored.
        if (std::find(n.sent.begin(), n.sent.end(), id) == n.sent.end()) return;
        nlohmann::ordered_json event;
        event["id"] = id;
        event["action"] = action;
        deliver(n, std::move(event));
    } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        std::erase(n.sent, id);
    }
}

// Each subscription owns a heap-allocated weak pointer, which GLib frees through the last
// callback. A strong one would keep the Notifier alive through its own subscriptions, and the
// destructor that removes them would never run.
void subscribe(const NotifierRef& n, GDBusConnection* bus) {
    for (const char* member : {"ActionInvoked", "NotificationClosed"})
        n->subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus, kService, kInterface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
            new std::weak_ptr<Notifier>(n), [](gpointer d) { delete static_cast<std::weak_ptr<Notifier>*>(d); }));
}

// Runs then at once when the outcome of connecting is known, otherwise later from the main loop.
// It gets null if there is no bus, so callers must handle that.
void with_bus(const NotifierRef& n, BusWaiter then) {
    if (n->bus || n->bus_failed) {
        then(n->bus);
        return;
    }
    n->waiting.push_back(std::move(then));
    // Only the first caller starts the connection; later ones just join the waiting list.
    if (n->bus_requested) return;
    n->bus_requested = true;
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<NotifierRef> owned(static_cast<NotifierRef*>(data));
            NotifierRef n = *owned;
            GError* error = nullptr;
            n->bus = g_bus_get_finish(result, &error);
            if (n->bus) {
                subscribe(n, n->bus);
            } else {
                // No session bus: no notifications for this run.
                n->bus_failed = true;
                g_error_free(error);
            }
            // The subscriptions are in place before any waiter sends a call, so a click on the
            // very first notification is not missed. On failure the waiters still run, with null,
            // so that their commands get an answer.
            for (auto& waiter : std::exchange(n->waiting, {})) waiter(n->bus);
        },
        new NotifierRef(n));
}

using CallDone = std::function<void(GVariant* result)>;  // null on failure

// Calls done once, with null for no bus, an error, a timeout or a reply of another type. The
// method and reply_type pointers are kept without a copy until the bus is ready, so they must
// outlive the call, as literals do.
void call_server(const NotifierRef& n, const char* method, GVariant* params, const GVariantType* reply_type,
                 CallDone done) {
    // A fresh GVariant is floating. Taking ownership now keeps it valid while waiting for the bus,
    // and is why both paths below release it.
    if (params) g_variant_ref_sink(params);
    with_bus(n, [n, method, params, reply_type, done = std::move(done)](GDBusConnection* bus) mutable {
        if (!bus) {
            if (params) g_variant_unref(params);
            done(nullptr);
            return;
        }
        g_dbus_connection_call(
            bus, kService, kPath, kInterface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
            n->options.call_timeout_ms, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Frees the callback on return. The result is only lent to it: it is released
                // right after, so done must copy what it needs.
                std::unique_ptr<CallDone> finish(static_cast<CallDone*>(data));
                GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                (*finish)(value);
                if (value) g_variant_unref(value);
            },
            new CallDone(std::move(done)));
        if (params) g_variant_unref(params);
    });
}

// A server that answers GetServerInformation is there (and a server the
// bus can start on demand gets started by the call).
void check_server(const NotifierRef& n, std::function<void(bool)> then) {
    // The contents of the reply are not read; only its arrival in the expected shape counts.
    call_server(n, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                [then = std::move(then)](GVariant* result) { then(result != nullptr); });
}

// Needs a string title; body may be missing or null, which both give an empty text, but any other
// type is refused. The page gets the server's id once the server has accepted the notification.
void notify(const NotifierRef& n, Invocation& call) {
    constexpr std::string_view cmd = "notify";
    auto title = required_string_arg(call.args, cmd, "title");
    if (!title) {
        call.reply(Answer::fail(title.error()));
        return;
    }
    std::string body;
    if (auto b = call.args.find("body"); b != call.args.end() && !b->is_null()) {
        if (!b->is_string()) {
            call.reply(Answer::fail(invalid_args(cmd, "body", unexpected_type(*b, "a string"))));
            return;
        }
        body = b->get<std::string>();
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is what a click on the notification itself invokes.
    g_variant_builder_add(&actions, "s", "default");
    // Actions are a flat list of key and label pairs, so this label must directly follow its key.
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string app = valid_utf8(n->options.app_name);
    const std::string summary = valid_utf8(title.value());
    // Repair comes first because the escaping expects valid UTF-8. Only the body is escaped, since
    // servers may read markup in it, while the summary is plain text.
    const std::string text = escape_body_markup(valid_utf8(body));
    // Building the tuple also ends and consumes both builders. The 0 asks for a new notification
    // instead of replacing one, and -1 leaves the display time to the server.
    GVariant* params = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), text.c_str(), &actions,
                                     &hints, -1);
    call_server(n, "Notify", params, G_VARIANT_TYPE("(u)"), [n, reply = std::move(call.reply)](GVariant* result) {
        if (!result) {
            reply(Answer::fail("notification not shown: no notification server answered"));
            return;
        }
        guint32 id = 0;
        g_variant_get(result, "(u)", &id);
        // With 64 ids kept, the 65th pushes out the oldest, and a later click on that notification
        // is ignored.
        if (n->sent.size() == kTrackedIds) n->sent.pop_front();
        n->sent.push_back(id);
        reply(Answer::of(id));
    });
}

// The reply is moved out of call into whatever will answer it, so call.reply must not be used
// after that.
void handle(const NotifierRef& n, std::string_view command, Invocation& call) {
    if (command == "is_permission_granted") {
        // No user is asked: permission here means that a notification server answers.
        check_server(n, [reply = std::move(call.reply)](bool up) { reply(Answer::of(up)); });
    } else if (command == "permission_state" || command == "request_permission") {
        check_server(n, [reply = std::move(call.reply)](bool up) { reply(Answer::of(up ? "granted" : "denied")); });
    } else if (command == "notify") {
        notify(n, call);
    } else if (command == "register_listener") {
        // One listener at a time: a newer one (a reloaded page) wins.
        if (auto old = std::exchange(n->listener, nullptr)) old(Answer::of(nullptr));
        n->listening = true;
        // Actions that came between two calls go out first, oldest first and one per call. The
        // listener slot then stays empty until the page registers again.
        if (!n->queued.empty()) {
            auto event = std::move(n->queued.front());
            n->queued.pop_front();
            call.reply(Answer::of(std::move(event)));
            return;
        }
        n->listener = std::move(call.reply);
        with_bus(n, [](GDBusConnection*) {});  // subscribes to the server's signals
    } else if (command == "remove_listener") {
        // From here deliver drops new events. The waiting register_listener call is answered with
        // null so that it does not stay pending.
        n->listening = false;
        n->queued.clear();
        if (auto old = std::exchange(n->listener, nullptr)) old(Answer::of(nullptr));
        call.reply(Answer::of(nullptr));
    } else {
        call.reply(Answer::fail(call.command + " is not available in this program"));
    }
}

}  // namespace

// Makes text show literally where markup is read: "R&D" becomes "R&amp;D". The length is passed,
// so the view needs no closing zero byte.
std::string escape_body_markup(std::string_view text) {
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

Plugin notification_plugin(NotificationOptions options) {
    auto n = std::make_shared<Notifier>();
    n->options = std::move(options);
    // A connection supplied by the caller is used as it is, so with_bus never asks for the session
    // bus. The extra reference matches the unref in the destructor.
    if (n->options.bus) {
        n->bus = G_DBUS_CONNECTION(g_object_ref(n->options.bus));
        subscribe(n, n->bus);
    }
    // The handler's copy of n keeps the Notifier alive for as long as the plugin exists.
    return Plugin{"notification", kPageScript, [n](std::string_view command, Invocation& call) { handle(n, command, call); }};
}
