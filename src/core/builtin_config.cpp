/*
 * Builds the one AppContext the program starts with, out of literals and the constants in
 * deployment.h. The policy, the HTTP scope, the API origin and the frame origins all form their
 * addresses through https(), so a change of host or port reaches them together. The permission
 * table and the icon are constants that live as long as the program, and the context only holds
 * spans onto them. page_policy later extends a finished policy by searching for the script-src
 * wording that content_security_policy writes, so those two must change together.
 */
#include "core/builtin_config.h"

#include "deployment.h"

#include <algorithm>

namespace {

std::string https(std::string_view host) {
    std::string s = "https://";
    s += host;
    if (deployment::kTestPort != 0) s += ":" + std::to_string(deployment::kTestPort);
    return s;
}

// An IP-echo URL reduced to its origin (scheme, host and port, no path).
std::string origin_of(std::string_view url) {
    const auto host_start = url.find("://");
    if (host_start == std::string_view::npos) return std::string(url);
    // Skipping the three characters of "://" keeps the search from stopping at the scheme's own
    // slashes. When no path follows, the result is npos and substr takes the whole text.
    const auto path_start = url.find('/', host_start + 3);
    return std::string(url.substr(0, path_start));
}

// Entries are matched exactly on both parts, with no wildcards, so a command that is not written
// out here is not listed. The grouping and order serve the reader only and do not change a lookup.
constexpr PermissionEntry kPermissions[] = {
    // application information
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "register_listener"},
    {"app", "remove_listener"}, {"app", "supports_multiple_windows"}, {"app", "framework_version"},
    {"app", "version"},
    // events
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    // images
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"}, {"image", "size"},
    // menus
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"}, {"menu", "is_checked"},
    {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"}, {"menu", "prepend"},
    {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"}, {"menu", "set_checked"}, {"menu", "set_enabled"},
    {"menu", "set_icon"}, {"menu", "set_text"}, {"menu", "text"},
    // paths
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"}, {"path", "join"},
    {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    // resources
    {"resources", "close"},
    // tray
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_icon_with_as_template"}, {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_temp_dir_path"}, {"tray", "set_title"},
    {"tray", "set_tooltip"}, {"tray", "set_visible"},
    // web view queries
    {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"}, {"webview", "webview_position"},
    {"webview", "webview_size"},
    // window queries
    {"window", "activity_name"}, {"window", "available_monitors"}, {"window", "current_monitor"},
    {"window", "cursor_position"}, {"window", "get_all_windows"}, {"window", "inner_position"},
    {"window", "inner_size"}, {"window", "internal_toggle_maximize"}, {"window", "is_always_on_top"},
    {"window", "is_closable"}, {"window", "is_decorated"}, {"window", "is_enabled"}, {"window", "is_focused"},
    {"window", "is_fullscreen"}, {"window", "is_maximizable"}, {"window", "is_maximized"},
    {"window", "is_minimizable"}, {"window", "is_minimized"}, {"window", "is_resizable"},
    {"window", "is_visible"}, {"window", "monitor_from_point"}, {"window", "outer_position"},
    {"window", "outer_size"}, {"window", "primary_monitor"}, {"window", "scale_factor"},
    {"window", "scene_identifier"}, {"window", "theme"}, {"window", "title"},
    // HTTP client
    {"http", "fetch"}, {"http", "fetch_send"}, {"http", "fetch_read_body"}, {"http", "fetch_cancel"},
    {"http", "fetch_cancel_body"},
    // notifications
    {"notification", "batch"}, {"notification", "cancel"}, {"notification", "check_permissions"},
    {"notification", "create_channel"}, {"notification", "delete_channel"}, {"notification", "get_active"},
    {"notification", "get_pending"}, {"notification", "is_permission_granted"},
    {"notification", "list_channels"}, {"notification", "notify"}, {"notification", "permission_state"},
    {"notification", "register_action_types"}, {"notification", "register_listener"},
    {"notification", "remove_active"}, {"notification", "remove_listener"},
    {"notification", "request_permission"}, {"notification", "show"},
    // opener
    {"opener", "open_url"}, {"opener", "reveal_item_in_dir"},
};

// A small shield in the product's teal, drawn at compile time so the
// picture needs no file at run time.
constexpr std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> make_icon() {
    // Starts as all zeros, so every pixel the loops skip stays fully transparent.
    std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
    for (int y = 0; y < kWindowIconSize; ++y) {
        // Full width for the top rows, then narrowing to a point.
        const int inset = y < 8 ? 1 : 1 + (y - 7);
        // The inset cuts the same number of columns from both sides. Rows 1 to 7 keep columns 1 to
        // 14, row 8 has inset 2 and keeps 2 to 13, and row 13 has inset 7, leaving only columns 7
        // and 8 as the point.
        for (int x = 0; x < kWindowIconSize; ++x) {
            const bool inside = y >= 1 && y <= 14 && x >= inset && x <= kWindowIconSize - 1 - inset;
            // The outline is the top row and the outermost pixel on each side. In row 10, with
            // inset 4, columns 4 and 11 are outline and 5 to 10 are filling.
            const bool edge = inside && (y == 1 || x == inset || x == kWindowIconSize - 1 - inset || y == 14);
            // Pixels lie row by row, four bytes each: x = 3, y = 2 starts at byte (2 * 16 + 3) * 4
            // = 140.
            uint8_t* p = &px[(y * kWindowIconSize + x) * 4];
            if (!inside) continue;
            // Red, green, blue, then alpha: a darker teal for the outline, a lighter one inside,
            // both opaque.
            p[0] = edge ? 0x0f : 0x14;
            p[1] = edge ? 0x76 : 0xb8;
            p[2] = edge ? 0x6e : 0xa6;
            p[3] = 0xff;
        }
    }
    return px;
}

// Must keep static storage, since the context's window_icon_rgba is a span onto this array and not
// a copy.
constexpr auto kIcon = make_icon();

}  // namespace

std::span<const PermissionEntry> permission_table() { return kPermissions; }

// A linear scan in which set and command must match in the same entry: "version" is listed under
// "app", which says nothing for "window".
bool permission_listed(std::string_view set, std::string_view command) {
    return std::any_of(std::begin(kPermissions), std::end(kPermissions),
                       [&](const PermissionEntry& e) { return e.set == set && e.command == command; });
}

std::string content_security_policy() {
    const std::string site = https(deployment::kSiteHost);
    const std::string api = https(deployment::kApiHost);
    const std::string captcha = https(deployment::kCaptchaHost);
    std::string connect = "'self' " + site + " " + api + " " + captcha;
    // Only the origin goes in, since a policy source that names a path such as /json would allow
    // just that path.
    for (auto url : deployment::kIpEchoUrls) connect += " " + origin_of(url);

    // Kinds of content without a directive of their own, such as media, fall back to default-src.
    // The script-src value has to begin with 'self', because page_policy inserts the hashes right
    // behind it.
    const std::pair<std::string_view, std::string> directives[] = {
        {"default-src", "'self'"},
        {"base-uri", "'self'"},
        {"object-src", "'none'"},
        {"form-action", "'self'"},
        {"img-src", "'self' asset: data: https:"},
        {"font-src", "'self' data:"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"script-src", "'self'"},
        {"frame-src", site + " " + captcha},
        {"connect-src", connect},
        {"worker-src", "'self' blob:"},
    };
    std::string out;
    for (const auto& [name, sources] : directives) {
        // The separator goes before every directive but the first, so the text neither starts nor
        // ends with "; ".
        if (!out.empty()) out += "; ";
        out += name;
        out += ' ';
        out += sources;
    }
    return out;
}

// Hashes "AA" and "BB" turn the directive into script-src 'self' 'sha256-AA' 'sha256-BB'. They are
// wrapped as given, so the caller passes them already in base64. With no hashes the base comes
// back unchanged.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes) {
    std::string extra;
    for (auto h : script_hashes) {
        extra += " 'sha256-";
        extra += h;
        extra += '\'';
    }
    std::string out(base);
    const std::string_view key = "script-src 'self'";
    const auto at = out.find(key);
    // Inserting directly after the key keeps the new sources inside script-src, ahead of the next
    // "; ". A base without that exact text is returned as it was.
    if (at != std::string::npos) out.insert(at + key.size(), extra);
    return out;
}

AppContext build_app_context() {
    // Designated initialisers must follow the order in which AppContext and WindowConfig declare
    // their fields. frame_origins repeats the two hosts of the policy's frame-src, so a change to
    // one list belongs in the other too.
    AppContext c{
        .package = {"TesmoraVPN", "0.2.99", deployment::kIdentifier, "tesmoravpn-desktop", "TesmoraVPN",
                    "TesmoraVPN Desktop App"},
        .window = {.label = "main",
                   .title = "TesmoraVPN",
                   .width = 420,
                   .height = 860,
                   .min_width = 380,
                   .min_height = 720,
                   .max_width = 520,
                   .maximizable = false,
                   .resizable = true,
                   .minimizable = true,
                   .closable = true,
                   .decorations = true,
                   .visible = true,
                   .focus = true,
                   .fullscreen = false,
                   .maximized = false,
                   .zoom_hotkeys = false},
        .csp = content_security_policy(),
        .permissions = kPermissions,
        .http_scope = {https(deployment::kSiteHost) + "/**", https(deployment::kApiHost) + "/**"},
        .api_origin = https(deployment::kApiHost),
        .opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"},
        .frame_origins = {https(deployment::kSiteHost), https(deployment::kCaptchaHost)},
        .window_icon_rgba = kIcon,
    };
    return c;
}
