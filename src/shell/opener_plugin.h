// The opener plugin: hands mailto:, tel:, http: and https: links to the
// desktop's default handler, and nothing else. Its page script takes over
// clicks on links meant for a new window (target "_blank", or Ctrl/Shift),
// which the web view itself never opens.
//
// Command: "plugin:opener|open_url" {url} -> null, or the failure text.
#pragma once

#include "shell/framework.h"

#include <functional>
#include <string>
#include <vector>

using LaunchDone = std::function<void(Result<bool>)>;
// Opens one URI; calls done once, from the main loop or at once.
using UriLauncher = std::function<void(const std::string& uri, LaunchDone done)>;

struct OpenerOptions {
    std::vector<std::string> scope;  // "mailto:*", "https://*", ...
    UriLauncher launcher;            // empty: the desktop's default handler
};

// g_app_info_launch_default_for_uri_async.
UriLauncher desktop_launcher();

Plugin opener_plugin(OpenerOptions options);
