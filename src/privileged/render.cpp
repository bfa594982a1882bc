#include "privileged/render.h"

#include "privileged/runner.h"
#include "privileged/scripts.h"

namespace {

constexpr std::string_view kReconnectTerminator = "TESMORA_RECONNECT_BODY";

}  // namespace

std::string_view embedded_script(std::string_view name) {
    for (const auto& s : embedded_scripts())
        if (name == s.name) return {reinterpret_cast<const char*>(s.bytes), s.size};
    return {};
}

std::string fill_placeholders(std::string_view tmpl, const std::vector<std::string>& values) {
    std::string text;
    text.reserve(tmpl.size() + 256);
    size_t i = 0;
    while (i < tmpl.size()) {
        const size_t mark = tmpl.find('\0', i);
        if (mark == std::string_view::npos || mark + 1 >= tmpl.size()) {
            text.append(tmpl.substr(i));
            break;
        }
        text.append(tmpl.substr(i, mark - i));
        const auto index = static_cast<unsigned char>(tmpl[mark + 1]);
        if (index < values.size()) text += values[index];
        i = mark + 2;
    }
    return text;
}

std::string build_bringup_script_linux(const std::filesystem::path& wg_go, const std::filesystem::path& uapi,
                                       const std::filesystem::path& wg_conf,
                                       const std::filesystem::path& iface_file,
                                       const std::filesystem::path& pid_file, std::string_view addr,
                                       std::string_view dns, std::string_view endpoint,
                                       std::string_view stealth_remote, const std::filesystem::path& wstunnel,
                                       std::string_view stealth_prefix,
                                       const std::filesystem::path& stealth_pid_file,
                                       std::string_view endpoint_lan, std::string_view endpoint_wan,
                                       bool allow_lan) {
    // Template order: WG_GO UAPI WG_CONF IFACE_FILE PID_FILE STEALTH_PID_FILE
    // WSTUNNEL STEALTH_REMOTE STEALTH_PREFIX ADDR DNS ENDPOINT ENDPOINT_LAN
    // ENDPOINT_WAN ALLOW_LAN.
    const std::vector<std::string> values = {
        shell_quote(wg_go.string()),          shell_quote(uapi.string()),
        shell_quote(wg_conf.string()),        shell_quote(iface_file.string()),
        shell_quote(pid_file.string()),       shell_quote(stealth_pid_file.string()),
        shell_quote(wstunnel.string()),       shell_quote(stealth_remote),
        shell_quote(stealth_prefix),          shell_quote(addr),
        shell_quote(dns),                     shell_quote(endpoint),
        shell_quote(endpoint_lan),            shell_quote(endpoint_wan),
        shell_quote(allow_lan ? "1" : "0"),
    };
    return fill_placeholders(embedded_script("bringup.sh"), values);
}

std::string build_teardown_script_linux(const std::filesystem::path& iface_file,
                                        const std::filesystem::path& pid_file,
                                        const std::filesystem::path& stealth_pid_file,
                                        const std::filesystem::path& meta_file) {
    const std::vector<std::string> values = {shell_quote(iface_file.string()), shell_quote(pid_file.string()),
                                             shell_quote(stealth_pid_file.string()),
                                             shell_quote(meta_file.string())};
    return fill_placeholders(embedded_script("teardown-script.sh"), values);
}

std::string build_refresh_route_script_linux(std::string_view endpoint_ip, std::string_view new_gw,
                                             std::string_view new_gw_if, const std::filesystem::path& meta_file,
                                             std::string_view iface) {
    return fill_placeholders(embedded_script("refresh-route.sh"),
                             {shell_quote(endpoint_ip), shell_quote(new_gw), shell_quote(new_gw_if),
                              shell_quote(meta_file.string()), shell_quote(iface)});
}

Result<std::string> wrap_reconnect_helper(std::string_view script) {
    size_t start = 0;
    while (start <= script.size()) {
        size_t end = script.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = script.substr(start, last ? std::string_view::npos : end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == kReconnectTerminator) return Result<std::string>::fail("could not store the reconnect helper");
        if (last) break;
        start = end + 1;
    }
    // The template's own newline follows the body, so one trailing newline
    // of the script is dropped and a missing one is thereby supplied.
    std::string_view body = script;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    return fill_placeholders(embedded_script("reconnect-wrapper.sh"), {std::string(body)});
}
