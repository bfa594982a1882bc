// Renders the embedded root scripts for the script tests, through the same
// code the application uses.
//   script_render list
//   script_render bringup V0 … V13 [V14]  (the function's argument order; V14 "1" allows the LAN)
//   script_render teardown IFACE PID STEALTH_PID META
//   script_render wrap                  (script on standard input)
//   script_render fill NAME quoted|raw V…
//   script_render sample NAME           (rendered with harmless values)
#include "privileged/render.h"
#include "privileged/runner.h"
#include "privileged/scripts.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: script_render list|bringup|teardown|wrap|fill|sample …\n");
    return 2;
}

void emit(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string bringup(const std::vector<std::string>& v) {
    return build_bringup_script_linux(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                                      v[12], v[13], v.size() > 14 && v[14] == "1");
}

std::string sample(const std::string& name) {
    const std::vector<std::string> up = {
        "/usr/lib/tesmoravpn/wireguard-go", "/home/tesmoratest/.local/share/tesmoravpn/uapi.txt",
        "/home/tesmoratest/.local/share/tesmoravpn/wg.conf", "/var/lib/tesmoravpn/state/1000/iface",
        "/var/lib/tesmoravpn/state/1000/wireguard-go.pid", "10.0.0.2/32", "10.0.0.1", "172.31.0.2:51820", "",
        "", "", "/var/lib/tesmoravpn/state/1000/wstunnel.pid", "", ""};
    if (name == "bringup.sh") return bringup(up);
    if (name == "reconnect-wrapper.sh") return wrap_reconnect_helper(bringup(up)).value();
    if (name == "teardown-script.sh") return build_teardown_script_linux(up[3], up[4], up[11], up[3] + ".meta");
    if (name == "refresh-route.sh")
        return build_refresh_route_script_linux("172.31.0.2", "192.168.100.1", "up1", up[3] + ".meta", "tesmora0");
    return std::string(embedded_script(name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (cmd == "list") {
        for (const auto& s : embedded_scripts()) std::printf("%s\n", s.name);
        return 0;
    }
    if (cmd == "bringup") {
        if (rest.size() != 14 && rest.size() != 15) return usage();
        emit(bringup(rest));
        return 0;
    }
    if (cmd == "teardown") {
        if (rest.size() != 4) return usage();
        emit(build_teardown_script_linux(rest[0], rest[1], rest[2], rest[3]));
        return 0;
    }
    if (cmd == "wrap") {
        std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        auto w = wrap_reconnect_helper(in);
        if (!w) {
            std::fprintf(stderr, "%s\n", w.error().c_str());
            return 1;
        }
        emit(w.value());
        return 0;
    }
    if (cmd == "fill" && rest.size() >= 2) {
        const std::string_view tmpl = embedded_script(rest[0]);
        if (tmpl.empty()) return usage();
        std::vector<std::string> values(rest.begin() + 2, rest.end());
        if (rest[1] == "quoted")
            for (auto& v : values) v = shell_quote(v);
        emit(fill_placeholders(tmpl, values));
        return 0;
    }
    if (cmd == "sample" && rest.size() == 1) {
        if (embedded_script(rest[0]).empty()) return usage();
        emit(sample(rest[0]));
        return 0;
    }
    return usage();
}
