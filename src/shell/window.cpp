#include "shell/webkit_glue.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <climits>
#include <unistd.h>

namespace {

struct WindowState {
    AppBuilder builder;
    const AppContext* context;
    AppHandle app;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string setup_error;
};

std::string executable_dir() {
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (!exe) return ".";
    gchar* dir = g_path_get_dirname(exe);
    std::string out = dir;
    g_free(dir);
    g_free(exe);
    return out;
}

// A private directory, 0700 even when it existed with looser rights.
std::string private_dir(const char* base, std::string_view identifier) {
    gchar* path = g_build_filename(base, std::string(identifier).c_str(), "webview", nullptr);
    std::string out = path;
    g_free(path);
    g_mkdir_with_parents(out.c_str(), 0700);
    g_chmod(out.c_str(), 0700);
    return out;
}

bool frame_host_allowed(const AppContext& context, std::string_view uri) {
    // Sub-frames may show the service's site and the captcha page; the
    // policy's frame-src says the same.
    for (const auto& origin : context.frame_origins) {
        if (uri.starts_with(origin + "/") || uri == origin) return true;
    }
    // A navigation to about:blank is refused in every frame: WebKit does not
    // tell the UI process which frame navigates, and in the main frame it
    // would replace the interface. A sub-frame keeps the empty document it
    // starts with, which is the only about:blank a frame of ours needs.
    // about:srcdoc exists only in sub-frames.
    return uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* state = static_cast<const WindowState*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        // This also sees sub-frame navigations, so the captcha hosts pass
        // here; a main-frame load of them is stopped at its response.
        if (is_app_uri(uri) || (uri && frame_host_allowed(*state->context, uri)))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
        if (webkit_response_policy_decision_is_main_frame_main_resource(rd) && !is_app_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// The main frame may show only our own page. A refused navigation ends as a
// failed provisional load; answering it here keeps WebKit from putting its
// error page (a document at the foreign URI) in place of ours.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
    return is_app_uri(uri) ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Last line: should a foreign document ever commit, put ours back.
    if (event == WEBKIT_LOAD_COMMITTED && !is_app_uri(webkit_web_view_get_uri(view)))
        webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<WindowState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(state->context->package.product_name).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), state);
}

void forbid_maximize(GtkWidget* window, gpointer) {
    // The window manager drops its maximise control when told so.
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk) gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
}

gboolean unmaximize(GtkWidget* window, GdkEventWindowState* event, gpointer) {
    if (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(window));
    return FALSE;
}

gboolean run_setup(gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (state->builder.setup) {
        auto r = state->builder.setup(state->app);
        if (!r) {
            state->setup_error = r.error();
            gtk_main_quit();
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

AppBuilder default_app_builder() { return AppBuilder{}; }

Result<bool> run_app(AppBuilder builder, const AppContext& context, const RunOptions& options) {
    if (!gtk_init_check(nullptr, nullptr)) return Result<bool>::fail("cannot open a display");
    auto* state = new WindowState{std::move(builder), &context, AppHandle{resource_dir_for(executable_dir())}, nullptr, nullptr, {}};
    const WindowConfig& wc = context.window;

    const std::string data_dir = private_dir(g_get_user_data_dir(), context.package.identifier);
    const std::string cache_dir = private_dir(g_get_user_cache_dir(), context.package.identifier);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_asset_scheme(web_context, context);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), state);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "is-controlled-by-automation",
                                               options.automation ? TRUE : FALSE, nullptr));
    install_bridge(content, state->view,
                   BridgeSetup{&context, &state->builder.plugins, state->builder.handler, state->app,
                               std::string(wc.label)});
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(state->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Test runs read the page's console from the client's output.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    g_signal_connect(state->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(state->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(state->view, "create", G_CALLBACK(refuse_new_view), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->window = window;
    gtk_window_set_title(GTK_WINDOW(window), std::string(wc.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    hints.max_width = wc.max_width;
    hints.max_height = SHRT_MAX;  // as high as the screen allows
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kWindowIconSize, kWindowIconSize, kWindowIconSize * 4, nullptr,
                                               nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    if (!wc.maximizable) {
        g_signal_connect(window, "realize", G_CALLBACK(forbid_maximize), nullptr);
        g_signal_connect(window, "window-state-event", G_CALLBACK(unmaximize), nullptr);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // A driver ends its session by closing the view; the page itself may not.
    if (options.automation)
        g_signal_connect_swapped(state->view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state->view));

    webkit_web_view_load_uri(state->view, (std::string(kAppOrigin) + "/").c_str());
    if (wc.visible) gtk_widget_show_all(window);
    if (wc.focus) gtk_window_present(GTK_WINDOW(window));

    // The hook runs once the window exists, from the loop.
    g_idle_add(run_setup, state);
    gtk_main();
    if (!state->setup_error.empty()) return Result<bool>::fail("set-up hook failed: " + state->setup_error);
    return true;
}
