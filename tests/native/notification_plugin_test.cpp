// The notifications plugin against a stand-in notification server on a
// private session bus started for these tests.
#include "glib_loop.h"
#include "shell/notification_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// GDBus compares incoming calls with these types before it calls the handler, so the input types
// of Notify must agree with the format string in method().
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";



// Opens a connection of its own with its own name on the bus, not the shared one g_bus_get would
// return, so server, client and impostor are distinct senders. The caller owns the result, which
// is null if connecting fails.
GDBusConnection* connect_to(const char* address) {
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// The desktop's notification server, as far as the client sees it.
struct StandInServer {
    struct Shown {
        std::string app, summary, body;
        std::vector<std::string> actions;
    };
    GDBusConnection* bus;
    guint object = 0;
    guint name = 0;
    bool owned = false;
    std::vector<Shown> shown;

    // The object is registered before the name is requested, so whoever finds the name also finds
    // the object behind it.
    explicit StandInServer(const char* address) : bus(connect_to(address)) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {method, nullptr, nullptr, {}};
        object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(info);
        name = g_bus_own_name_on_connection(
            bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StandInServer*>(self)->owned = true; },
            nullptr, this, nullptr);
        // The name arrives through a callback that runs only while the main loop turns. Without
        // this wait, a test's first call could find no server.
        iterate_until([&] { return owned; }, 5s);
    }
    // Undoes the constructor backwards, and the connection must still be open while the name and
    // the object are withdrawn.
    ~StandInServer() {
        g_bus_unown_name(name);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }

    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StandInServer*>(data);
        if (g_strcmp0(name, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
            return;
        }
        const gchar *app, *icon, *summary, *body;
        guint32 replaces;
        GVariantIter* actions;
        GVariant* hints;
        gint32 timeout;
        // The "&s" strings point into params and are valid only during this call, which is why
        // Shown copies them. The iterator and the hints are new references and are released below.
        g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        Shown s{app, summary, body, {}};
        const gchar* action;
        while (g_variant_iter_next(actions, "&s", &action)) s.actions.push_back(action);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        self->shown.push_back(std::move(s));
        // The id is the number of notifications shown so far, so the first gets 1, as the tests
        // expect, and 0 is never given out.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self->shown.size())));
    }

    // The sender is a parameter so that a test can send the same signal from a connection that
    // does not own the server's name. The flush puts it on the wire before the test goes on.
    void emit(GDBusConnection* from, const char* signal, GVariant* params) {
        g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      signal, params, nullptr);
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }
    void act(guint32 id, const char* action) { emit(bus, "ActionInvoked", g_variant_new("(us)", id, action)); }
};

// One command sent to the plugin and the place for its answer. Constructing it sends the command;
// the answer arrives once the main loop runs.
struct Pending {
    // Shared with the callback, because a listener may be answered after its Pending has gone out
    // of scope.
    std::shared_ptr<std::optional<Answer>> out = std::make_shared<std::optional<Answer>>();
    Pending(const Plugin& plugin, const std::string& command, json args = json::object()) {
        Invocation inv{"plugin:notification|" + command, std::move(args), AppHandle{},
                       [out = out](Answer a) { *out = std::move(a); }};
        plugin.handle(command, inv);
    }
    bool done() const { return out->has_value(); }
    // Turns the main loop until the answer is there. On a timeout it stores a failure of its own,
    // so a test reports an error instead of hanging. The reference lives as long as this object,
    // so a result taken from a temporary has to be copied within the same expression.
    const Answer& wait(std::chrono::milliseconds limit = 5s) {
        iterate_until([&] { return done(); }, limit);
        if (!done()) *out = Answer::fail("test: no answer in time");
        return **out;
    }
};

class NotificationPlugin : public ::testing::Test {
protected:
    static inline GTestDBus* dbus = nullptr;

    static void SetUpTestSuite() {
        // Leaves dbus null when there is no daemon to start, and SetUp then skips each test.
        if (!g_find_program_in_path("dbus-daemon")) return;
        dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(dbus);
    }
    static void TearDownTestSuite() {
        if (!dbus) return;
        // stop, not down: down waits for every user of the session bus.
        g_test_dbus_stop(dbus);
        g_object_unref(dbus);
        dbus = nullptr;
        // Starting the bus put its address into the environment; later tests in this process must
        // not try to reach the stopped bus.
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void SetUp() override {
        if (!dbus) GTEST_SKIP() << "dbus-daemon is not installed";
        bus = connect_to(g_test_dbus_get_bus_address(dbus));
        ASSERT_TRUE(bus);
    }
    void TearDown() override {
        // Null after a skipped SetUp, where there is nothing to close.
        if (!bus) return;
        // Lets signals and replies still on their way be handled before their connection is
        // closed.
        iterate_until([] { return false; }, 20ms);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }

    // The call timeout of 2 seconds is shorter than the waits of 3 and 5 seconds used with it, so
    // the plugin's own error arrives before Pending gives up.
    Plugin plugin() { return notification_plugin({.app_name = "TesmoraVPN", .bus = bus, .call_timeout_ms = 2000}); }
    const char* address() { return g_test_dbus_get_bus_address(dbus); }

    GDBusConnection* bus = nullptr;
};

// The same plugin is asked before and after a server appears, so a denial must not be remembered.
TEST_F(NotificationPlugin, WithoutAServerPermissionIsDeniedAndNotifyFailsQuietly) {
    const Plugin p = plugin();
    EXPECT_EQ(Pending(p, "is_permission_granted").wait().value, false);
    EXPECT_EQ(Pending(p, "permission_state").wait().value, "denied");
    EXPECT_EQ(Pending(p, "request_permission").wait().value, "denied");
    const Answer shown = Pending(p, "notify", {{"title", "Tesmora Shield"}, {"body", "x"}}).wait(3s);
    EXPECT_EQ(shown.error, "notification not shown: no notification server answered");

    // A server that appears later is found by the next question.
    StandInServer server(address());
    EXPECT_EQ(Pending(p, "request_permission").wait().value, "granted");
    EXPECT_EQ(Pending(p, "is_permission_granted").wait().value, true);
}

TEST_F(NotificationPlugin, NotifyCarriesTitleAndEscapedBody) {
    StandInServer server(address());
    const Plugin p = plugin();
    const Answer a = Pending(p, "notify", {{"title", "Tesmora Shield"},
                                           {"body", "Tesmora Shield blocked <b>a&b.example</b> (ads)"}})
                         .wait();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, 1);
    ASSERT_EQ(server.shown.size(), 1u);
    EXPECT_EQ(server.shown[0].app, "TesmoraVPN");
    EXPECT_EQ(server.shown[0].summary, "Tesmora Shield");
    EXPECT_EQ(server.shown[0].body, "Tesmora Shield blocked &lt;b&gt;a&amp;b.example&lt;/b&gt; (ads)");
    // Actions travel as a flat list of pairs, the key and then its label: "default" comes back in
    // ActionInvoked, "Open" is what the user sees.
    EXPECT_EQ(server.shown[0].actions, (std::vector<std::string>{"default", "Open"}));

    // The title is required, and its absence is an error even with a server running.
    EXPECT_FALSE(Pending(p, "notify", {{"body", "no title"}}).wait().ok);
    EXPECT_EQ(escape_body_markup("a < b > c & d \"e\""), "a &lt; b &gt; c &amp; d &quot;e&quot;");
}

// A listener call stays open until an action arrives and is answered once, so the page has to call
// again for the next. Actions must pass two filters: the sender owns the server's name, and the id
// belongs to a notification shown by this plugin and not yet closed.
TEST_F(NotificationPlugin, TheUsersActionReachesTheListener) {
    StandInServer server(address());
    const Plugin p = plugin();
    const auto id = Pending(p, "notify", {{"title", "Tesmora Shield"}, {"body", "b"}}).wait().value.get<guint32>();

    Pending listener(p, "register_listener");
    // That nothing happens can only be shown by letting the loop run for a while, here and in the
    // waits below.
    iterate_until([] { return false; }, 50ms);
    EXPECT_FALSE(listener.done());

    // Neither an action on somebody else's notification nor a signal from
    // a program that does not own the server's name reaches the page.
    server.act(id + 100, "default");
    // Sends the right id and the right action, so the sender is all that separates it from the
    // real signal.
    GDBusConnection* impostor = connect_to(address());
    server.emit(impostor, "ActionInvoked", g_variant_new("(us)", id, "default"));
    iterate_until([] { return false; }, 100ms);
    EXPECT_FALSE(listener.done());

    server.act(id, "default");
    const Answer event = listener.wait();
    ASSERT_TRUE(event.ok) << event.error;
    EXPECT_EQ(event.value.dump(), R"({"id":)" + std::to_string(id) + R"(,"action":"default"})");

    // An action while the page is between two calls waits for the next one.
    server.act(id, "default");
    // Gives the signal time to arrive while no listener is waiting; it has to be kept until the
    // call below.
    iterate_until([] { return false; }, 100ms);
    EXPECT_EQ(Pending(p, "register_listener").wait().value["id"], id);

    // Once the server says the notification is gone, its actions are not ours.
    Pending after_close(p, "register_listener");
    // Both signals leave on one connection and so arrive in this order: the notification is
    // already closed when its action comes in.
    server.emit(server.bus, "NotificationClosed", g_variant_new("(uu)", id, 2u));
    server.act(id, "default");
    iterate_until([] { return false; }, 100ms);
    EXPECT_FALSE(after_close.done());

    g_dbus_connection_close_sync(impostor, nullptr, nullptr);
    g_object_unref(impostor);
}

// At most one listener waits at a time. The one that is replaced or removed is answered with null,
// so its caller is not left hanging. No server is needed for this.
TEST_F(NotificationPlugin, ANewerListenerOrRemovalEndsTheWaitingOne) {
    const Plugin p = plugin();
    Pending first(p, "register_listener");
    Pending second(p, "register_listener");
    EXPECT_TRUE(first.wait(1s).value.is_null());
    EXPECT_FALSE(second.done());
    EXPECT_TRUE(Pending(p, "remove_listener").wait().ok);
    EXPECT_TRUE(second.wait(1s).value.is_null());
    // A command the plugin does not offer still gets an answer, an error that gives its full name.
    EXPECT_EQ(Pending(p, "get_active").wait().error, "plugin:notification|get_active is not available in this program");
}

TEST(NotificationPluginWithoutBus, PermissionIsDenied) {
    // No session bus at all: the client goes on without notifications.
    const char* saved = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // A copy, because changing the variable may invalidate the pointer g_getenv returned.
    const std::string restore = saved ? saved : "";
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tesmora-test-bus", TRUE);
    {
        // With no connection given, the plugin has to find the session bus through the
        // environment. The block ends its life before the address is restored.
        const Plugin p = notification_plugin({});
        EXPECT_EQ(Pending(p, "permission_state").wait().value, "denied");
        EXPECT_FALSE(Pending(p, "notify", {{"title", "t"}, {"body", "b"}}).wait().ok);
    }
    // A variable that was unset before is removed again, because an empty address is not the same
    // as none.
    if (saved)
        g_setenv("DBUS_SESSION_BUS_ADDRESS", restore.c_str(), TRUE);
    else
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
