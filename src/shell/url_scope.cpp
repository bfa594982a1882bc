/*
 * Decides which URLs pass two separate scopes. For HTTP, parse_http_scope turns patterns into host
 * and port pairs, and http_scope_allows compares a parsed URL with them; both sides go through
 * lower and effective_port, so case and an omitted port make no difference. The opener check works
 * on text instead, matching prefixes after lowering the scheme. Nothing here keeps state between
 * calls.
 */
#include "shell/url_scope.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Copies the text because GLib needs a terminated string and a string_view need not have one. The
// parser stops at a NUL, so callers with outside text must refuse one first.
Result<UriPtr> parse_with(std::string_view text, GUriFlags flags) {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(std::string(text).c_str(), flags, &error);
    if (!uri) {
        std::string why = error->message;
        g_error_free(error);
        return Result<UriPtr>::fail(std::move(why));
    }
    return UriPtr(uri);
}

int effective_port(GUri* uri) {
    const int port = g_uri_get_port(uri);
    if (port > 0) return port;
    return lower(g_uri_get_scheme(uri)) == "https" ? 443 : 80;
}

}  // namespace

// One bad pattern fails the whole list. An empty list gives an empty scope, which allows no URL.
Result<HttpScope> parse_http_scope(std::span<const std::string> patterns) {
    HttpScope scope;
    for (const auto& pattern : patterns) {
        const std::string_view p = pattern;
        auto bad = [&] { return Result<HttpScope>::fail("unsupported HTTP scope pattern: " + pattern); };
        if (!p.ends_with("/**")) return bad();
        auto parsed = parse_with(p.substr(0, p.size() - 2), G_URI_FLAGS_SCHEME_NORMALIZE);
        if (!parsed) return bad();
        GUri* uri = parsed.value().get();
        const char* host = g_uri_get_host(uri);
        if (lower(g_uri_get_scheme(uri)) != "https" || !host || !*host || g_uri_get_userinfo(uri) ||
            std::string_view(g_uri_get_path(uri)) != "/" || g_uri_get_query(uri))
            return bad();
        scope.push_back({lower(host), effective_port(uri)});
    }
    return scope;
}

Result<UriPtr> parse_request_url(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return Result<UriPtr>::fail("invalid URL: it contains a NUL character");
    if (has_control_byte(text)) return Result<UriPtr>::fail("invalid URL: it contains a control character");
    auto parsed = parse_with(text, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS));
    if (!parsed) return Result<UriPtr>::fail("invalid URL " + std::string(text) + ": " + parsed.error());
    return parsed;
}

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Hosts must be equal in full: an entry for "host" on 443 does not admit "sub.host" or
// "host:8443".
bool http_scope_allows(const HttpScope& scope, GUri* uri) {
    if (!uri || lower(g_uri_get_scheme(uri)) != "https") return false;
    // Any user-info, even an empty one, is refused: it only ever serves to
    // make a URL look like it goes somewhere else.
    if (g_uri_get_userinfo(uri) || g_uri_get_user(uri)) return false;
    const char* host = g_uri_get_host(uri);
    if (!host || !*host) return false;
    const std::string h = lower(host);
    const int port = effective_port(uri);
    return std::any_of(scope.begin(), scope.end(),
                       [&](const HttpScopeEntry& e) { return e.host == h && e.port == port; });
}

// Two URIs without a host are not the same origin, even when their text is identical.
bool same_origin(GUri* a, GUri* b) {
    const char* ha = g_uri_get_host(a);
    const char* hb = g_uri_get_host(b);
    return lower(g_uri_get_scheme(a)) == lower(g_uri_get_scheme(b)) && ha && hb && lower(ha) == lower(hb) &&
           effective_port(a) == effective_port(b);
}

bool opener_scope_allows(std::span<const std::string> patterns, std::string_view url) {
    // Spaces are refused as well as control bytes. A NUL has to go here because the validity check
    // below would read only the text before it, while the pattern match reads all of it.
    if (url.empty() || std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
        return false;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    // Only the scheme is lowered: "TEL:123" becomes "tel:123" and matches "tel:*". Patterns must
    // therefore spell their scheme in lower case.
    std::string normalized = lower(url.substr(0, colon));
    normalized += url.substr(colon);
    if (!g_uri_is_valid(normalized.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        // Without a final star the pattern must equal the whole URL; with one, the text before the
        // star must be a prefix of it.
        if (!pattern.ends_with('*')) return normalized == pattern;
        return std::string_view(normalized).starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    });
}
