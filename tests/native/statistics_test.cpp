// The statistics the interface polls, against canned machines
// (probe_env.h) and the follower's real flags and notice.
#include "app/commands.h"
#include "session/reconnect_wish.h"
#include "tunnel/statistics.h"

#include "probe_env.h"

#include <future>

namespace {

using namespace scratch;

constexpr const char* kReconnecting = "Reconnecting\u2026";

// The flags and the notice belong to the whole process, so they are cleared before and after each
// test; otherwise one test's hold or give-up would show up in the next one's answer.
class Stats : public ProbeEnv {
public:
    void SetUp() override {
        ProbeEnv::SetUp();
        reset_flags();
    }
    void TearDown() override {
        reset_flags();
        ProbeEnv::TearDown();
    }
    static void reset_flags() {
        // The list holds addresses, so store reaches the flags themselves.
        for (auto* flag : {&USER_HOLD, &UNDERLAY_RECONNECTING, &UNDERLAY_GAVE_UP, &TUNNEL_STALLED}) flag->store(false);
        clear_underlay_notice();
    }
    // A tunnel on wlan0 whose last handshake was 10 s ago; the session is
    // healthy unless a test changes the machine.
    void healthy() {
        connected(10);
        // The state "unknown" still counts as up for the tunnel; the two numbers are the received
        // and sent bytes.
        link("tesmora0", "unknown\n", "1000\n", "2000\n");
        link("wlan0", "up\n");
        // The blackhole default comes first and has the lowest metric, yet it leads nowhere, so
        // the lookup has to pass over it and take the wlan0 route.
        default_routes("blackhole default metric 1\ndefault via 192.168.1.1 dev wlan0 metric 600\n");
        // This record is what the present routes are compared with: the gateway and device here
        // match the default route above, which makes the path good.
        meta("endpoint_ip=203.0.113.7\ngateway=192.168.1.1\niface=tesmora0\ngw_if=wlan0\n");
        route_get("203.0.113.7", "203.0.113.7 via 192.168.1.1 dev wlan0 src 192.168.1.20 uid 1000\n");
    }
};

TEST_F(Stats, WithoutAnIfaceFileTheUsualTunnelIsReported) {
    link("tesmora0", "unknown\n", "1000\n", "2000\n");
    // A believable handshake, so that the expected 0 comes from the absent iface file and not from
    // an unusable value.
    write_file(priv_ / "handshake", "1699999990\n");
    const WgTransferStats s = wireguard_stats();
    EXPECT_EQ(s.rx_bytes, 1000u);
    EXPECT_EQ(s.tx_bytes, 2000u);
    EXPECT_TRUE(s.interface_up);
    EXPECT_EQ(s.last_handshake_sec, 0) << "a handshake without the tunnel's record is not ours";
}

TEST_F(Stats, ABlankIfaceFileAnswersZerosButStillDeliversTheNotice) {
    healthy();
    // The file exists but holds nothing except blanks. That is a different case from a missing
    // file, for which tesmora0 is assumed.
    write_file(priv_ / "iface", " \n\t\n");
    set_underlay_notice("Network changed");
    UNDERLAY_RECONNECTING.store(true);
    UNDERLAY_GAVE_UP.store(true);
    TUNNEL_STALLED.store(true);

    const WgTransferStats s = wireguard_stats();
    // Comparing the dumped text fixes the names and the order of the keys as well as the values.
    // The counters and path fields are zero or false, while the notice and the reconnecting and
    // give-up flags still come through; stalled is false even though its flag is set.
    EXPECT_EQ(wg_transfer_stats_json(s).dump(),
              R"({"rx_bytes":0,"tx_bytes":0,"last_handshake_sec":0,"interface_up":false,)"
              R"("underlay_notice":"Network changed","underlay_reconnecting":true,"underlay_gave_up":true,)"
              R"("underlay_path_ok":false,"stalled":false,"underlay_present":false})");
    EXPECT_EQ(wireguard_stats().underlay_notice, "") << "a notice is delivered once";
    EXPECT_EQ(ip_calls(), 0) << "nothing is probed without an interface";
}

TEST_F(Stats, AHealthySessionClearsReconnectingButAGiveUpIsDeliveredOnce) {
    healthy();
    // The blank and the line feed check that the reconnecting text is recognised after trimming.
    // In a healthy session it is dropped instead of delivered.
    set_underlay_notice(std::string(" ") + kReconnecting + "\n");
    UNDERLAY_RECONNECTING.store(true);
    TUNNEL_STALLED.store(true);

    WgTransferStats s = wireguard_stats();
    EXPECT_EQ(s.rx_bytes, 1000u);
    EXPECT_EQ(s.tx_bytes, 2000u);
    EXPECT_TRUE(s.interface_up);
    EXPECT_TRUE(s.underlay_path_ok);
    EXPECT_EQ(s.last_handshake_sec, fixed_now.load() - 10);
    EXPECT_EQ(s.underlay_notice, "");
    EXPECT_FALSE(s.underlay_reconnecting);
    EXPECT_TRUE(s.stalled) << "the stall is the watcher's to clear";

    // This text is not the reconnecting one, so good health does not suppress it. The notice goes
    // out with one answer, but the give-up flag is still set in the next.
    set_underlay_notice("Could not restore the connection");
    UNDERLAY_GAVE_UP.store(true);
    s = wireguard_stats();
    EXPECT_EQ(s.underlay_notice, "Could not restore the connection");
    EXPECT_TRUE(s.underlay_gave_up);
    s = wireguard_stats();
    EXPECT_EQ(s.underlay_notice, "");
    EXPECT_TRUE(s.underlay_gave_up);
}

// What keeps "Reconnecting…" standing: each breaks one condition of a
// healthy session. The notice itself is still delivered (once).
TEST_F(Stats, ReconnectingStaysWhileTheSessionIsNotHealthy) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below capture nothing and reach the fixture
        // through their argument.
        void (*spoil)(Stats&);
        bool path_ok;
        bool present;
    };
    const Case cases[] = {
        {"no default route and no endpoint route", [](Stats& t) {
             t.default_routes("blackhole default metric 1\n");
             fs::remove(t.routes_ / "get-203.0.113.7");
         }, false, false},
        {"held on a point-to-point link: its default has no gateway, no endpoint route",
         [](Stats& t) {
             t.link("ppp0", "unknown\n");
             t.default_routes("blackhole default metric 1\ndefault dev ppp0 proto static scope link metric 700\n");
             fs::remove(t.routes_ / "get-203.0.113.7");
         }, false, true},
        {"moved to another gateway", [](Stats& t) { t.default_routes("default via 192.168.1.254 dev wlan0\n"); }, false, true},
        {"endpoint route through the tunnel",
         [](Stats& t) { t.route_get("203.0.113.7", "203.0.113.7 dev tesmora0 src 10.0.0.2\n"); }, false, true},
        {"handshake over 3 minutes old", [](Stats& t) { t.connected(181); }, true, true},
        {"user hold", [](Stats&) { USER_HOLD.store(true); }, true, true},
        {"tunnel gone", [](Stats& t) { fs::remove_all(t.sys_ / "tesmora0"); }, true, true},
    };
    for (const auto& c : cases) {
        // Each case starts from a full healthy setup, because a hold, an old handshake or a
        // removed route would otherwise carry over into the next row.
        reset_flags();
        healthy();
        c.spoil(*this);
        set_underlay_notice(kReconnecting);
        UNDERLAY_RECONNECTING.store(true);
        const WgTransferStats s = wireguard_stats();
        EXPECT_EQ(s.underlay_path_ok, c.path_ok) << c.what;
        EXPECT_EQ(s.underlay_present, c.present) << c.what;
        EXPECT_TRUE(s.underlay_reconnecting) << c.what;
        EXPECT_EQ(s.underlay_notice, kReconnecting) << c.what;
    }
}

TEST_F(Stats, WithNothingRecordedAnyDefaultRouteIsAGoodPath) {
    healthy();
    // Leaves out gateway and device, so there is nothing the current default could differ from,
    // and a route through eth1 is accepted.
    meta("endpoint_ip=203.0.113.7\n");
    default_routes("default via 10.20.0.1 dev eth1\n");
    EXPECT_TRUE(wireguard_stats().underlay_path_ok);
    // The default and the endpoint route both go, which leaves no sign of a network.
    default_routes("");
    fs::remove(routes_ / "get-203.0.113.7");
    const WgTransferStats none = wireguard_stats();
    EXPECT_FALSE(none.underlay_path_ok);
    EXPECT_FALSE(none.underlay_present) << "no network at all is told apart from a path that moved";
}

TEST_F(Stats, AnsweredThroughTheCommandTable) {
    healthy();
    set_underlay_notice("Network changed");
    // The callback refers to this promise, so it must outlive the call. A second answer would
    // throw, since a promise takes one value.
    std::promise<Answer> answered;
    Invocation call{"wireguard_stats", nlohmann::json::object(), AppHandle{}, [&](Answer a) {
                        answered.set_value(std::move(a));
                    }};
    ASSERT_TRUE(dispatch(call));
    auto future = answered.get_future();
    // Waiting zero seconds succeeds only if dispatch has already answered; if not, the test stops
    // here instead of blocking in get().
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered on the caller's thread";
    const Answer a = future.get();
    ASSERT_TRUE(a.ok);
    // The handshake is the fixed clock less the 10 s that healthy() asks for: 1700000000 - 10 =
    // 1699999990.
    EXPECT_EQ(a.value.dump(), R"({"rx_bytes":1000,"tx_bytes":2000,"last_handshake_sec":1699999990,)"
                              R"("interface_up":true,"underlay_notice":"Network changed",)"
                              R"("underlay_reconnecting":false,"underlay_gave_up":false,"underlay_path_ok":true,)"
                              R"("stalled":false,"underlay_present":true})");
}

}  // namespace
