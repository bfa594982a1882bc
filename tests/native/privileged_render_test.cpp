// Filling the script templates and wrapping the bring-up.
#include "privileged/render.h"
#include "privileged/runner.h"
#include "privileged/scripts.h"

#include <gtest/gtest.h>

#include <map>

namespace {

const std::string kTerminator = "TESMORA_RECONNECT_BODY";

std::string wrapper_head() {
    return "#!/bin/bash\nset -euo pipefail\ncd /\ninstall -d -m 755 /var/lib/tesmoravpn\n"
           "# The sudo rule names whoever connected last; it must never let them replay\n"
           "# the next user's bring-up, so it goes before that bring-up is stored.\n"
           "rm -f /etc/sudoers.d/tesmoravpn-soft\n"
           "cat > /var/lib/tesmoravpn/reconnect.sh <<'TESMORA_RECONNECT_BODY'\n";
}
std::string wrapper_tail() {
    return "TESMORA_RECONNECT_BODY\nchmod 700 /var/lib/tesmoravpn/reconnect.sh\n"
           "chown root:root /var/lib/tesmoravpn/reconnect.sh\nbash /var/lib/tesmoravpn/reconnect.sh\n";
}

// Values in the function's argument order.
std::vector<std::string> sample_values() {
    return {"/usr/lib/tesmoravpn/wireguard-go", "/home/u/.local/share/tesmoravpn/uapi.txt",
            "/home/u/.local/share/tesmoravpn/wg.conf", "/var/lib/tesmoravpn/state/1000/iface",
            "/var/lib/tesmoravpn/state/1000/wireguard-go.pid", "10.0.0.2/32", "10.0.0.1",
            "vpn.example:51820", "", "", "", "/var/lib/tesmoravpn/state/1000/wstunnel.pid",
            "192.168.1.10:51820", "203.0.113.7:51820"};
}

std::string render(const std::vector<std::string>& v) {
    return build_bringup_script_linux(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                                      v[12], v[13], v.size() > 14 && v[14] == "1");
}

}  // namespace

TEST(ScriptTemplates, EachTakesItsNumberOfValues) {
    const std::map<std::string, int> expected = {
        {"bringup.sh", 15}, {"teardown-script.sh", 4}, {"refresh-route.sh", 5}, {"reconnect-wrapper.sh", 1},
        {"cleanup-killswitch.sh", 0}, {"killswitch-cleanup.sh", 0}, {"path-adapt.sh", 0},
        {"recover-swap.sh", 0}, {"teardown.sh", 0}};
    std::map<std::string, int> found;
    for (const auto& s : embedded_scripts()) found[s.name] = s.placeholders;
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(embedded_script("no-such.sh").empty());
}

TEST(FillPlaceholders, OnePassLeavesInsertedMarkersAndBracesAlone) {
    const std::string tmpl = std::string("a=") + '\0' + '\x01' + " b=" + '\0' + '\x00' + " re='{1,3}' {0}";
    const std::string marker_value = std::string("x") + '\0' + '\x00' + "y";
    EXPECT_EQ(fill_placeholders(tmpl, {marker_value, "ONE"}), "a=ONE b=" + marker_value + " re='{1,3}' {0}");
}

TEST(BringupScript, HeaderLinesInOrder) {
    const std::string script = render(sample_values());
    const std::string expected_head =
        "#!/bin/bash\nset -uo pipefail\n"
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nexport PATH\numask 022\n"
        "cd / || exit 1\n"
        "# The caller's directory and environment reach no tool run as root; only who they are stays.\n"
        "for _var in $(compgen -e); do [[ \"$_var\" =~ ^(PATH|SUDO_USER|SUDO_UID|SUDO_GID|PKEXEC_UID)$ ]] || "
        "unset \"$_var\" 2>/dev/null || :; done\n"
        "# The service's API host, from the deployment constants.\nAPI_HOST='api.tesmora.example'\n"
        "WG_GO='/usr/lib/tesmoravpn/wireguard-go'\n"
        "UAPI='/home/u/.local/share/tesmoravpn/uapi.txt'\n"
        "WG_CONF='/home/u/.local/share/tesmoravpn/wg.conf'\n"
        "IFACE_FILE='/var/lib/tesmoravpn/state/1000/iface'\n"
        "PID_FILE='/var/lib/tesmoravpn/state/1000/wireguard-go.pid'\n"
        "STEALTH_PID_FILE='/var/lib/tesmoravpn/state/1000/wstunnel.pid'\n"
        "WSTUNNEL=''\nSTEALTH_REMOTE=''\nSTEALTH_PREFIX=''\n"
        "META_FILE='/var/lib/tesmoravpn/state/1000/iface'.meta\n"
        "DNS_BACKUP=\"${META_FILE}.dns\"\n"
        "ADDR='10.0.0.2/32'\nDNS='10.0.0.1'\nENDPOINT='vpn.example:51820'\n"
        "ENDPOINT_LAN='192.168.1.10:51820'\nENDPOINT_WAN='203.0.113.7:51820'\n"
        "# \"1\" when the user allows local network access beside the tunnel.\nALLOW_LAN='0'\n"
        "IFACE_NAME=\"tesmora0\"\nKILLSWITCH_TABLE=\"tesmoravpn_killswitch\"\n"
        "KILLSWITCH_CHAIN=\"TESMORAVPN_KILLSWITCH\"\nIFACE=\"\"\nENGINE=\"\"\n"
        "RUNTIME_DIR=\"${IFACE_FILE%/*}\"\n"
        "HOST_ROUTES_FILE=\"$RUNTIME_DIR/host-routes\"\n"
        "# A prompt-less replay serves only the user it was rendered for: the sudo\n"
        "# rule names the last user who connected, never the owner of this file.\n"
        "if [[ -n \"${SUDO_USER:-}\" && \"$SUDO_USER\" != root &&\n"
        "  \"$RUNTIME_DIR\" != \"/var/lib/tesmoravpn/state/${SUDO_UID:-}\" ]]; then\n"
        "  printf '%s\\n' \"This reconnect helper belongs to another user; connect again.\" >&2\n"
        "  exit 1\n"
        "fi\n"
        "[[ -d \"$RUNTIME_DIR\" && ! -L \"$RUNTIME_DIR\" ]] || install -d -m 0755 \"$RUNTIME_DIR\"\n"
        "[[ -e \"$RUNTIME_DIR/fresh-read\" || -L \"$RUNTIME_DIR/fresh-read\" ]] && rm -f \"$RUNTIME_DIR/fresh-read\"\n";
    EXPECT_EQ(script.substr(0, expected_head.size()), expected_head);
    EXPECT_EQ(script.find('\0'), std::string::npos);
    std::vector<std::string> lan = sample_values();
    lan.push_back("1");
    EXPECT_NE(render(lan).find("\nALLOW_LAN='1'\n"), std::string::npos);
}

TEST(BringupScript, HostileValuesReachBashExactly) {
    std::vector<std::string> v = sample_values();
    v[5] = "10.0.0.2/32'; touch /tmp/tesmora-pwned; '";
    v[6] = "$(touch /tmp/tesmora-pwned)";
    v[7] = "`id`:51820";
    v[8] = "line one\nline two";
    v[10] = "pre\nTESMORA_RECONNECT_BODY\npost";
    v[12] = "";
    v[13] = "'\\''";
    v[0] = "/opt/it's here/wireguard-go";
    const std::string script = render(v);
    // Run the assignments only, then print every value NUL-separated.
    const std::string header = script.substr(0, script.find("\nIFACE_NAME=") + 1);
    auto out = command_with_script(
        {"bash", {"-s"}},
        header + "printf '%s\\0' \"$WG_GO\" \"$ADDR\" \"$DNS\" \"$ENDPOINT\" \"$STEALTH_REMOTE\" "
                 "\"$STEALTH_PREFIX\" \"$ENDPOINT_LAN\" \"$ENDPOINT_WAN\" \"$META_FILE\" \"$DNS_BACKUP\"\n"
                 "declare -p ADDR >&2\n");
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string nul(1, '\0');
    EXPECT_EQ(out->out, v[0] + nul + v[5] + nul + v[6] + nul + v[7] + nul + v[8] + nul + v[10] + nul + v[12] +
                            nul + v[13] + nul + v[3] + ".meta" + nul + v[3] + ".meta.dns" + nul);
    EXPECT_EQ(out->err, "declare -- ADDR=\"10.0.0.2/32'; touch /tmp/tesmora-pwned; '\"\n");

    // A value holding the wrapper's terminator as a line is refused there.
    auto wrapped = wrap_reconnect_helper(script);
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error(), "could not store the reconnect helper");
}

TEST(RefreshRouteScript, OneQuotingLayerHostileValuesReachBashExactly) {
    const std::vector<std::string> v = {"172.31.0.2'; touch /tmp/tesmora-pwned; '", "$(touch /tmp/tesmora-pwned)",
                                        "", "/var/lib/tesmoravpn/state/1000/it's here/iface.meta",
                                        "a b\n`id` ${IFS} '\\''"};
    const std::string script = build_refresh_route_script_linux(v[0], v[1], v[2], v[3], v[4]);
    EXPECT_EQ(script.find('\0'), std::string::npos);
    const std::string plain = build_refresh_route_script_linux("172.31.0.2", "192.168.100.1", "up1",
                                                               "/var/lib/tesmoravpn/state/1000/iface.meta",
                                                               "tesmora0");
    EXPECT_NE(plain.find("\nENDPOINT_IP='172.31.0.2'\nNEW_GW='192.168.100.1'\nNEW_GW_IF='up1'\n"
                         "META_FILE='/var/lib/tesmoravpn/state/1000/iface.meta'\nIFACE='tesmora0'\n"),
              std::string::npos);
    // Run the assignments only, then print every value NUL-separated.
    const size_t end = script.find("\n: ");
    ASSERT_NE(end, std::string::npos);
    auto out = command_with_script({"bash", {"-s"}},
                                   script.substr(0, end + 1) +
                                       "printf '%s\\0' \"$ENDPOINT_IP\" \"$NEW_GW\" \"$NEW_GW_IF\" \"$META_FILE\" "
                                       "\"$IFACE\"\n");
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string nul(1, '\0');
    EXPECT_EQ(out->out, v[0] + nul + v[1] + nul + v[2] + nul + v[3] + nul + v[4] + nul);
    EXPECT_EQ(out->err, "");
}

TEST(ReconnectWrapper, HeadScriptTail) {
    struct Case {
        std::string script, body;
    } cases[] = {
        {"echo hi\n", "echo hi\n"},
        {"echo hi", "echo hi\n"},
        {"", "\n"},
        {"a\n\n", "a\n\n"},
        {"TESMORA_RECONNECT_BODY \n", "TESMORA_RECONNECT_BODY \n"},
        {"xTESMORA_RECONNECT_BODY\n", "xTESMORA_RECONNECT_BODY\n"},
    };
    for (const auto& c : cases) {
        auto w = wrap_reconnect_helper(c.script);
        ASSERT_TRUE(w.ok()) << c.script;
        EXPECT_EQ(w.value(), wrapper_head() + c.body + wrapper_tail());
    }
}

TEST(ReconnectWrapper, RefusesATerminatorLine) {
    for (const std::string& script : {kTerminator, kTerminator + "\n", "a\n" + kTerminator + "\r\nb\n",
                                     "a\n" + kTerminator + "\nb"}) {
        auto w = wrap_reconnect_helper(script);
        ASSERT_FALSE(w.ok()) << script;
        EXPECT_EQ(w.error(), "could not store the reconnect helper");
    }
}

TEST(TeardownScript, PathsQuotedInTheirPlaces) {
    const std::string dir = "/var/lib/tesmoravpn/state/1000/";
    const std::string script =
        build_teardown_script_linux(dir + "iface", dir + "wireguard-go.pid", dir + "it's.pid", dir + "iface.meta");
    const std::string expected = "IFACE_FILE='" + dir + "iface'\nPID_FILE='" + dir + "wireguard-go.pid'\n" +
                                 "STEALTH_PID_FILE='" + dir + "it'\\''s.pid'\nMETA_FILE='" + dir + "iface.meta'\n";
    EXPECT_NE(script.find(expected), std::string::npos);
    EXPECT_EQ(script.find('\0'), std::string::npos);
}
