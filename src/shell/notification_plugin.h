// The desktop-notifications plugin over org.freedesktop.Notifications.
// Its page script replaces the page's standard Notification object; the
// interface's own module (ui/src/notifications.ts) uses the commands.
//
// Commands ("plugin:notification|<name>"):
//   is_permission_granted  {} -> true when a notification server answers
//   permission_state       {} -> "granted" or "denied", the same check
//   request_permission     {} -> "granted" or "denied", the same check
//   notify                 {title, body} -> the server's notification id
//   register_listener      {} -> held until the user acts on one of our
//                               notifications: {id, action}; null when a
//                               newer listener or remove_listener replaced it
//   remove_listener        {} -> null
#pragma once

#include "shell/framework.h"

#include <gio/gio.h>

#include <string>
#include <string_view>

struct NotificationOptions {
    std::string app_name = "TesmoraVPN";
    // Tests: a private bus. Empty: the session bus, found on first use.
    GDBusConnection* bus = nullptr;
    int call_timeout_ms = 5000;
};

// The body may carry markup for servers that render it; ours is text.
std::string escape_body_markup(std::string_view text);

// Must be used from the thread that runs the default main context.
Plugin notification_plugin(NotificationOptions options);
