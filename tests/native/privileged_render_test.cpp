// Filling the script templates and wrapping the bring-up.
#include "privileged/render.h"
#include "privileged/runner.h"
#include "privileged/scripts.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Has to equal the here-document delimiter spelled out in wrapper_head and wrapper_tail.
const std::string kTerminator = "TESMORA_RECONNECT_BODY";

// Expected text up to the start of the stored body. The delimiter is quoted, which keeps bash from
// expanding variables or backticks in the body, so the script is stored byte for byte.
std::string wrapper_head() {
    return "#!/bin/bash\nset -euo pipefail\ncd /\ninstall -d -m 755 /var/lib/tesmoravpn\n"
           "# The sudo rule names whoever connected last; it must never let them replay\n"
           "# the next user's bring-up, so it goes before that bring-up is stored.\n"
           "rm -f /etc/sudoers.d/tesmoravpn-soft\n"
           "cat > /var/lib/tesmoravpn/reconnect.sh <<'TESMORA_RECONNECT_BODY'\n";
}
// Starts with the delimiter, which ends the here-document only at the beginning of a line. The
// body before it must therefore end in a newline.
std::string wrapper_tail() {
    return "TESMORA_RECONNECT_BODY\nchmod 700 /var/lib/tesmoravpn/reconnect.sh\n"
           "chown root:root /var/lib/tesmoravpn/reconnect.sh\nbash /var/lib/tesmoravpn/reconnect.sh\n";
}

// Plain values with stealth off: its three settings are empty strings but still get rendered. The
// tests copy this and change the fields they care about.
BringupValues sample_values() {
    return {.wg_go = "/usr/lib/tesmoravpn/wireguard-go",
            .uapi = "/home/u/.local/share/tesmoravpn/uapi.txt",
            .wg_conf = "/home/u/.local/share/tesmoravpn/wg.conf",
            .iface_file = "/var/lib/tesmoravpn/state/1000/iface",
            .pid_file = "/var/lib/tesmoravpn/state/1000/wireguard-go.pid",
            .stealth_pid_file = "/var/lib/tesmoravpn/state/1000/wstunnel.pid",
            .wstunnel = "",
            .stealth_remote = "",
            .stealth_prefix = "",
            .addr = "10.0.0.2/32",
            .dns = "10.0.0.1",
            .endpoint = "vpn.example:51820",
            .endpoint_lan = "192.168.1.10:51820",
            .endpoint_wan = "203.0.113.7:51820",
            .allow_lan = false};
}

// A gtest ASSERT cannot be used in a function that returns a value, so a failed build is recorded
// with EXPECT and yields an empty script, on which the caller's own checks then fail.
std::string render(const BringupValues& v) {
    auto script = build_bringup_script_linux(v);
    EXPECT_TRUE(script.ok()) << script.error();
    return script.ok() ? script.value() : std::string();
}

// Builds a placeholder as the templates hold it, the name between two NUL bytes: "DNS" becomes
// five bytes. Bash text cannot carry a NUL, so a marker does not collide with script code.
std::string nul_marked(std::string_view name) { return std::string(1, '\0') + std::string(name) + '\0'; }

// Counts matches that do not overlap, resuming after the end of the last one. The searched text
// must not be empty, or the position would never advance.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

TEST(ScriptTemplates, EachTakesItsNamedValues) {
    // The whole map is compared, so adding, removing or renaming an embedded script means editing
    // this table, as does changing how many placeholders one takes.
    const std::map<std::string, int> expected = {
        {"bringup.sh", 15}, {"teardown-script.sh", 4}, {"refresh-route.sh", 5}, {"reconnect-wrapper.sh", 1},
        {"cleanup-killswitch.sh", 0}, {"killswitch-cleanup.sh", 0}, {"path-adapt.sh", 0},
        {"recover-swap.sh", 0}, {"teardown.sh", 0}};
    std::map<std::string, int> found;
    for (const auto& s : embedded_scripts()) found[s.name] = s.placeholders;
    EXPECT_EQ(found, expected);
    // An unknown name gives empty text rather than an error, so a caller has to check for it.
    EXPECT_TRUE(embedded_script("no-such.sh").empty());

    using Names = std::vector<std::string>;
    // The comparison includes order. These names come in the same sequence as the assignments
    // expected by HeaderLinesInOrder below.
    EXPECT_EQ(placeholder_names(embedded_script("bringup.sh")),
              (Names{"WG_GO", "UAPI", "WG_CONF", "IFACE_FILE", "PID_FILE", "STEALTH_PID_FILE", "WSTUNNEL",
                     "STEALTH_REMOTE", "STEALTH_PREFIX", "ADDR", "DNS", "ENDPOINT", "ENDPOINT_LAN", "ENDPOINT_WAN",
                     "ALLOW_LAN"}));
    EXPECT_EQ(placeholder_names(embedded_script("teardown-script.sh")),
              (Names{"IFACE_FILE", "PID_FILE", "STEALTH_PID_FILE", "META_FILE"}));
    EXPECT_EQ(placeholder_names(embedded_script("refresh-route.sh")),
              (Names{"ENDPOINT_IP", "NEW_GW", "NEW_GW_IF", "META_FILE", "IFACE"}));
    EXPECT_EQ(placeholder_names(embedded_script("reconnect-wrapper.sh")), (Names{"BRINGUP_SCRIPT"}));
}

TEST(FillPlaceholders, OnePassLeavesInsertedMarkersAndBracesAlone) {
    // DNS becomes "ONE", then ADDR brings in a value that itself holds a DNS marker. That marker
    // must survive; a second pass would turn it into "xONEy". The braces and @ADDR@ show that
    // other common placeholder styles are ordinary text here. The values are also given in the
    // opposite order to the template, so they are matched by name.
    const std::string tmpl = "a=" + nul_marked("DNS") + " b=" + nul_marked("ADDR") + " re='{1,3}' {0} @ADDR@";
    const std::string marker_value = "x" + nul_marked("DNS") + "y";
    auto filled = fill_placeholders(tmpl, {{"ADDR", marker_value}, {"DNS", "ONE"}});
    ASSERT_TRUE(filled.ok()) << filled.error();
    EXPECT_EQ(filled.value(), "a=ONE b=" + marker_value + " re='{1,3}' {0} @ADDR@");
}

// The template and the values must agree name for name; anything else
// renders nothing at all.
TEST(FillPlaceholders, RefusesNamesTheyDoNotShare) {
    // The first name ends in a digit zero, not the letter O. The lower-case one is refused as
    // unknown even though a value of that very name is supplied, so agreement between template and
    // values is not enough. The last two are malformed markers: one has no closing NUL, the other
    // has nothing between its NULs.
    struct Case {
        std::string tmpl;
        std::vector<NamedValue> values;
        std::string error;
    } cases[] = {
        {"A=" + nul_marked("WG_G0"), {{"WG_GO", "x"}}, "script template: unknown placeholder WG_G0"},
        {"A=" + nul_marked("wg_go"), {{"wg_go", "x"}}, "script template: unknown placeholder wg_go"},
        {"A=" + nul_marked("ADDR") + " D=" + nul_marked("DNS"), {{"ADDR", "x"}},
         "script template: placeholder DNS left unfilled"},
        {"A=" + nul_marked("ENDPOINT_IP"), {}, "script template: placeholder ENDPOINT_IP left unfilled"},
        {"A=" + nul_marked("ADDR"), {{"ADDR", "x"}, {"DNS", "y"}}, "script template: no placeholder for DNS"},
        {"A=" + std::string(1, '\0') + "ADDR", {{"ADDR", "x"}}, "script template: a placeholder without a name"},
        {"A=" + nul_marked(""), {}, "script template: a placeholder without a name"},
    };
    for (const auto& c : cases) {
        auto filled = fill_placeholders(c.tmpl, c.values);
        ASSERT_FALSE(filled.ok()) << c.error;
        EXPECT_EQ(filled.error(), c.error);
    }
}

// Every field a value of its own: each lands on its own variable's line and
// nowhere else.
TEST(ScriptTemplates, EachValueReachesOnlyItsOwnName) {
    // The values differ from each other, so two swapped fields cannot cancel out. Some are
    // prefixes of others, such as v-endpoint and v-endpoint-lan, which is why the searches below
    // include the closing quote.
    const BringupValues up = {.wg_go = "v-wg-go", .uapi = "v-uapi", .wg_conf = "v-wg-conf",
                              .iface_file = "v-iface-file", .pid_file = "v-pid-file",
                              .stealth_pid_file = "v-stealth-pid-file", .wstunnel = "v-wstunnel",
                              .stealth_remote = "v-stealth-remote", .stealth_prefix = "v-stealth-prefix",
                              .addr = "v-addr", .dns = "v-dns", .endpoint = "v-endpoint",
                              .endpoint_lan = "v-endpoint-lan", .endpoint_wan = "v-endpoint-wan", .allow_lan = true};
    const std::string bringup = render(up);
    const std::vector<std::pair<std::string, std::string>> up_lines = {
        {"WG_GO", "v-wg-go"}, {"UAPI", "v-uapi"}, {"WG_CONF", "v-wg-conf"}, {"IFACE_FILE", "v-iface-file"},
        {"PID_FILE", "v-pid-file"}, {"STEALTH_PID_FILE", "v-stealth-pid-file"}, {"WSTUNNEL", "v-wstunnel"},
        {"STEALTH_REMOTE", "v-stealth-remote"}, {"STEALTH_PREFIX", "v-stealth-prefix"}, {"ADDR", "v-addr"},
        {"DNS", "v-dns"}, {"ENDPOINT", "v-endpoint"}, {"ENDPOINT_LAN", "v-endpoint-lan"},
        {"ENDPOINT_WAN", "v-endpoint-wan"}, {"ALLOW_LAN", "1"}};
    for (const auto& [name, value] : up_lines) {
        // The leading newline pins the start of the name. Without it, PID_FILE='v-pid-file' would
        // also be found inside STEALTH_PID_FILE='v-pid-file', and a swap of those two values would
        // pass.
        EXPECT_EQ(count(bringup, "\n" + name + "='" + value + "'\n"), 1u) << name;
        // The interface file also names the meta file beside it.
        if (value != "1") {
            // ALLOW_LAN is left out because a quoted 1 is too common a text to tie to one
            // variable.
            EXPECT_EQ(count(bringup, "'" + value + "'"), name == "IFACE_FILE" ? 2u : 1u) << name;
        }
    }
    // The suffix stands outside the quotes; bash joins the two pieces into one word,
    // v-iface-file.meta.
    EXPECT_EQ(count(bringup, "\nMETA_FILE='v-iface-file'.meta\n"), 1u);

    // Here the meta file is a value of its own instead of being derived from the interface file,
    // so each quoted value is expected exactly once.
    auto down = build_teardown_script_linux(
        {.iface_file = "v-iface", .pid_file = "v-pid", .stealth_pid_file = "v-stealth-pid", .meta_file = "v-meta"});
    ASSERT_TRUE(down.ok()) << down.error();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"IFACE_FILE", "v-iface"}, {"PID_FILE", "v-pid"}, {"STEALTH_PID_FILE", "v-stealth-pid"},
             {"META_FILE", "v-meta"}}) {
        EXPECT_EQ(count(*down, "\n" + name + "='" + value + "'\n"), 1u) << name;
        EXPECT_EQ(count(*down, "'" + value + "'"), 1u) << name;
    }

    auto refresh = build_refresh_route_script_linux(
        {.endpoint_ip = "v-ip", .new_gw = "v-gw", .new_gw_if = "v-gw-if", .meta_file = "v-meta", .iface = "v-if"});
    ASSERT_TRUE(refresh.ok()) << refresh.error();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"ENDPOINT_IP", "v-ip"}, {"NEW_GW", "v-gw"}, {"NEW_GW_IF", "v-gw-if"}, {"META_FILE", "v-meta"},
             {"IFACE", "v-if"}}) {
        EXPECT_EQ(count(*refresh, "\n" + name + "='" + value + "'\n"), 1u) << name;
        // With the quotes included, 'v-gw' does not match inside 'v-gw-if', nor 'v-if' inside any
        // other value.
        EXPECT_EQ(count(*refresh, "'" + value + "'"), 1u) << name;
    }
}

TEST(BringupScript, HeaderLinesInOrder) {
    const std::string script = render(sample_values());
    // The root prologue first, before any value of the script's own.
    const std::string prologue = "#!/bin/bash\nset -uo pipefail\n# BEGIN root_env.sh\n";
    ASSERT_EQ(script.substr(0, prologue.size()), prologue);
    // Marks where the prologue stops. If enter_root_env fails the script exits here, before any of
    // its own values are assigned.
    const std::string entered = "# END root_env.sh\nenter_root_env || exit 1\n";
    const auto after = script.find(entered);
    ASSERT_NE(after, std::string::npos);
    // Bash reads from top to bottom, so the function has to be defined ahead of the line that
    // calls it.
    EXPECT_NE(script.substr(0, after).find("\nenter_root_env() {\n"), std::string::npos);
    // Unused stealth settings are still assigned as '', since the script runs under set -u and
    // reading an unset variable would abort it. RUNTIME_DIR drops the last path part, so
    // .../state/1000/iface gives .../state/1000. A replay through sudo with SUDO_UID 1000 matches
    // that and goes on, while 1001 exits with 1. That check stands before the lines that create
    // the directory or delete fresh-read, so a refused user changes nothing there.
    const std::string expected_head =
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
        "KILLSWITCH_TABLE=\"tesmoravpn_killswitch\"\n"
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
    // Compares from the byte right after the prologue, so a line inserted or moved anywhere in
    // this stretch fails the test.
    EXPECT_EQ(script.substr(after + entered.size(), expected_head.size()), expected_head);
    // A NUL left over would mean a marker was not replaced.
    EXPECT_EQ(script.find('\0'), std::string::npos);
    BringupValues lan = sample_values();
    lan.allow_lan = true;
    EXPECT_NE(render(lan).find("\nALLOW_LAN='1'\n"), std::string::npos);
}

TEST(BringupScript, HostileValuesReachBashExactly) {
    // The values below try a closing quote followed by a command, both forms of command
    // substitution, line breaks, an empty string and a quote inside a path. The one for
    // endpoint_wan is the four characters '\'', the very sequence used to escape a single quote.
    BringupValues v = sample_values();
    v.addr = "10.0.0.2/32'; touch /tmp/tesmora-pwned; '";
    v.dns = "$(touch /tmp/tesmora-pwned)";
    v.endpoint = "`id`:51820";
    v.stealth_remote = "line one\nline two";
    // Harmless to bash inside single quotes, but its middle line equals the wrapper's delimiter,
    // which the check at the end of this test needs.
    v.stealth_prefix = "pre\nTESMORA_RECONNECT_BODY\npost";
    v.endpoint_lan = "";
    v.endpoint_wan = "'\\''";
    v.wg_go = "/opt/it's here/wireguard-go";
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
    const std::string iface_file = v.iface_file.string();
    // printf repeats its format for each argument, so a NUL follows every value, the empty one
    // included. NUL is a usable separator because bash variables cannot contain it, while several
    // of these values contain newlines.
    EXPECT_EQ(out->out, v.wg_go.string() + nul + v.addr + nul + v.dns + nul + v.endpoint + nul + v.stealth_remote +
                            nul + v.stealth_prefix + nul + v.endpoint_lan + nul + v.endpoint_wan + nul + iface_file +
                            ".meta" + nul + iface_file + ".meta.dns" + nul);
    // declare -p shows the whole hostile text as one string held by ADDR. Comparing all of stderr
    // also proves that nothing else, such as a failed command, was reported.
    EXPECT_EQ(out->err, "declare -- ADDR=\"10.0.0.2/32'; touch /tmp/tesmora-pwned; '\"\n");

    // A value holding the wrapper's terminator as a line is refused there.
    auto wrapped = wrap_reconnect_helper(script);
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error(), "could not store the reconnect helper");
}

TEST(RefreshRouteScript, OneQuotingLayerHostileValuesReachBashExactly) {
    // By index these are the endpoint address, gateway, gateway interface, meta file and tunnel
    // interface, in the order the script assigns them.
    const std::vector<std::string> v = {"172.31.0.2'; touch /tmp/tesmora-pwned; '", "$(touch /tmp/tesmora-pwned)",
                                        "", "/var/lib/tesmoravpn/state/1000/it's here/iface.meta",
                                        "a b\n`id` ${IFS} '\\''"};
    auto rendered = build_refresh_route_script_linux(
        {.endpoint_ip = v[0], .new_gw = v[1], .new_gw_if = v[2], .meta_file = v[3], .iface = v[4]});
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    const std::string& script = *rendered;
    EXPECT_EQ(script.find('\0'), std::string::npos);
    auto plain_rendered = build_refresh_route_script_linux({.endpoint_ip = "172.31.0.2",
                                                            .new_gw = "192.168.100.1",
                                                            .new_gw_if = "up1",
                                                            .meta_file = "/var/lib/tesmoravpn/state/1000/iface.meta",
                                                            .iface = "tesmora0"});
    ASSERT_TRUE(plain_rendered.ok()) << plain_rendered.error();
    const std::string& plain = *plain_rendered;
    // One search for the five lines together proves that they are adjacent and in this order, each
    // with a single layer of quotes.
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
    // Equality here means bash removed exactly one layer of quoting: a second layer would leave
    // extra quotes in the output, and a missing one would let the shell interpret the text.
    EXPECT_EQ(out->out, v[0] + nul + v[1] + nul + v[2] + nul + v[3] + nul + v[4] + nul);
    EXPECT_EQ(out->err, "");
}

TEST(ReconnectWrapper, HeadScriptTail) {
    // body is what must stand between head and tail. A newline is added just when the script does
    // not end in one, so "echo hi" gains it, "a\n\n" stays as it is and an empty script becomes a
    // single blank line. The delimiter with a trailing blank or a leading x is accepted, because
    // bash ends a here-document only on an exact match of the line.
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
    // The bare delimiter is refused too, as the newline added to it would complete the line. The
    // form ending in a carriage return is refused although bash would not stop there. In the last
    // case the here-document would end early and "b" would run as part of the wrapper instead of
    // being stored.
    for (const std::string& script : {kTerminator, kTerminator + "\n", "a\n" + kTerminator + "\r\nb\n",
                                     "a\n" + kTerminator + "\nb"}) {
        auto w = wrap_reconnect_helper(script);
        ASSERT_FALSE(w.ok()) << script;
        EXPECT_EQ(w.error(), "could not store the reconnect helper");
    }
}

TEST(TeardownScript, PathsQuotedInTheirPlaces) {
    const std::string dir = "/var/lib/tesmoravpn/state/1000/";
    auto rendered = build_teardown_script_linux({.iface_file = dir + "iface",
                                                 .pid_file = dir + "wireguard-go.pid",
                                                 .stealth_pid_file = dir + "it's.pid",
                                                 .meta_file = dir + "iface.meta"});
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    const std::string& script = *rendered;
    // The quote in it's.pid is written by closing the string, adding an escaped quote and opening
    // it again, which gives 'it'\''s.pid' once the C++ escape is removed.
    const std::string expected = "IFACE_FILE='" + dir + "iface'\nPID_FILE='" + dir + "wireguard-go.pid'\n" +
                                 "STEALTH_PID_FILE='" + dir + "it'\\''s.pid'\nMETA_FILE='" + dir + "iface.meta'\n";
    EXPECT_NE(script.find(expected), std::string::npos);
    // Confirms that the four markers were consumed.
    EXPECT_EQ(script.find('\0'), std::string::npos);
}
