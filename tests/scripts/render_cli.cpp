// Renders the embedded root scripts for the script tests, through the same
// code the application uses.
//   script_render list
//   script_render bringup WG_GO UAPI WG_CONF IFACE_FILE PID_FILE ADDR DNS ENDPOINT STEALTH_REMOTE WSTUNNEL
//                         STEALTH_PREFIX STEALTH_PID_FILE ENDPOINT_LAN ENDPOINT_WAN [ALLOW_LAN]
//                         (the suites' long-standing order; ALLOW_LAN "1" allows the LAN)
//   script_render teardown IFACE PID STEALTH_PID META
//   script_render wrap                  (script on standard input)
//   script_render fill NAME quoted|raw V…  (the template's placeholders in order of first use)
//   script_render sample NAME           (rendered with harmless values)
#include "privileged/render.h"
#include "privileged/runner.h"
#include "privileged/scripts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Status 2 marks a wrong command line; a script that could not be rendered ends with status 1, so
// a caller can tell the two apart.
int usage() {
    std::fprintf(stderr, "usage: script_render list|bringup|teardown|wrap|fill|sample …\n");
    return 2;
}

// Writes by length and adds no newline, so the output is byte for byte the rendered text, and a
// '%' in a script is not taken as a format.
void emit(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The text, or the error on standard error and status 1.
std::string must(const Result<std::string>& r) {
    // On failure this ends the process instead of returning, so callers can use the result as
    // plain text. They call emit only afterwards, which keeps standard output empty when rendering
    // fails.
    if (r) return r.value();
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(1);
}

// Each argument to the value of its name.
std::string bringup(const std::vector<std::string>& v) {
    // V must hold at least 14 entries, as v[13] is read without a check; main and sample both see
    // to that. The indexes jump because the command line's order differs from the struct's: v[8]
    // is the stealth remote, v[9] the wstunnel program and v[11] the stealth PID file. Only an
    // exact "1" in a fifteenth entry sets allow_lan.
    return must(build_bringup_script_linux({.wg_go = v[0],
                                            .uapi = v[1],
                                            .wg_conf = v[2],
                                            .iface_file = v[3],
                                            .pid_file = v[4],
                                            .stealth_pid_file = v[11],
                                            .wstunnel = v[9],
                                            .stealth_remote = v[8],
                                            .stealth_prefix = v[10],
                                            .addr = v[5],
                                            .dns = v[6],
                                            .endpoint = v[7],
                                            .endpoint_lan = v[12],
                                            .endpoint_wan = v[13],
                                            .allow_lan = v.size() > 14 && v[14] == "1"}));
}

std::string teardown(const std::string& iface, const std::string& pid, const std::string& stealth_pid,
                     const std::string& meta) {
    return must(build_teardown_script_linux(
        {.iface_file = iface, .pid_file = pid, .stealth_pid_file = stealth_pid, .meta_file = meta}));
}

// Scripts that have a builder are rendered through it, so their samples pass through the builder's
// own handling of values. Any other name yields the embedded text as it stands.
std::string sample(const std::string& name) {
    // The order is that of the bringup command, since this list goes to the same function. It has
    // 14 entries, so allow_lan stays false; the other samples borrow single paths from it by
    // index.
    const std::vector<std::string> up = {
        "/usr/lib/tesmoravpn/wireguard-go", "/home/tesmoratest/.local/share/tesmoravpn/uapi.txt",
        "/home/tesmoratest/.local/share/tesmoravpn/wg.conf", "/var/lib/tesmoravpn/state/1000/iface",
        "/var/lib/tesmoravpn/state/1000/wireguard-go.pid", "10.0.0.2/32", "10.0.0.1", "172.31.0.2:51820", "",
        "", "", "/var/lib/tesmoravpn/state/1000/wstunnel.pid", "", ""};
    if (name == "bringup.sh") return bringup(up);
    // The wrapper takes a complete script as its input, so its sample contains the whole rendered
    // bringup sample.
    if (name == "reconnect-wrapper.sh") return must(wrap_reconnect_helper(bringup(up)));
    // The metadata path is the interface file's path with ".meta" added, so it ends in
    // "/1000/iface.meta"; the route sample below builds it the same way.
    if (name == "teardown-script.sh") return teardown(up[3], up[4], up[11], up[3] + ".meta");
    if (name == "refresh-route.sh")
        return must(build_refresh_route_script_linux({.endpoint_ip = "172.31.0.2",
                                                      .new_gw = "192.168.100.1",
                                                      .new_gw_if = "up1",
                                                      .meta_file = up[3] + ".meta",
                                                      .iface = "tesmora0"}));
    return std::string(embedded_script(name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    // Holds what follows the command word, so rest[0] is the first real argument. With the command
    // alone the range is empty, and the size checks below deal with that.
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (cmd == "list") {
        for (const auto& s : embedded_scripts()) std::printf("%s\n", s.name);
        return 0;
    }
    if (cmd == "bringup") {
        // This check is what allows bringup to index up to v[13]; the fifteenth argument is
        // optional.
        if (rest.size() != 14 && rest.size() != 15) return usage();
        emit(bringup(rest));
        return 0;
    }
    if (cmd == "teardown") {
        if (rest.size() != 4) return usage();
        emit(teardown(rest[0], rest[1], rest[2], rest[3]));
        return 0;
    }
    if (cmd == "wrap") {
        // Stream buffer iterators copy every byte, whitespace and newlines included, which a
        // script needs to keep its meaning.
        std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        auto w = wrap_reconnect_helper(in);
        if (!w) {
            std::fprintf(stderr, "%s\n", w.error().c_str());
            return 1;
        }
        emit(w.value());
        return 0;
    }
    // The two required arguments are the template's name and the mode. With fewer, control falls
    // through to the usage message at the end.
    if (cmd == "fill" && rest.size() >= 2) {
        const std::string_view tmpl = embedded_script(rest[0]);
        if (tmpl.empty()) return usage();
        const std::vector<std::string> names = placeholder_names(tmpl);
        // One value is needed for each name: a template with three placeholders needs five entries
        // in REST. The size check above keeps the subtraction from wrapping below zero.
        if (rest.size() - 2 != names.size()) return usage();
        std::vector<NamedValue> values;
        // Names and values are matched by position, with value i at rest[i + 2] behind the name
        // and the mode. Only the exact word "quoted" sends a value through shell_quote; otherwise
        // it goes in unchanged.
        for (size_t i = 0; i < names.size(); ++i)
            values.push_back({names[i], rest[1] == "quoted" ? shell_quote(rest[i + 2]) : rest[i + 2]});
        emit(must(fill_placeholders(tmpl, values)));
        return 0;
    }
    if (cmd == "sample" && rest.size() == 1) {
        // Unknown names stop here, because sample would otherwise return an empty text for them
        // and the command would report success.
        if (embedded_script(rest[0]).empty()) return usage();
        emit(sample(rest[0]));
        return 0;
    }
    return usage();
}
