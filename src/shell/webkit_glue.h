// The WebKit-facing pieces of the framework, used by run_app.
#pragma once

#include "shell/framework.h"

#include <webkit2/webkit2.h>

#include <string>

// Serves the embedded assets under app://localhost with the page policy.
void register_asset_scheme(WebKitWebContext* web_context, const AppContext& context);

struct BridgeSetup {
    const AppContext* context;
    const std::vector<Plugin>* plugins;
    CommandHandler handler;
    AppHandle app;
    std::string window_label;
};

// Installs the page shim (top frame, our origin only, with a fresh random
// token) and the message handler on the view's content manager.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, BridgeSetup setup);

// True when the URI is served by us (app://localhost/...).
bool is_app_uri(const char* uri);
