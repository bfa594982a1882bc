// The HTTP client plugin: the page's only road to the service. Requests
// go through libsoup on the GLib main loop, so a slow server never holds
// the window; every URL, and every redirect hop, must be inside the HTTP
// scope; TLS is always verified.
//
// Commands ("plugin:http|<name>"), all answered later from the main loop:
//   fetch              {url, method, headers: [[name, value]...], body: text|null,
//                       maxRedirections: n|null}   -> request id
//   fetch_send         {rid} -> {status, statusText, url, headers: [[name, value]...], rid}
//   fetch_read_body    {rid} -> the whole body as text (read in as soon as the
//                      head is in, at most 4 MiB, so the connection is freed
//                      whether or not the page reads it); a body cut short,
//                      or a compressed one whose stream never ends, fails
//   fetch_cancel       {rid} -> null; fails a send or read still running
//   fetch_cancel_body  {rid} -> null; drops a body nobody will read
#pragma once

#include "shell/framework.h"

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct HttpClientOptions {
    std::vector<std::string> scope;  // "https://host/**" or "https://host:port/**"
    // "https://host" or "https://host:port": the only origin a page-set
    // Authorization header is sent to. Empty: none.
    std::string api_origin;
    std::string cookie_jar;          // the jar file; empty: no cookies kept
    // From the request's creation until its body has been read.
    std::chrono::milliseconds time_limit{30000};
    // Hops followed when the page does not set maxRedirections.
    int default_redirect_limit = 10;
    // Tests only: trust this database instead of the system's. Verification
    // itself cannot be turned off.
    GTlsDatabase* tls_database = nullptr;
};

// g_get_user_data_dir()/<identifier>/cookies.txt
std::string default_cookie_jar_path(std::string_view identifier);

HttpClientOptions default_http_options(const AppContext& context);

// The plugin must be used from the thread that runs the default main
// context (the main thread in the program).
Plugin http_plugin(HttpClientOptions options);

// The tunnel came up or went down: connections kept open for reuse run
// over a path that no longer exists (a request on one would wait for its
// deadline), and requests still in flight are on that path too. Every
// plugin's session drops both, on the main loop; callable from any thread.
void http_plugin_drop_connections();
