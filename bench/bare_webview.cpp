// The yardstick for bench/startup: the smallest WebKitGTK program that shows
// our embedded page. One window of the client's size, one view on the
// default context, and the same assets answered through the same scheme
// (decompressed per request, as the client does). No bridge, no policy
// headers, no plugins: what the client costs beyond this is ours.
#include "shell/embedded_assets.h"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace {

const EmbeddedAsset* find_asset(std::string_view path) {
    for (const auto& a : embedded_assets())
        if (a.path == path) return &a;
    return nullptr;
}

const char* mime_for(std::string_view path) {
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".ttf", "font/ttf"}, {".woff2", "font/woff2"}, {".json", "application/json"},
    };
    for (const auto& [ext, type] : kTypes)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

void answer(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = path && std::string_view(path) != "/" ? find_asset(path) : nullptr;
    if (!asset) asset = find_asset("/index.html");
    auto* body = asset ? new std::string(asset->size, '\0') : nullptr;
    size_t size = asset ? asset->size : 0;
    if (!body || BrotliDecoderDecompress(asset->brotli_size, asset->brotli, &size,
                                         reinterpret_cast<uint8_t*>(body->data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        delete body;
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     mime_for(asset->path));
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "app", answer, nullptr, nullptr);
    // The page is a module script; like the client, the scheme must count
    // as secure and CORS-enabled for it to load.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 860);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
