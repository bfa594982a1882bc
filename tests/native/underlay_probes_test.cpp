// The underlay probes against canned machines (probe_env.h).
#include "probe_env.h"

#include <limits>

namespace {

using namespace scratch;

TEST(PathKey, NormalisingSplittingAndComparing) {
    const std::pair<const char*, const char*> normalised[] = {
        {" wlan0|192.168.1.1 ", "wlan0|192.168.1.1"},
        {"wlan0", "wlan0|"},
        {"192.168.1.1|wlan0|10.0.0.5", "wlan0|192.168.1.1"},
        {"lo|127.0.0.1", ""},
        {"tesmora0|10.0.0.1", ""},
        {"|192.168.1.1", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [raw, key] : normalised) EXPECT_EQ(underlay_path_key(raw), key) << '"' << raw << '"';

    // The interface comes first in the pair whichever order the key had. An unknown gateway stays
    // as an empty string, while a key without a usable interface gives no pair at all.
    EXPECT_EQ(split_path_key("wlan0|"), (std::pair<std::string, std::string>{"wlan0", ""}));
    EXPECT_EQ(split_path_key("192.168.1.1|wlan0|x"), (std::pair<std::string, std::string>{"wlan0", "192.168.1.1"}));
    EXPECT_EQ(split_path_key(""), std::nullopt);
    EXPECT_EQ(split_path_key("lo|"), std::nullopt);

    struct Same {
        const char *a, *b;
        bool same;
    };
    // An empty gateway matches a known one on the same interface, in either order, but two known
    // gateways must be equal. Keys that name no usable path do not even match themselves, so plain
    // string equality cannot stand in for this comparison.
    const Same pairs[] = {
        {"wlan0|192.168.1.1", "wlan0|", true},
        {"wlan0|", "wlan0|192.168.1.1", true},
        {"wlan0|192.168.1.1", "wlan0|192.168.1.1", true},
        {"wlan0|192.168.1.1", "wlan0|192.168.1.254", false},
        {"eth0|", "wlan0|", false},
        {"", "", false},
        {"wlan0|", "", false},
        {"lo|", "lo|", false},
        {"tesmora0|", "tesmora0|", false},
    };
    for (const auto& p : pairs) EXPECT_EQ(underlay_same(p.a, p.b), p.same) << p.a << " vs " << p.b;
}

TEST(PathKey, RouteLines) {
    const std::pair<const char*, std::optional<std::string>> lines[] = {
        {"default via 192.168.1.1 dev wlan0 proto dhcp src 192.168.1.20 metric 600", "wlan0|192.168.1.1"},
        {"203.0.113.7 dev eth0 src 10.1.2.3 uid 1000 \n    cache", "eth0|"},
        {"default via fe80::1 dev wlan0 proto ra metric 1024", "wlan0|"},
        {"  default via 10.0.0.1 dev tesmora0", std::nullopt},
        {"default dev lo", std::nullopt},
        {"default via 10.0.0.1 dev wg+0", std::nullopt},
        {"default via 10.0.0.1 dev", std::nullopt},
        {"default via 192.168.1.1 dev eth0 via", "eth0|"},
        {"default via 10.0.0.1 dev eth0 dev wlan0", "wlan0|10.0.0.1"},
        {"dev enp0s31f6.10:1 via 10.0.0.1\r\n", "enp0s31f6.10:1|10.0.0.1"},
        {"\ndefault via 10.0.0.1 dev eth0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, key] : lines) EXPECT_EQ(path_key_from_route_get(text), key) << '"' << text << '"';
}

// Whitespace goes from both ends but stays inside: "  a ", "b" and two newlines come back as "a
// b". Output that is blank after trimming gives the same empty result as a program that cannot be
// started, so a caller of this function cannot tell the two apart. What the program writes to
// stderr is left out.
TEST(CommandStdout, TrimmedOutputOrNothing) {
    EXPECT_EQ(command_stdout("printf", {"%s%s%s", "  a ", "b", "\n\n"}), "a b");
    EXPECT_EQ(command_stdout("printf", {"%s%s%s", "", " ", "\n"}), std::nullopt);
    EXPECT_EQ(command_stdout("/nonexistent/ip", {"-4", "route", "show", "default"}), std::nullopt);
    // The status is not looked at.
    EXPECT_EQ(command_stdout("sh", {"-c", "echo out; echo err >&2; exit 3", "x", "y"}), "out");
}

using Probes = ProbeEnv;

TEST_F(Probes, SysfsLinksAndCounters) {
    link("up-caps", "UP\n", " 12345\n", "+7\n");
    link("down-present", "down\n");
    link("wg", "unknown\n", "18446744073709551615\n", "18446744073709551616\n");
    link("no-operstate", "", "12a\n", "\n");

    struct Case {
        const char* name;
        uint64_t rx, tx;
        bool up;
    };
    // Here up means that the interface exists, whatever its operstate says: "down-present" counts
    // as up and only "missing" does not. Counters may carry spaces or a leading plus. Trailing
    // letters, a blank value or one above 18446744073709551615 read as 0 rather than as a partial
    // or capped number.
    const Case cases[] = {
        {"up-caps", 12345, 7, true},
        {"down-present", 0, 0, true},
        {"wg", 18446744073709551615ull, 0, true},
        {"no-operstate", 0, 0, true},
        {"missing", 0, 0, false},
    };
    for (const auto& c : cases) {
        const IfaceStats s = linux_iface_sysfs_stats(c.name);
        EXPECT_EQ(s.rx_bytes, c.rx) << c.name;
        EXPECT_EQ(s.tx_bytes, c.tx) << c.name;
        EXPECT_EQ(s.up, c.up) << c.name;
    }

    // Unlike the up field above, this looks at operstate, trimmed and in any case. The whole word
    // must be "down", so "lowerlayerdown" does not count, and neither does an unknown state or a
    // missing interface.
    EXPECT_TRUE(iface_is_down("down-present"));
    link("down-caps", " DOWN \n");
    EXPECT_TRUE(iface_is_down("down-caps"));
    for (const char* name : {"up-caps", "wg", "no-operstate", "missing"}) EXPECT_FALSE(iface_is_down(name)) << name;
    link("lower", "lowerlayerdown\n");
    EXPECT_FALSE(iface_is_down("lower"));

    EXPECT_EQ(read_tunnel_counter("rx_bytes"), 0u) << "no tunnel";
    link("tesmora0", "unknown\n", "18446744073709551616\n", "99\n");
    EXPECT_EQ(read_tunnel_counter("rx_bytes"), 0u) << "one above the largest value";
    EXPECT_EQ(read_tunnel_counter("tx_bytes"), 99u);
}

// A handshake counts only when the iface file beside it names the tunnel's interface, so that file
// is written before the values are tried. A result of 0 stands for no handshake, whether the file
// is absent, malformed or belongs to another interface.
TEST_F(Probes, PublishedHandshake) {
    EXPECT_EQ(read_published_handshake(), 0) << "nothing published";
    write_file(priv_ / "iface", "tesmora0\n");
    // Only digits are accepted once the spaces are trimmed; a plus sign, which the sysfs counters
    // allow, is refused here. The largest int64_t is kept and one more gives 0. The 21-digit case
    // is refused for its length, as its value is just 1.
    const std::pair<const char*, int64_t> cases[] = {
        {"1700000000\n", 1700000000},
        {" 42 \n", 42},
        {"9223372036854775807\n", 9223372036854775807},
        {"9223372036854775808\n", 0},
        {"000000000000000000001\n", 0},  // 21 digits
        {"-5\n", 0},
        {"17x\n", 0},
        {"+5\n", 0},
        {"\n", 0},
    };
    for (const auto& [text, value] : cases) {
        write_file(priv_ / "handshake", text);
        EXPECT_EQ(read_published_handshake(), value) << '"' << text << '"';
    }
    // The last case left a blank handshake, which reads as 0 anyway. A valid one is put back first
    // so that the 0 below can come only from the interface name.
    write_file(priv_ / "handshake", "1700000000\n");
    write_file(priv_ / "iface", "wg0\n");
    EXPECT_EQ(read_published_handshake(), 0) << "another interface's handshake";
}

TEST_F(Probes, RecordedEndpointAndUnderlay) {
    EXPECT_EQ(recorded_endpoint_ip(), "");
    EXPECT_EQ(recorded_underlay_fingerprint(), "");
    // Repeated keys are settled differently by the two readers: the first endpoint_ip wins, but
    // the last gw_if does, even with spaces round its name. Lines without an equals sign are
    // passed over, and "endpoint" is not taken for "endpoint_ip".
    meta("endpoint_ip= 192.0.2.1 \r\nendpoint=192.0.2.1:51820\ngateway=10.0.0.1\ngw_if=eth0\nno equals sign\n"
         "endpoint_ip=192.0.2.2\n gw_if =wlan0\n");
    EXPECT_EQ(recorded_endpoint_ip(), "192.0.2.1");
    EXPECT_EQ(recorded_underlay_fingerprint(), "wlan0|10.0.0.1");
    // One known half is enough for a fingerprint, and the bar shows which half is missing. Only
    // when both are absent is the result empty.
    meta("gateway=10.0.0.1\n");
    EXPECT_EQ(recorded_underlay_fingerprint(), "|10.0.0.1");
    meta("gw_if=eth0\nendpoint_ip\n");
    EXPECT_EQ(recorded_underlay_fingerprint(), "eth0|");
    EXPECT_EQ(recorded_endpoint_ip(), "");
}

TEST_F(Probes, DetectTheCurrentUnderlay) {
    struct Case {
        const char* what;
        const char* defaults;
        const char* endpoint;   // iface.meta's endpoint_ip, "" for none
        const char* route_get;  // the endpoint's route, nullptr for a failing `ip`
        std::optional<std::string> key;
    };
    // Default routes are tried in the order listed. Blackholes, interfaces that are down and
    // routes without a gateway are skipped, but a line into the tunnel stops the search, so the
    // wlan0 route after it is not used. The route to the recorded endpoint is the fallback; it may
    // lack a gateway, giving "wlan0|", but it must not run over loopback, the tunnel or an
    // interface that is down.
    const Case cases[] = {
        {"blackhole first", "blackhole default metric 1\ndefault via 192.168.1.1 dev wlan0 proto dhcp metric 600\n",
         "", nullptr, "wlan0|192.168.1.1"},
        {"down interface first", "default via 10.9.9.1 dev eth0 metric 100\ndefault via 192.168.1.1 dev wlan0\n", "",
         nullptr, "wlan0|192.168.1.1"},
        {"route without gateway skipped", "default dev ppp0 scope link\ndefault via 192.168.1.1 dev wlan0\n", "",
         nullptr, "wlan0|192.168.1.1"},
        {"no default route: the endpoint's route", "", "203.0.113.7",
         "203.0.113.7 via 172.16.0.1 dev wwan0 src 172.16.0.9 uid 1000\n    cache\n", "wwan0|172.16.0.1"},
        {"only a blackhole: the endpoint's route", "blackhole default metric 1\n", "203.0.113.7",
         "203.0.113.7 dev wlan0 src 192.168.1.20 uid 1000\n", "wlan0|"},
        {"an unusable line ends the walk", "default via 10.0.0.1 dev tesmora0\ndefault via 192.168.1.1 dev wlan0\n",
         "203.0.113.7", "203.0.113.7 via 172.16.0.1 dev wwan0\n", "wwan0|172.16.0.1"},
        {"endpoint route on a down interface", "", "203.0.113.7", "203.0.113.7 via 10.9.9.1 dev eth0\n",
         std::nullopt},
        {"endpoint route into the tunnel", "", "203.0.113.7", "203.0.113.7 dev tesmora0 src 10.0.0.2\n",
         std::nullopt},
        {"endpoint route unknown", "", "203.0.113.7", nullptr, std::nullopt},
        {"stealth's local endpoint", "", "127.0.0.1", "127.0.0.1 dev lo\n", std::nullopt},
        {"nothing at all", "", "", nullptr, std::nullopt},
    };
    // These states hold for all the cases. The other interfaces get no entry, which does not count
    // as down.
    link("eth0", "down\n");
    link("wlan0", "up\n");
    for (const auto& c : cases) {
        default_routes(c.defaults);
        meta(std::string("endpoint_ip=") + c.endpoint + "\n");
        // An answer left by the case before would hide a failing `ip`, so it is removed before the
        // new one, if any, is written.
        fs::remove(routes_ / "get-203.0.113.7");
        if (c.route_get) route_get(c.endpoint, c.route_get);
        EXPECT_EQ(detect_underlay_fingerprint(), c.key) << c.what;
    }
    // `ip` missing altogether: no default route is known, and the endpoint's
    // route cannot be asked either.
    set_probe_roots_for_tests({sys_, (dir_ / "no-such-ip").string(), fixed_clock});
    EXPECT_EQ(detect_underlay_fingerprint(), std::nullopt);
}

TEST_F(Probes, EndpointRouteOnTheUnderlay) {
    EXPECT_TRUE(endpoint_route_on_underlay("tesmora0")) << "no endpoint recorded: nothing to check";
    EXPECT_TRUE(endpoint_route_on_underlay(""));
    // Without a recorded endpoint the answer is given before `ip` is run at all.
    EXPECT_EQ(ip_calls(), 0);

    meta("endpoint_ip=127.0.0.1\n");
    EXPECT_TRUE(endpoint_route_on_underlay("wlan0"));

    // The route's device must equal the given name in full: "wlan" is not enough for wlan0, and an
    // empty name matches nothing once an endpoint is recorded.
    meta("endpoint_ip=203.0.113.7\n");
    route_get("203.0.113.7", "203.0.113.7 via 192.168.1.1 dev wlan0 src 192.168.1.20 uid 1000\n    cache\n");
    EXPECT_TRUE(endpoint_route_on_underlay("wlan0"));
    EXPECT_FALSE(endpoint_route_on_underlay("eth0"));
    EXPECT_FALSE(endpoint_route_on_underlay("wlan"));
    EXPECT_FALSE(endpoint_route_on_underlay("tesmora0"));
    EXPECT_FALSE(endpoint_route_on_underlay(""));
    route_get("203.0.113.7", "\n  203.0.113.7 dev wlan0 src 192.168.1.20\n");
    EXPECT_TRUE(endpoint_route_on_underlay("wlan0")) << "the output is trimmed before its first line is taken";
    route_get("203.0.113.7", "203.0.113.7 via 192.168.1.1 dev\n");
    EXPECT_FALSE(endpoint_route_on_underlay("wlan0")) << "dev as the last word";
    fs::remove(routes_ / "get-203.0.113.7");
    EXPECT_FALSE(endpoint_route_on_underlay("wlan0")) << "ip failed and printed nothing";

    // An `ip` that ran and printed nothing counts against the path, as just above, whereas one
    // that cannot be started does not. The two must stay distinguishable here.
    set_probe_roots_for_tests({sys_, (dir_ / "no-such-ip").string(), fixed_clock});
    EXPECT_TRUE(endpoint_route_on_underlay("wlan0")) << "ip cannot start: nothing speaks against the path";
}

TEST_F(Probes, SessionHealth) {
    // The routes and the record agree from the start, so the missing tunnel alone fails the first
    // check. Later steps change one input at a time and put back what the next check relies on.
    link("wlan0", "up\n");
    default_routes("default via 192.168.1.1 dev wlan0\n");
    meta("endpoint_ip=203.0.113.7\ngateway=192.168.1.1\ngw_if=wlan0\n");
    route_get("203.0.113.7", "203.0.113.7 via 192.168.1.1 dev wlan0\n");

    EXPECT_FALSE(current_session_healthy()) << "no tunnel";
    connected(179);
    EXPECT_TRUE(current_session_healthy()) << "179 s old";
    connected(180);
    EXPECT_TRUE(current_session_healthy()) << "exactly 180 s old";
    connected(181);
    EXPECT_FALSE(current_session_healthy()) << "181 s old";
    connected(-1);
    EXPECT_FALSE(current_session_healthy()) << "handshake from the future";
    connected(0);
    EXPECT_TRUE(current_session_healthy());
    write_file(priv_ / "handshake", "0\n");
    EXPECT_FALSE(current_session_healthy()) << "no handshake published";

    // A fresh handshake again, so that the failures below come from the routes and not from its
    // age.
    connected(5);
    route_get("203.0.113.7", "203.0.113.7 dev tesmora0 src 10.0.0.2\n");
    EXPECT_FALSE(current_session_healthy()) << "endpoint route through the tunnel";
    route_get("203.0.113.7", "203.0.113.7 via 192.168.1.1 dev wlan0\n");
    meta("endpoint_ip=203.0.113.7\ngateway=10.0.0.1\ngw_if=wlan0\n");
    EXPECT_FALSE(current_session_healthy()) << "another gateway than recorded";
    meta("endpoint_ip=203.0.113.7\ngateway=\ngw_if=wlan0\n");
    EXPECT_TRUE(current_session_healthy()) << "no gateway recorded";
    default_routes("");
    EXPECT_TRUE(current_session_healthy()) << "the endpoint's route names the same path";
    default_routes("default via 192.168.7.1 dev eth1\n");
    link("eth1", "up\n");
    EXPECT_FALSE(current_session_healthy()) << "moved to another network";

    // The clock now gives no time, so the handshake has no age. The default route is restored so
    // that the clock is the only thing wrong.
    set_probe_roots_for_tests({sys_, (dir_ / "ip").string(), [] { return std::optional<int64_t>(); }});
    default_routes("default via 192.168.1.1 dev wlan0\n");
    EXPECT_FALSE(current_session_healthy()) << "clock before 1970";
}

// One look answers every probe with one run of each `ip` question.
TEST_F(Probes, OneLookAsksEachQuestionOnce) {
    link("wlan0", "up\n");
    default_routes("default via 192.168.1.1 dev wlan0\n");
    meta("endpoint_ip=203.0.113.7\ngateway=192.168.1.1\ngw_if=wlan0\n");
    route_get("203.0.113.7", "203.0.113.7 via 192.168.1.1 dev wlan0\n");
    connected(3);
    UnderlayLook look;
    EXPECT_EQ(look.detect_underlay_fingerprint(), "wlan0|192.168.1.1");
    EXPECT_TRUE(look.endpoint_route_on_underlay("wlan0"));
    EXPECT_TRUE(look.current_session_healthy());
    EXPECT_TRUE(look.current_session_healthy());
    // One run lists the default routes and one asks for the endpoint's route; the later probes,
    // including the repeated health check, reuse both answers.
    EXPECT_EQ(ip_calls(), 2);
    EXPECT_TRUE(current_session_healthy());
    EXPECT_EQ(ip_calls(), 4) << "a fresh look asks again";
}

}  // namespace

// One limit for every native reader, the one the interface and the root
// scripts use: fresh through 180 s, stale from 181 s.
TEST(HandshakeAge, FreshThroughTheLimitStaleAfter) {
    // A negative age, a handshake from the future, is neither fresh nor stale, so neither function
    // may be replaced by the negation of the other. The extreme values check that the comparison
    // holds over the whole int64_t range.
    struct Case {
        int64_t age;
        bool fresh, stale;
    } cases[] = {
        {0, true, false},     {179, true, false},  {180, true, false},
        {181, false, true},   {-1, false, false},  {std::numeric_limits<int64_t>::max(), false, true},
        {std::numeric_limits<int64_t>::min(), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handshake_fresh(c.age), c.fresh) << c.age;
        EXPECT_EQ(handshake_stale(c.age), c.stale) << c.age;
    }
}
