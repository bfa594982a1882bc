// Datagrams through the real pair: client -> server -> UDP echo and back,
// one at a time and in a burst that travels in batches, and the client
// redialling a restarted server while its UDP port stays bound.
#include "fixture.h"

namespace {

using namespace wst_test;

class Relay : public PkiSuite {
protected:
    void SetUp() override {
        const std::string why = private_trust_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(pki->error, "");
        sender = udp_socket();
        ASSERT_TRUE(sender);
        g_socket_set_blocking(sender, FALSE);
    }
    void TearDown() override {
        if (sender) g_object_unref(sender);
    }

    std::unique_ptr<Child> server(uint16_t port, uint16_t echo_port, const std::string& log) {
        return std::make_unique<Child>(
            std::vector<std::string>{WSTUNNEL_BIN, "server", "--tls-certificate", pki->path("server.pem"),
                                     "--tls-private-key", pki->path("server.key"),
                                     "--restrict-http-upgrade-path-prefix", "/relay", "--restrict-to",
                                     "127.0.0.1:" + std::to_string(echo_port), "wss://127.0.0.1:" + std::to_string(port)},
            pki->path(log));
    }

    // The client as the scripts start it: UDP on LOCAL, relayed to ECHO_PORT behind the server on PORT.
    std::unique_ptr<Child> client(uint16_t local, uint16_t echo_port, uint16_t port, const std::string& log) {
        return std::make_unique<Child>(
            trusting(pki->path("ca.pem"),
                     {WSTUNNEL_BIN, "client", "--tls-sni-override", "stealth.test", "--http-upgrade-path-prefix",
                      "/relay", "-L",
                      "udp://127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(echo_port) +
                          "?timeout_sec=0",
                      "wss://127.0.0.1:" + std::to_string(port)}),
            pki->path(log));
    }

    // Sends PAYLOAD to the client's UDP port and waits for the same bytes back.
    bool round_trip(uint16_t port, const std::string& payload, std::chrono::milliseconds limit = 3s) {
        return round_trip_from(sender, port, payload, limit);
    }
    static bool round_trip_from(GSocket* from, uint16_t port, const std::string& payload,
                                std::chrono::milliseconds limit = 3s) {
        GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* to = g_inet_socket_address_new(lo, port);
        g_socket_send_to(from, to, payload.data(), payload.size(), nullptr, nullptr);
        g_object_unref(to);
        g_object_unref(lo);
        std::string got;
        return wait_for(
            [&] {
                char buffer[65536];
                const gssize n = g_socket_receive(from, buffer, sizeof buffer, nullptr, nullptr);
                if (n >= 0) got.assign(buffer, static_cast<size_t>(n));
                return got == payload;
            },
            limit);
    }

    static std::string payload(size_t size, char seed) {
        std::string out(size, '\0');
        for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
        return out;
    }

    GSocket* sender = nullptr;
};

TEST_F(Relay, CarriesDatagramsAndSurvivesAServerRestart) {
    UdpEcho echo;
    const uint16_t port = free_port();
    const uint16_t local = free_port(G_SOCKET_TYPE_DATAGRAM);
    auto first = server(port, echo.port(), "server-1.log");
    ASSERT_TRUE(first->wait_for_log("listening on")) << first->log();
    auto relay = client(local, echo.port(), port, "client.log");
    ASSERT_TRUE(relay->wait_for_log("connected to 127.0.0.1:" + std::to_string(port))) << relay->log();

    for (const size_t size : {1u, 32u, 148u, 576u, 1200u, 1400u})
        EXPECT_TRUE(round_trip(local, payload(size, static_cast<char>(size)))) << size << " bytes\n" << relay->log();
    EXPECT_EQ(echo.received, 6);
    // Answers go to the latest local sender (WireGuard may rebind its port).
    GSocket* other = udp_socket();
    ASSERT_TRUE(other);
    g_socket_set_blocking(other, FALSE);
    EXPECT_TRUE(round_trip_from(other, local, "from another port")) << relay->log();
    EXPECT_TRUE(round_trip(local, "and back")) << relay->log();
    g_object_unref(other);

    // The server goes away: the client stays, keeps its UDP port and redials.
    EXPECT_EQ(first->stop(), 0);
    ASSERT_TRUE(relay->wait_for_log("disconnected from")) << relay->log();
    EXPECT_TRUE(relay->wait_for_log("redial in 1 s")) << relay->log();
    GSocket* taken = udp_socket(local);
    EXPECT_FALSE(taken) << "the client's UDP port was released";
    if (taken) g_object_unref(taken);
    EXPECT_FALSE(round_trip(local, "lost while down", 300ms));

    auto second = server(port, echo.port(), "server-2.log");
    ASSERT_TRUE(second->wait_for_log("listening on")) << second->log();
    ASSERT_TRUE(wait_for([&] { return round_trip(local, "after restart", 500ms); }, 40s)) << relay->log();
    for (const size_t size : {1u, 1400u}) EXPECT_TRUE(round_trip(local, payload(size, 'r'))) << size;
    EXPECT_TRUE(relay->running());

    EXPECT_EQ(relay->stop(), 0);
    EXPECT_NE(relay->log().find("stopped"), std::string::npos) << relay->log();
    EXPECT_EQ(second->stop(), 0);
}

TEST_F(Relay, CarriesABurstIntactAndInOrder) {
    UdpEcho echo;
    const uint16_t port = free_port();
    const uint16_t local = free_port(G_SOCKET_TYPE_DATAGRAM);
    auto srv = server(port, echo.port(), "burst-server.log");
    ASSERT_TRUE(srv->wait_for_log("listening on")) << srv->log();
    auto relay = client(local, echo.port(), port, "burst-client.log");
    ASSERT_TRUE(relay->wait_for_log("connected to")) << relay->log();
    ASSERT_TRUE(round_trip(local, "warm-up")) << relay->log();

    // More than one batch each way, sizes from tiny to WireGuard's largest,
    // so frames share TLS records and straddle reads. Small enough in all
    // that no default socket buffer on the way overflows.
    std::vector<std::string> sent;
    for (size_t i = 0; i < 100; ++i)
        sent.push_back(payload(i % 3 == 0 ? 1452 : 1 + i * 13 % 200, static_cast<char>(i)));
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* to = g_inet_socket_address_new(lo, local);
    for (const std::string& p : sent) g_socket_send_to(sender, to, p.data(), p.size(), nullptr, nullptr);
    g_object_unref(to);
    g_object_unref(lo);
    std::vector<std::string> got;
    wait_for(
        [&] {
            char buffer[65536];
            for (gssize n; (n = g_socket_receive(sender, buffer, sizeof buffer, nullptr, nullptr)) >= 0;)
                got.emplace_back(buffer, static_cast<size_t>(n));
            return got.size() >= sent.size();
        },
        10s);
    EXPECT_EQ(got, sent) << relay->log();

    EXPECT_EQ(relay->stop(), 0);
    EXPECT_EQ(srv->stop(), 0);
}

}  // namespace
