// What the real client sends: a TLS server in this process records the
// upgrade request and refuses it, while the client runs as a child that
// trusts the test CA through the system trust store.
#include "fixture.h"
#include "token.h"

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <map>
#include <regex>

namespace {

using namespace wst_test;
using nlohmann::json;

struct Captured {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
};

// An HTTPS server that records every request and answers 404.
struct CaptureServer {
    SoupServer* server = nullptr;
    uint16_t port = 0;
    std::vector<Captured> requests;

    CaptureServer(const Pki& pki, const std::string& name) {
        GError* error = nullptr;
        GTlsCertificate* tls =
            g_tls_certificate_new_from_files(pki.path(name + ".pem").c_str(), pki.path(name + ".key").c_str(), &error);
        if (!tls) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        server = soup_server_new("tls-certificate", tls, nullptr);
        g_object_unref(tls);
        soup_server_add_handler(server, nullptr, record, this, nullptr);
        GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(lo, 0);
        if (!soup_server_listen(server, address, SOUP_SERVER_LISTEN_HTTPS, &error)) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
        }
        g_object_unref(address);
        g_object_unref(lo);
        GSList* uris = soup_server_get_uris(server);
        if (uris) port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~CaptureServer() {
        if (!server) return;
        soup_server_disconnect(server);
        g_object_unref(server);
    }

    static void record(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        Captured c;
        c.path = path;
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            gchar* lower = g_ascii_strdown(name, -1);
            c.headers[lower] = value;
            g_free(lower);
        }
        static_cast<CaptureServer*>(data)->requests.push_back(c);
        soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    }
};

class UpgradeRequest : public PkiSuite {
protected:
    void SetUp() override {
        const std::string why = private_trust_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(pki->error, "");
    }

    std::unique_ptr<Child> client(const std::string& prefix, const std::string& sni, uint16_t port,
                                  const std::string& log_name, const std::string& host = "127.0.0.1") {
        std::vector<std::string> argv = {WSTUNNEL_BIN, "client"};
        if (!sni.empty()) argv.insert(argv.end(), {"--tls-sni-override", sni});
        argv.insert(argv.end(), {"--http-upgrade-path-prefix", prefix, "-L",
                                 "udp://127.0.0.1:" + std::to_string(free_port(G_SOCKET_TYPE_DATAGRAM)) +
                                     ":127.0.0.1:51820?timeout_sec=0",
                                 "wss://" + host + ":" + std::to_string(port)});
        return std::make_unique<Child>(trusting(pki->path("ca.pem"), argv), pki->path(log_name));
    }
};

TEST_F(UpgradeRequest, CarriesPathSubProtocolAndClaims) {
    struct Case {
        std::string prefix, sni, path, host, dial = "127.0.0.1";
    };
    CaptureServer server(*pki, "server");
    ASSERT_NE(server.port, 0);
    const std::string port = std::to_string(server.port);
    const std::vector<Case> cases = {
        {"/abc", "", "/abc/events", "127.0.0.1:" + port},
        {"abc/", "stealth.test", "/abc/events", "stealth.test:" + port},
        {"/a/b.c~d_e-f", "stealth.test", "/a/b.c~d_e-f/events", "stealth.test:" + port},
        {"/abc", "stealth.test", "/abc/events", "stealth.test:" + port, "localhost"},  // dials a name
    };
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::vector<std::string> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.prefix + " " + c.sni);
        server.requests.clear();
        auto child = client(c.prefix, c.sni, server.port, "request-" + std::to_string(i) + ".log", c.dial);
        ASSERT_TRUE(wait_for([&] { return !server.requests.empty(); }, 10s)) << child->log();
        ASSERT_TRUE(child->wait_for_log("refused by 127.0.0.1:" + port + ": HTTP 404")) << child->log();
        EXPECT_NE(child->log().find("dialing wss://" + c.dial + ":" + port), std::string::npos) << child->log();
        EXPECT_EQ(child->stop(), 0);
        const Captured& r = server.requests.front();
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.headers.at("host"), c.host);
        EXPECT_EQ(r.headers.at("upgrade"), "websocket");
        EXPECT_EQ(r.headers.at("connection"), "Upgrade");
        EXPECT_EQ(r.headers.at("sec-websocket-version"), "13");
        gsize key_size = 0;
        g_free(g_base64_decode(r.headers.at("sec-websocket-key").c_str(), &key_size));
        EXPECT_EQ(key_size, 16u);

        const std::string protocols = r.headers.at("sec-websocket-protocol");
        const std::string lead = "v1, authorization.bearer.";
        ASSERT_EQ(protocols.rfind(lead, 0), 0u) << protocols;
        const std::string token = protocols.substr(lead.size());
        const size_t a = token.find('.');
        const size_t b = token.find('.', a + 1);
        ASSERT_NE(b, std::string::npos);
        EXPECT_EQ(json::parse(*wst::base64url_decode(token.substr(0, a))), json({{"typ", "JWT"}, {"alg", "HS256"}}));
        const json claims = json::parse(*wst::base64url_decode(token.substr(a + 1, b - a - 1)));
        ASSERT_TRUE(claims["id"].is_string());
        EXPECT_TRUE(std::regex_match(claims["id"].get<std::string>(), uuid)) << claims["id"];
        ids.push_back(claims["id"]);
        EXPECT_EQ(claims["p"], json({{"Udp", {{"timeout", nullptr}}}}));
        EXPECT_EQ(claims["r"], "127.0.0.1");
        EXPECT_EQ(claims["rp"], 51820);
        EXPECT_EQ(claims.size(), 4u);
        EXPECT_EQ(child->log().find(token.substr(a + 1)), std::string::npos) << "the log holds the token";
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// The certificate must name what the client asks for: the SNI override
// when given, the URL's address otherwise; an unknown CA never passes.
TEST_F(UpgradeRequest, VerifiesTheServerCertificate) {
    struct Case {
        std::string cert, sni;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"server", "", true},                // 127.0.0.1 in the certificate
        {"server", "stealth.test", true},
        {"ip-only", "stealth.test", false},  // the address matches, the name does not
        {"server", "other.test", false},
        {"rogue", "stealth.test", false},    // self-signed
        {"rogue", "", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.cert + " " + c.sni);
        CaptureServer server(*pki, c.cert);
        ASSERT_NE(server.port, 0);
        auto child = client("/abc", c.sni, server.port, "tls-" + std::to_string(i) + ".log");
        const std::string expected = c.trusted ? "refused by" : "dial failed: TLS";
        ASSERT_TRUE(child->wait_for_log(expected)) << child->log();
        EXPECT_EQ(server.requests.empty(), !c.trusted);
        EXPECT_EQ(child->stop(), 0);
    }
}

}  // namespace
