#include "shell/assets.h"
#include "shell/webkit_glue.h"

#include <libsoup/soup.h>

namespace {

struct SchemeState {
    std::string page_policy;
};

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* state = static_cast<const SchemeState*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto asset = serve_asset(embedded_assets(), path ? path : "/");
    if (!asset) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* body = new std::string(std::move(asset).value().body);
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");

    // The content type has to live in these headers, set through the
    // content-type setter: WebKit drops the response's own content type once
    // headers are set, and a raw header value with parameters reads as
    // application/octet-stream (the page would be offered as a download).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string type = content_type_for(asset->path);
    const auto semi = type.find(';');
    const std::string mime = type.substr(0, semi);
    GHashTable* params = g_hash_table_new(g_str_hash, g_str_equal);
    if (semi != std::string::npos) g_hash_table_insert(params, const_cast<char*>("charset"), const_cast<char*>("utf-8"));
    soup_message_headers_set_content_type(headers, mime.c_str(), params);
    g_hash_table_unref(params);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // Every response, not only HTML: an SVG or any other document opened as
    // a page must run under the same policy as ours.
    soup_message_headers_replace(headers, "Content-Security-Policy", state->page_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership

    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

bool is_app_uri(const char* uri) {
    if (!uri) return false;
    const std::string_view u(uri);
    const std::string prefix = std::string(kAppOrigin) + "/";
    return u.starts_with(prefix) || u == kAppOrigin;
}

void register_asset_scheme(WebKitWebContext* web_context, const AppContext& context) {
    // Lives as long as the context, which is the whole process.
    auto* state = new SchemeState{page_policy(context.csp, embedded_script_hashes())};
    webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), answer_request, state,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Secure and CORS-enabled, so that 'self', web storage and
    // crypto.randomUUID work as they do on an https page.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
}
