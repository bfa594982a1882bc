// Which URLs the HTTP client may reach and which ones the opener may hand
// to the desktop. A URL is parsed once, and the request is then built from
// that same parse, so the check and the connection can never disagree
// about the host.
#pragma once

#include "core/result.h"

#include <glib.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// One allowed origin of the HTTP scope: https, this host, this port.
struct HttpScopeEntry {
    std::string host;  // lower case
    int port;
};
using HttpScope = std::vector<HttpScopeEntry>;

// Patterns of the form "https://host/**" or "https://host:port/**".
Result<HttpScope> parse_http_scope(std::span<const std::string> patterns);

// Parses a request URL the way the HTTP client sends it. A NUL is refused:
// the parser would see only the text before it. Any other control byte
// (C0 or DEL) is refused too: the parser keeps it in the path or query, and
// a CR or LF there would split the request line on its way out.
Result<UriPtr> parse_request_url(std::string_view text);

// True when TEXT holds a C0 control byte or DEL.
bool has_control_byte(std::string_view text);

// https only, no user-info, host and port of one scope entry (any path).
bool http_scope_allows(const HttpScope& scope, GUri* uri);

// Scheme, host and port: what "same origin" compares.
bool same_origin(GUri* a, GUri* b);

// Opener patterns "scheme:*" or "scheme://*": the URL's scheme (any case)
// decides, and the URL must parse as a URI.
bool opener_scope_allows(std::span<const std::string> patterns, std::string_view url);
