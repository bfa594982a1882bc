/*
 * Renders shell scripts from embedded templates in which each placeholder is a name between two
 * NUL bytes. The builders fetch a template by name, quote their values and pass both to
 * fill_placeholders, which walks the marks with next_mark and fails on any mismatch between names
 * and values. wrap_reconnect_helper takes a finished script instead and puts it inside another
 * template, after checking that no line of it ends the here-document. No state is shared between
 * calls.
 */
#include "privileged/render.h"

#include "privileged/runner.h"
#include "privileged/scripts.h"

#include <algorithm>
#include <optional>

namespace {

// The check in wrap_reconnect_helper holds only while this equals the here-document delimiter in
// reconnect-wrapper.sh.
constexpr std::string_view kReconnectTerminator = "TESMORA_RECONNECT_BODY";

// Every name a template may hold. A name outside this list is a slip of the
// template (a typo, a renamed variable), told apart from a good name that
// this render has no value for.
constexpr std::string_view kPlaceholderNames[] = {
    // bring-up
    "WG_GO", "UAPI", "WG_CONF", "IFACE_FILE", "PID_FILE", "STEALTH_PID_FILE", "WSTUNNEL", "STEALTH_REMOTE",
    "STEALTH_PREFIX", "ADDR", "DNS", "ENDPOINT", "ENDPOINT_LAN", "ENDPOINT_WAN", "ALLOW_LAN",
    // teardown and route refresh
    "META_FILE", "ENDPOINT_IP", "NEW_GW", "NEW_GW_IF", "IFACE",
    // reconnect wrapper
    "BRINGUP_SCRIPT"};

bool known_name(std::string_view name) {
    for (const auto known : kPlaceholderNames)
        if (name == known) return true;
    return false;
}

// A placeholder in the embedded text: its name between two NUL bytes.
struct Mark {
    size_t start = 0;
    size_t end = 0;  // one past the closing NUL
    // A view into the template, valid only as long as the template's text.
    std::string_view name;
};

// The mark at or after `from`; nothing when there is none, a mark without a
// name when the text ends inside one.
std::optional<Mark> next_mark(std::string_view tmpl, size_t from) {
    const size_t open = tmpl.find('\0', from);
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = tmpl.find('\0', open + 1);
    // Ending at the text's size makes the next search find nothing, so a caller's loop stops after
    // this mark. Two adjacent NULs also give an empty name.
    if (close == std::string_view::npos) return Mark{open, tmpl.size(), {}};
    // In "a", NUL, "IP", NUL, "b" the NULs stand at 1 and 4: start is 1, end is 5 and the name is
    // the two characters from 2.
    return Mark{open, close + 1, tmpl.substr(open + 1, close - open - 1)};
}

std::string quote(const std::filesystem::path& path) { return shell_quote(path.string()); }

}  // namespace

// The stored size sets the length, since a C string would stop at the first mark's NUL. An unknown
// name gives an empty text, which fill_placeholders then refuses as soon as it is handed a value.
std::string_view embedded_script(std::string_view name) {
    for (const auto& s : embedded_scripts())
        if (name == s.name) return {reinterpret_cast<const char*>(s.bytes), s.size};
    return {};
}

std::vector<std::string> placeholder_names(std::string_view tmpl) {
    std::vector<std::string> names;
    for (auto m = next_mark(tmpl, 0); m; m = next_mark(tmpl, m->end))
        if (std::find(names.begin(), names.end(), m->name) == names.end()) names.emplace_back(m->name);
    return names;
}

Result<std::string> fill_placeholders(std::string_view tmpl, const std::vector<NamedValue>& values) {
    using R = Result<std::string>;
    // Runs parallel to `values`, so that values no mark asked for can be found after the pass.
    std::vector<bool> used(values.size(), false);
    std::string text;
    text.reserve(tmpl.size() + 256);
    size_t i = 0;
    for (auto m = next_mark(tmpl, 0); m; m = next_mark(tmpl, m->end)) {
        if (m->name.empty()) return R::fail("script template: a placeholder without a name");
        if (!known_name(m->name)) return R::fail("script template: unknown placeholder " + std::string(m->name));
        // The first value of a name wins; a second one with the same name stays unused and fails
        // the check at the end.
        const auto v =
            std::find_if(values.begin(), values.end(), [&](const NamedValue& nv) { return nv.name == m->name; });
        if (v == values.end())
            return R::fail("script template: placeholder " + std::string(m->name) + " left unfilled");
        used[static_cast<size_t>(v - values.begin())] = true;
        // `i` is where the previous mark ended, so this copies the plain text between the two
        // marks. With "a", a mark for IP, "b" and the value x, the text grows to "a", then "ax",
        // and the tail after the loop makes it "axb".
        text.append(tmpl.substr(i, m->start - i));
        text += v->text;
        i = m->end;
    }
    text.append(tmpl.substr(i));
    for (size_t k = 0; k < values.size(); ++k)
        if (!used[k]) return R::fail("script template: no placeholder for " + std::string(values[k].name));
    return text;
}

// Each value becomes one single-quoted shell word, and an empty string still becomes '' rather
// than vanishing. The template must hold its marks bare, because the quotes come with the value.
Result<std::string> build_bringup_script_linux(const BringupValues& v) {
    return fill_placeholders(embedded_script("bringup.sh"),
                             {{"WG_GO", quote(v.wg_go)},
                              {"UAPI", quote(v.uapi)},
                              {"WG_CONF", quote(v.wg_conf)},
                              {"IFACE_FILE", quote(v.iface_file)},
                              {"PID_FILE", quote(v.pid_file)},
                              {"STEALTH_PID_FILE", quote(v.stealth_pid_file)},
                              {"WSTUNNEL", quote(v.wstunnel)},
                              {"STEALTH_REMOTE", shell_quote(v.stealth_remote)},
                              {"STEALTH_PREFIX", shell_quote(v.stealth_prefix)},
                              {"ADDR", shell_quote(v.addr)},
                              {"DNS", shell_quote(v.dns)},
                              {"ENDPOINT", shell_quote(v.endpoint)},
                              {"ENDPOINT_LAN", shell_quote(v.endpoint_lan)},
                              {"ENDPOINT_WAN", shell_quote(v.endpoint_wan)},
                              {"ALLOW_LAN", shell_quote(v.allow_lan ? "1" : "0")}});
}

Result<std::string> build_teardown_script_linux(const TeardownValues& v) {
    return fill_placeholders(embedded_script("teardown-script.sh"), {{"IFACE_FILE", quote(v.iface_file)},
                                                                     {"PID_FILE", quote(v.pid_file)},
                                                                     {"STEALTH_PID_FILE", quote(v.stealth_pid_file)},
                                                                     {"META_FILE", quote(v.meta_file)}});
}

Result<std::string> build_refresh_route_script_linux(const RefreshRouteValues& v) {
    return fill_placeholders(embedded_script("refresh-route.sh"), {{"ENDPOINT_IP", shell_quote(v.endpoint_ip)},
                                                                   {"NEW_GW", shell_quote(v.new_gw)},
                                                                   {"NEW_GW_IF", shell_quote(v.new_gw_if)},
                                                                   {"META_FILE", quote(v.meta_file)},
                                                                   {"IFACE", shell_quote(v.iface)}});
}

Result<std::string> wrap_reconnect_helper(std::string_view script) {
    size_t start = 0;
    // The bound includes size() so that an empty script, or the empty piece after a final newline,
    // gets one last pass and leaves through `last`.
    while (start <= script.size()) {
        size_t end = script.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = script.substr(start, last ? std::string_view::npos : end - start);
        // A terminator line ending in CR LF is refused too; a last line without a newline keeps
        // its CR.
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only a whole line counts: the word inside a longer line, or with spaces around it,
        // passes.
        if (line == kReconnectTerminator) return Result<std::string>::fail("could not store the reconnect helper");
        if (last) break;
        start = end + 1;
    }
    // The template's own newline follows the body, so one trailing newline
    // of the script is dropped and a missing one is thereby supplied.
    std::string_view body = script;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    // Unlike the builders' values the body goes in unquoted: it is the here-document's content,
    // and added quotes would become part of the stored script.
    return fill_placeholders(embedded_script("reconnect-wrapper.sh"), {{"BRINGUP_SCRIPT", std::string(body)}});
}
