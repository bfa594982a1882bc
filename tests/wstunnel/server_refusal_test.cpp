// The server mode refuses what it must not carry: a request outside its
// path, one without a readable token, and a target off its allow-list.
#include "fixture.h"
#include "token.h"

#include <libsoup/soup.h>

namespace {

using namespace wst_test;

class ServerRefusal : public PkiSuite {
protected:
    void SetUp() override { ASSERT_EQ(pki->error, ""); }

    // The status of an upgrade with these sub-protocols (101 when it opens).
    static unsigned upgrade(uint16_t port, const std::string& path, const std::vector<std::string>& protocols) {
        GError* error = nullptr;
        GTlsDatabase* trust = g_tls_file_database_new(pki->path("ca.pem").c_str(), &error);
        EXPECT_TRUE(trust);
        SoupSession* session = soup_session_new_with_options("tls-database", trust, nullptr);
        g_object_unref(trust);
        const std::string url = "wss://127.0.0.1:" + std::to_string(port) + path;
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        std::vector<char*> list;
        for (const auto& p : protocols) list.push_back(const_cast<char*>(p.c_str()));
        list.push_back(nullptr);
        struct Outcome {
            bool done = false;
            SoupWebsocketConnection* ws = nullptr;
        } outcome;
        soup_session_websocket_connect_async(
            session, msg, nullptr, list.data(), G_PRIORITY_DEFAULT, nullptr,
            [](GObject* s, GAsyncResult* r, gpointer data) {
                auto* o = static_cast<Outcome*>(data);
                o->ws = soup_session_websocket_connect_finish(SOUP_SESSION(s), r, nullptr);
                o->done = true;
            },
            &outcome);
        EXPECT_TRUE(wait_for([&] { return outcome.done; }, 10s));
        const unsigned status = soup_message_get_status(msg);
        if (outcome.ws) {
            soup_websocket_connection_close(outcome.ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            wait_for([&] { return soup_websocket_connection_get_state(outcome.ws) == SOUP_WEBSOCKET_STATE_CLOSED; },
                     2s);
            g_object_unref(outcome.ws);
        }
        g_object_unref(msg);
        g_object_unref(session);
        return status;
    }
};

std::string bearer(const std::string& host, uint16_t port) {
    const wst::TunnelClaims claims{wst::uuid_v4(), std::nullopt, host, port};
    return "authorization.bearer." + wst::make_token(wst::udp_claims(claims), wst::random_signing_key());
}

TEST_F(ServerRefusal, AnswersEachRefusalWithItsStatus) {
    const uint16_t port = free_port();
    Child server({WSTUNNEL_BIN, "server", "--tls-certificate", pki->path("server.pem"), "--tls-private-key",
                  pki->path("server.key"), "--restrict-http-upgrade-path-prefix", "/abc", "--restrict-to",
                  "127.0.0.1:51820", "wss://127.0.0.1:" + std::to_string(port)},
                 pki->path("server.log"));
    ASSERT_TRUE(server.wait_for_log("listening on wss://127.0.0.1:" + std::to_string(port))) << server.log();

    const std::string good = bearer("127.0.0.1", 51820);
    const std::string tcp = "authorization.bearer." + wst::base64url(R"({"alg":"HS256"})") + "." +
                            wst::base64url(R"({"id":"x","p":{"Tcp":{}},"r":"127.0.0.1","rp":51820})") + ".x";
    struct Case {
        std::string name, path;
        std::vector<std::string> protocols;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"allowed", "/abc/events", {"v1", good}, 101},
        {"other prefix", "/other/events", {"v1", good}, 404},
        {"no events", "/abc", {"v1", good}, 404},
        {"below events", "/abc/events/x", {"v1", good}, 404},
        {"root", "/", {"v1", good}, 404},
        {"other port", "/abc/events", {"v1", bearer("127.0.0.1", 22)}, 403},
        {"other host", "/abc/events", {"v1", bearer("10.0.0.1", 51820)}, 403},
        {"no token", "/abc/events", {"v1"}, 400},
        {"garbage token", "/abc/events", {"v1", "authorization.bearer.garbage"}, 400},
        {"tcp tunnel", "/abc/events", {"v1", tcp}, 400},
    };
    for (const Case& c : cases) EXPECT_EQ(upgrade(port, c.path, c.protocols), c.status) << c.name;
    EXPECT_TRUE(server.running()) << server.log();
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_NE(log.find("HTTP 403 target 127.0.0.1:22 not allowed"), std::string::npos) << log;
    EXPECT_NE(log.find("tunnel 127.0.0.1 -> 127.0.0.1:51820 open"), std::string::npos) << log;
}

TEST_F(ServerRefusal, RefusesToStartWithoutWhatItNeeds) {
    GSocket* taken = udp_socket();
    ASSERT_TRUE(taken);
    const std::string busy = std::to_string(local_port(taken));
    const std::vector<std::vector<std::string>> cases = {
        {WSTUNNEL_BIN},
        {WSTUNNEL_BIN, "relay"},
        {WSTUNNEL_BIN, "server", "--tls-certificate", pki->path("server.pem"), "--tls-private-key",
         pki->path("server.key"), "wss://127.0.0.1:0"},  // no allow-list
        {WSTUNNEL_BIN, "server", "--tls-certificate", pki->path("missing.pem"), "--tls-private-key",
         pki->path("server.key"), "--restrict-to", "127.0.0.1:51820", "wss://127.0.0.1:0"},
        {WSTUNNEL_BIN, "client", "--http-upgrade-path-prefix", "/a/../b", "-L",
         "udp://127.0.0.1:41820:127.0.0.1:51820?timeout_sec=0", "wss://127.0.0.1:1"},
        {WSTUNNEL_BIN, "client", "--http-upgrade-path-prefix", "/abc", "-L",
         "udp://127.0.0.1:" + busy + ":127.0.0.1:51820?timeout_sec=0", "wss://127.0.0.1:1"},  // port in use
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Child child(cases[i], pki->path("refuse-" + std::to_string(i) + ".log"));
        ASSERT_TRUE(wait_for([&] { return !child.running(); }, 5s)) << child.log();
        EXPECT_EQ(child.stop(), 1) << child.log();
        EXPECT_FALSE(child.log().empty());
    }
    g_object_unref(taken);
}

}  // namespace
