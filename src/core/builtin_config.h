// The built-in application configuration: package information, the one
// window, the page's content-security policy, the permission set for the
// framework's and plugins' commands, the window icon and the embedded
// assets. Built once at start-up and never changed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct PackageInfo {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view authors;
    std::string_view description;
};

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int width, height;
    int min_width, min_height;
    int max_width;  // no maximum height
    bool maximizable, resizable, minimizable, closable, decorations;
    bool visible, focus, fullscreen, maximized;
    bool zoom_hotkeys;
};

struct PermissionEntry {
    std::string_view set;      // "app", "http", "opener", ...
    std::string_view command;  // "version", "fetch", "open_url", ...
};

struct AppContext {
    PackageInfo package;
    WindowConfig window;
    std::string csp;  // base policy; pages get it with the script hashes
    std::span<const PermissionEntry> permissions;
    std::vector<std::string> http_scope;    // URL patterns, "**" = any path
    std::string api_origin;                 // the one origin that is sent credentials
    std::vector<std::string> opener_scope;  // URL patterns, "*" = anything
    std::vector<std::string> frame_origins; // what sub-frames may show (the policy's frame-src)
    std::span<const uint8_t> window_icon_rgba;  // 16 x 16, 4 bytes a pixel
};

inline constexpr int kWindowIconSize = 16;

AppContext build_app_context();

// The policy text: directives in their fixed order, joined by "; ".
std::string content_security_policy();
// The policy served with an HTML page: script-src extended by one
// 'sha256-...' source for each given script hash.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes);

std::span<const PermissionEntry> permission_table();
bool permission_listed(std::string_view set, std::string_view command);
