// A GTK module for bench/startup (loaded through GTK_MODULES into the client
// and into the bare web view alike, so both are timed the same way). When a
// web view finishes loading a page of our scheme, it asks the page for the
// time of its first contentful paint (Paint Timing) and prints it as
//   paint-probe nav_ms=<navigation start> fcp_ms=<first contentful paint>
// (Unix times in milliseconds) on standard output. Nothing else in either program changes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

// Waits for the entry when it is not there yet; buffered, so an earlier
// paint is seen too. Runs in a world of its own, out of the page's reach
// and its content policy.
constexpr const char* kAskFirstPaint = R"JS(
return await new Promise((resolve) => {
  const entry = () => performance.getEntriesByName('first-contentful-paint')[0];
  const answer = (e) => resolve([performance.timeOrigin, performance.timeOrigin + e.startTime]);
  if (entry()) return answer(entry());
  new PerformanceObserver((list, observer) => {
    const e = entry();
    if (e) { observer.disconnect(); answer(e); }
  }).observe({ type: 'paint', buffered: true });
});
)JS";

bool asked = false;

void on_answer(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::printf("paint-probe error=%s\n", error ? error->message : "no answer");
        g_clear_error(&error);
    } else {
        JSCValue* nav = jsc_value_object_get_property_at_index(value, 0);
        JSCValue* fcp = jsc_value_object_get_property_at_index(value, 1);
        std::printf("paint-probe nav_ms=%.3f fcp_ms=%.3f\n", jsc_value_to_double(nav), jsc_value_to_double(fcp));
        g_object_unref(fcp);
        g_object_unref(nav);
        g_object_unref(value);
    }
    std::fflush(stdout);
}

gboolean on_load_changed(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    if (asked || n < 2) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    const char* uri = webkit_web_view_get_uri(view);
    if (g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED || !uri || std::strncmp(uri, "app://", 6) != 0)
        return TRUE;
    asked = true;
    webkit_web_view_call_async_javascript_function(view, kAskFirstPaint, -1, nullptr, "paint-probe", nullptr,
                                                   nullptr, on_answer, nullptr);
    return FALSE;  // once is enough
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed, nullptr,
                               nullptr);
}
