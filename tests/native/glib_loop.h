// Turning the GLib main loop in a test until something happened.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

// Iterates the default main context until done() or the limit; a short
// timer keeps each iteration from blocking for long.
inline void iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        GSource* wake = g_timeout_source_new(20);
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
}
