// The HTTP client plugin against HTTPS servers started here on loopback,
// with a certificate authority made for this run and trusted only by the
// client under test.
#include "glib_loop.h"
#include "shell/http_errors.h"
#include "shell/http_plugin.h"
#include "shell/url_scope.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The run's CA, the server certificate it signed (for 127.0.0.1 and
// 127.0.0.2 among others), and the self-signed one nobody trusts.
using test_fixtures::Pki;
using test_fixtures::PkiSuite;

// A small HTTPS server on the default main context.
struct TestServer {
    // Stays null when the certificate cannot be loaded; the port then stays 0, which the fixture
    // checks before a test runs.
    SoupServer* server = nullptr;
    int port = 0;
    std::map<std::string, int> hits;  // "host path" -> count
    // Requests to /slow, kept so that a test can tell when one has reached the server.
    std::vector<SoupServerMessage*> stalled;

    // `cert` and `key` are file names within the run's PKI directory. Problems are recorded as
    // test failures, since a constructor cannot use the ASSERT macros.
    TestServer(const Pki& pki, const char* cert, const char* key, std::vector<const char*> hosts) {
        GError* error = nullptr;
        GTlsCertificate* tls = g_tls_certificate_new_from_files(pki.path(cert).c_str(), pki.path(key).c_str(), &error);
        if (!tls) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        server = soup_server_new("tls-certificate", tls, nullptr);
        g_object_unref(tls);
        // A null path makes this the handler for every path. It keeps a bare pointer to this
        // object, which therefore must not be copied or moved while the server runs.
        soup_server_add_handler(server, nullptr, serve, this, nullptr);
        for (const char* host : hosts) {
            // The first host is bound with port 0, so the system picks a free one; the hosts after
            // it reuse that number. The origins of one server thus differ in their host alone.
            GSocketAddress* address = g_inet_socket_address_new_from_string(host, port);
            if (!soup_server_listen(server, address, SOUP_SERVER_LISTEN_HTTPS, &error)) {
                ADD_FAILURE() << error->message;
                g_clear_error(&error);
            }
            g_object_unref(address);
            if (port == 0) {
                GSList* uris = soup_server_get_uris(server);
                port = g_uri_get_port(static_cast<GUri*>(uris->data));
                g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            }
        }
    }
    ~TestServer() {
        if (!server) return;
        // Closes the listeners and open connections first, so that no handler is called with a
        // pointer to a destroyed object.
        soup_server_disconnect(server);
        g_object_unref(server);
    }

    std::string origin(const char* host = "127.0.0.1") const {
        return std::string("https://") + host + ":" + std::to_string(port);
    }

    static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        auto* self = static_cast<TestServer*>(data);
        GUri* uri = soup_server_message_get_uri(msg);
        // Counted before the path is looked at, so requests that stall or end in a 404 count too.
        self->hits[std::string(g_uri_get_host(uri)) + " " + path]++;
        const std::string p = path;
        // The query table is null when the URL has no query; a missing key and an empty value both
        // come back as "".
        auto param = [&](const char* key) -> std::string {
            const char* v = query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
            return v ? v : "";
        };
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        if (p == "/hello") {
            soup_message_headers_append(out, "X-Test", "yes");
            soup_server_message_set_status(msg, 200, nullptr);
            soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, "hello", 5);
        } else if (p == "/echo") {
            // Names are put in lower case so that tests can look them up whatever case was sent.
            // Of a header sent several times only the last value is kept.
            json headers = json::object();
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
            const char* name;
            const char* value;
            while (soup_message_headers_iter_next(&it, &name, &value)) headers[g_ascii_strdown(name, -1)] = value;
            SoupMessageBody* body = soup_server_message_get_request_body(msg);
            GBytes* bytes = soup_message_body_flatten(body);
            gsize size = 0;
            // GLib may give a null pointer for an empty body, and a string must not be built from
            // null, hence the fallback below.
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            json reply = {{"method", soup_server_message_get_method(msg)},
                          {"headers", headers},
                          {"body", std::string(data ? data : "", size)}};
            // Possible only now: the reply holds its own copy of the bytes.
            g_bytes_unref(bytes);
            const std::string text = reply.dump();
            soup_server_message_set_status(msg, 200, nullptr);
            soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
        } else if (p == "/redirect") {
            const std::string status = param("status");
            const std::string to = param("to");
            // Without `to` the answer points back at this path, and without `status` it is a 302.
            soup_message_headers_append(out, "Location", to.empty() ? "/redirect" : to.c_str());
            soup_server_message_set_status(msg, status.empty() ? 302 : std::stoi(status), nullptr);
        } else if (p == "/big") {
            // One byte past the cap: 4 * 1024 * 1024 + 1 = 4194305 bytes.
            const std::string big(4 * 1024 * 1024 + 1, 'b');
            soup_server_message_set_status(msg, 200, nullptr);
            soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, big.data(), big.size());
        } else if (p == "/empty") {
            soup_server_message_set_status(msg, 200, nullptr);
            soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, "", 0);
        } else if (p == "/port") {
            // The client's port: a new connection shows as a new one.
            GSocketAddress* peer = soup_server_message_get_remote_address(msg);
            const std::string text =
                peer ? std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(peer))) : "";
            soup_server_message_set_status(msg, 200, nullptr);
            soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
        } else if (p == "/not-modified") {
            soup_server_message_set_status(msg, 304, nullptr);
        } else if (p == "/cookie") {
            // Max-Age makes this a lasting cookie rather than one that ends with the session, and
            // Secure is fitting because the server speaks only HTTPS.
            soup_message_headers_append(out, "Set-Cookie", "session=abc123; Max-Age=3600; Path=/; Secure");
            soup_server_message_set_status(msg, 204, nullptr);
        } else if (p == "/slow") {
            // Never answers.
            soup_server_message_pause(msg);
            // A paused message gets no answer until it is resumed, and nothing here resumes it.
            // The entry is what tests wait for to know that the request has arrived.
            self->stalled.push_back(msg);
        } else if (p == "/slow-body") {
            // The head and the first piece of the body, then nothing more.
            soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
            soup_server_message_set_status(msg, 200, nullptr);
            // The body is never marked complete, so with chunked encoding the client has to go on
            // waiting for the next chunk.
            soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, "first", 5);
        } else {
            soup_server_message_set_status(msg, 404, nullptr);
        }
    }
};

// An HTTPS server that answers every request with the same raw bytes and
// then closes the connection cleanly: answers no real server library
// would send. BEHIND_TLS goes to the socket itself after the answer, where
// the client's TLS layer reads it as a broken record. Served from threads
// of its own, which may outlive this object: what they use belongs to the
// service, which lives until its last thread has ended.
struct RawServer {
    // Belongs to the signal connection on the service and not to RawServer, because the serving
    // threads may still read it after the RawServer is gone.
    struct Shared {
        GTlsCertificate* certificate = nullptr;
        std::string answer;
        std::string behind_tls;
        GCancellable* cancel = g_cancellable_new();
        ~Shared() {
            if (certificate) g_object_unref(certificate);
            g_object_unref(cancel);
        }
    };
    GSocketService* service = nullptr;
    // Borrowed from Shared, which lives as long as the service's signal connection. The destructor
    // may therefore use it only before it drops the service.
    GCancellable* cancel = nullptr;  // the service's
    int port = 0;

    RawServer(const Pki& pki, std::string raw, std::string raw_behind_tls = "") {
        auto shared = std::make_unique<Shared>();
        shared->answer = std::move(raw);
        shared->behind_tls = std::move(raw_behind_tls);
        GError* error = nullptr;
        shared->certificate = g_tls_certificate_new_from_files(pki.path("server.pem").c_str(),
                                                               pki.path("server.key").c_str(), &error);
        // Returning here leaves `service` null and `port` 0, and the unique_ptr frees what was
        // made so far.
        if (!shared->certificate) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // At most four connections are served at once, each on a thread of its own, where blocking
        // calls do not hold up the main loop.
        service = g_threaded_socket_service_new(4);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        // Receives the address really bound. Port 0 was asked for, so this is the only place to
        // learn the number.
        GSocketAddress* bound = nullptr;
        if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        } else {
            port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
            g_object_unref(bound);
        }
        g_object_unref(address);
        g_object_unref(loopback);
        // Taken before release() hands the struct over to the signal connection.
        cancel = shared->cancel;
        // The closure's destroy function deletes Shared when the handler goes away, which happens
        // at the latest when the service is finalized.
        g_signal_connect_data(service, "run", G_CALLBACK(serve), shared.release(),
                              [](gpointer data, GClosure*) { delete static_cast<Shared*>(data); }, GConnectFlags(0));
        g_socket_service_start(service);
    }
    ~RawServer() {
        if (!service) return;
        // Cancelled first, so that threads blocked in a handshake, a read or a write come back and
        // can let go of the service.
        g_cancellable_cancel(cancel);
        g_socket_service_stop(service);
        g_socket_listener_close(G_SOCKET_LISTENER(service));
        g_object_unref(service);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }

    // Runs on a worker thread, so it touches only Shared and the connection. TRUE tells GLib that
    // the connection has been dealt with.
    static gboolean serve(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
        const auto* shared = static_cast<const Shared*>(data);
        GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), shared->certificate, nullptr);
        if (!tls) return TRUE;
        // A client that turns the certificate down fails here; the connection is then just closed
        // without an answer.
        if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), shared->cancel, nullptr)) {
            // The request head, then the canned answer.
            GInputStream* in = g_io_stream_get_input_stream(tls);
            std::string head;
            char c;
            // Read one byte at a time up to the blank line that ends a request head. An end of
            // stream, an error or a cancel ends the loop as well. A request body would be left
            // unread.
            while (head.find("\r\n\r\n") == std::string::npos &&
                   g_input_stream_read(in, &c, 1, shared->cancel, nullptr) == 1)
                head += c;
            g_output_stream_write_all(g_io_stream_get_output_stream(tls), shared->answer.data(), shared->answer.size(),
                                      nullptr, shared->cancel, nullptr);
            if (!shared->behind_tls.empty())
                g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                          shared->behind_tls.data(), shared->behind_tls.size(), nullptr,
                                          shared->cancel, nullptr);
        }
        // Closing the TLS stream first tells the client that the data has ended properly, so an
        // answer without a length is not taken for a broken connection.
        g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls);
        return TRUE;
    }
};

// Compresses in a single call, which works only if the output buffer holds the whole result.
std::string compress(const std::string& text, GZlibCompressorFormat format = G_ZLIB_COMPRESSOR_FORMAT_GZIP) {
    GConverter* compressor = G_CONVERTER(g_zlib_compressor_new(format, -1));
    // Compression can make data longer, as when a gzip stream is packed again; the extra 1024
    // bytes leave room for headers and that growth.
    std::string out(text.size() + 1024, '\0');
    gsize read = 0;
    gsize written = 0;
    const GConverterResult result = g_converter_convert(compressor, text.data(), text.size(), out.data(), out.size(),
                                                        G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    EXPECT_EQ(result, G_CONVERTER_FINISHED);
    g_object_unref(compressor);
    // Cuts the buffer down to the bytes really written, since the zeros behind them would
    // otherwise go out as part of the body.
    out.resize(written);
    return out;
}

// Iterates the default main context until the reply arrives or time runs out.
struct Call {
    // Shared with the reply callback, so a reply that comes after this Call is gone still has a
    // place to be written.
    std::shared_ptr<std::optional<Answer>> out = std::make_shared<std::optional<Answer>>();

    // The command starts right here; wait() only turns the main loop until the reply is in. A Call
    // kept in a variable therefore stands for a request in flight.
    Call(const Plugin& plugin, const std::string& command, json args) {
        Invocation inv{"plugin:http|" + command, std::move(args), AppHandle{},
                       [out = out](Answer a) { *out = std::move(a); }};
        plugin.handle(command, inv);
    }
    bool done() const { return out->has_value(); }
    // The reference points into this Call. Tests copy it into an Answer, because with a temporary
    // Call a bound reference would dangle after the statement.
    const Answer& wait(std::chrono::milliseconds limit = 10s) {
        iterate_until([this] { return done(); }, limit);
        // Turns a missing reply into an ordinary failure, so a test that hangs fails at its own
        // check with this text.
        if (!done()) *out = Answer::fail("test: no answer in time");
        return **out;
    }
};

// Lets the main loop run for a while (servers and closes in flight).
void spin(std::chrono::milliseconds d) {
    // Never blocks in an iteration, so it returns on time even when the main loop has nothing to
    // do.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

// Gives each test a fresh server on two loopback addresses, trust in the run's CA alone, and its
// own cookie file. The certificates in `pki` come from the base class.
class HttpPlugin : public PkiSuite {
protected:

    void SetUp() override {
        ASSERT_EQ(pki->error, "");
        // Two addresses on one port act as two hosts: options() makes the first one the API origin
        // and the second merely another site inside the scope.
        server = std::make_unique<TestServer>(*pki, "server.pem", "server.key", std::vector{"127.0.0.1", "127.0.0.2"});
        ASSERT_NE(server->port, 0);
        GError* error = nullptr;
        trust = g_tls_file_database_new(pki->path("ca.pem").c_str(), &error);
        ASSERT_TRUE(trust) << error->message;
        // The test's name is part of the path, so no test starts with cookies that another one
        // stored.
        jar = pki->dir + "/data/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/cookies.txt";
    }
    void TearDown() override {
        // Gives closes that are still under way a chance to finish before the server goes.
        spin(50ms);
        server.reset();
        if (trust) g_object_unref(trust);
    }

    HttpClientOptions options() {
        HttpClientOptions o;
        // Scope entries carry the port too, so another server on the same address lies outside the
        // scope.
        o.scope = {server->origin("127.0.0.1") + "/**", server->origin("127.0.0.2") + "/**"};
        o.api_origin = server->origin("127.0.0.1");
        o.cookie_jar = jar;
        o.tls_database = trust;
        return o;
    }

    // fetch + fetch_send; the head, or the failure text.
    Answer send(const Plugin& p, json request, uint64_t* rid = nullptr) {
        // A refused request already fails at this step and has no id to send; its error is handed
        // back as if it were the answer.
        const Answer created = Call(p, "fetch", std::move(request)).wait();
        if (!created.ok) return created;
        // Passed out for callers that need the id of the request itself and not just the head.
        if (rid) *rid = created.value.get<uint64_t>();
        return Call(p, "fetch_send", {{"rid", created.value}}).wait();
    }
    std::string body(const Plugin& p, const Answer& head) {
        // The head carries the id under which the body is read. A failed read is recorded here and
        // gives "", so callers can compare the text directly.
        const Answer b = Call(p, "fetch_read_body", {{"rid", head.value["rid"]}}).wait();
        EXPECT_TRUE(b.ok) << b.error;
        return b.ok ? b.value.get<std::string>() : "";
    }

    std::unique_ptr<TestServer> server;
    GTlsDatabase* trust = nullptr;
    std::string jar;
};

// Finds the first header of that name, whatever its case. A missing header and an empty one both
// give "".
std::string header(const Answer& head, std::string_view name) {
    for (const auto& h : head.value["headers"])
        if (g_ascii_strcasecmp(h[0].get<std::string>().c_str(), std::string(name).c_str()) == 0) return h[1];
    return "";
}

TEST_F(HttpPlugin, AnswersStatusHeadersAndBody) {
    const Plugin p = http_plugin(options());
    const Answer head = send(p, {{"url", server->origin() + "/hello"}, {"method", "get"}, {"maxRedirections", 0u}});
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_EQ(head.value["statusText"], "OK");
    EXPECT_EQ(head.value["url"], server->origin() + "/hello");
    EXPECT_EQ(header(head, "x-test"), "yes");
    // Takes the body away, which the check after it depends on.
    EXPECT_EQ(body(p, head), "hello");
    // The body is read once; the request is then gone.
    EXPECT_FALSE(Call(p, "fetch_read_body", {{"rid", head.value["rid"]}}).wait().ok);
}

TEST_F(HttpPlugin, SendsMethodHeadersAndBody) {
    const Plugin p = http_plugin(options());
    const Answer head = send(p, {{"url", server->origin("127.0.0.2") + "/echo"},
                                 {"method", "POST"},
                                 {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                                          json::array({"X-Tesmora-Client", "desktop"})})},
                                 {"body", R"({"a":1})"},
                                 {"maxRedirections", 0u}});
    ASSERT_TRUE(head.ok) << head.error;
    // The /echo path answers with what the server received, so the checks below are about what
    // went over the wire and not about what was asked for.
    const json echo = json::parse(body(p, head));
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["headers"]["content-type"], "application/json");
    EXPECT_EQ(echo["headers"]["x-tesmora-client"], "desktop");
    EXPECT_EQ(echo["body"], R"({"a":1})");
}

TEST_F(HttpPlugin, RefusesEverythingOutsideTheScopeBeforeSending) {
    // Same address and certificate as the main server but another port, so only the port can be
    // the reason for a refusal.
    TestServer other(*pki, "server.pem", "server.key", {"127.0.0.1"});
    const Plugin p = http_plugin(options());
    const std::string port = std::to_string(server->port);
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {server->origin("127.0.0.1") + "/hello", true},
        {server->origin("127.0.0.2") + "/any/path/hello?x=1", true},
        {"http://127.0.0.1:" + port + "/hello", false},                  // plain http
        {"https://localhost:" + port + "/hello", false},                 // another host
        {"https://127.0.0.1:" + std::to_string(other.port) + "/hello", false},  // another port
        {"https://127.0.0.1/hello", false},                              // the default port is not the scope's
        {"https://user@127.0.0.1:" + port + "/hello", false},            // user-info
        {"https://user:pw@127.0.0.1:" + port + "/hello", false},
        {"https://@127.0.0.1:" + port + "/hello", false},
        {"not a url", false},
        {server->origin("127.0.0.1") + std::string("/hello\0.evil.example/", 20), false},  // cut short by a NUL
        {server->origin("127.0.0.1") + "/hello HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /hello", false},
        {server->origin("127.0.0.1") + "/hello?x=\n", false},
        {server->origin("127.0.0.1") + "/hello#\x7f", false},
    };
    for (const auto& c : cases) {
        // Only `fetch` is called, not `fetch_send`: the refusal has to come when the request is
        // created, before any connection is made.
        const Answer a = Call(p, "fetch", {{"url", c.url}}).wait();
        EXPECT_EQ(a.ok, c.allowed) << c.url << ": " << a.error;
        // NUL is looked for first because it has a message of its own, although it would count as
        // a control byte too.
        if (c.url.find('\0') != std::string::npos) {
            EXPECT_EQ(a.error, "invalid URL: it contains a NUL character");
        } else if (has_control_byte(c.url)) {
            EXPECT_EQ(a.error, "invalid URL: it contains a control character");
        } else if (!c.allowed && c.url != "not a url") {
            // "not a url" is left out of the exact comparison; for that case only the refusal
            // itself is checked.
            EXPECT_EQ(a.error, "url not allowed by the HTTP scope: " + c.url);
        }
        // An allowed request was created but never sent, so it is cancelled rather than left
        // behind in the plugin.
        if (a.ok) Call(p, "fetch_cancel", {{"rid", a.value}}).wait();
    }
    EXPECT_TRUE(other.hits.empty());
}

TEST_F(HttpPlugin, RedirectIsAnsweredAsItIsWithZeroRedirections) {
    const Plugin p = http_plugin(options());
    const std::string target = server->origin() + "/hello";
    const Answer head = send(p, {{"url", server->origin() + "/redirect?to=" + target}, {"maxRedirections", 0u}});
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(head.value["status"], 302);
    EXPECT_EQ(header(head, "location"), target);
    // Indexing the map adds a missing key with count 0, so this also holds when the path was never
    // asked for.
    EXPECT_EQ(server->hits["127.0.0.1 /hello"], 0);
}

// The session keeps two connections per host: bodies nobody reads must not
// hold them, or every later request to the host waits out its time limit.
TEST_F(HttpPlugin, UnreadBodiesNeverHoldAConnection) {
    auto o = options();
    // Less than the 10 s that wait() allows, so a held connection shows up as the plugin's own
    // time limit.
    o.time_limit = 5s;
    const Plugin p = http_plugin(o);
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "/hello", 200, "hello"}, {"HEAD", "/hello", 200, ""}, {"GET", "/cookie", 204, ""},
        {"GET", "/empty", 200, ""},      {"GET", "/not-modified", 304, ""},
    };
    for (const auto& c : cases) {
        std::vector<Answer> unread;
        // One more than the two connections per host: if unread answers held theirs, the third
        // request would find none free.
        for (int i = 0; i < 3; ++i) {
            unread.push_back(send(p, {{"url", server->origin() + c.path}, {"method", c.method}}));
            ASSERT_TRUE(unread.back().ok) << c.method << " " << c.path << " #" << i << ": " << unread.back().error;
            EXPECT_EQ(unread.back().value["status"], c.status);
        }
        const Answer next = send(p, {{"url", server->origin() + "/echo"}});
        ASSERT_TRUE(next.ok) << c.method << " " << c.path << ": " << next.error;
        EXPECT_EQ(json::parse(body(p, next))["method"], "GET");
        // What was read in is still there for a late reader.
        EXPECT_EQ(body(p, unread.front()), c.body) << c.method << " " << c.path;
    }
}

TEST_F(HttpPlugin, ATunnelChangeDropsKeptConnectionsAndRequestsInFlight) {
    const Plugin p = http_plugin(options());
    // Gives the client port the server saw, or a text starting with "failed". Equal ports mean
    // that the same connection was used again.
    const auto port = [&] {
        const Answer a = send(p, {{"url", server->origin() + "/port"}});
        return a.ok ? body(p, a) : "failed: " + a.error;
    };
    const std::string first = port();
    ASSERT_EQ(port(), first) << "a kept connection is reused";
    Call stalled(p, "fetch", {{"url", server->origin() + "/slow"}});
    ASSERT_TRUE(stalled.wait().ok);
    Call sending(p, "fetch_send", {{"rid", stalled.wait().value}});
    // The request must have reached the server before the connections are dropped, or it would not
    // yet be in flight.
    iterate_until([&] { return !server->stalled.empty(); }, 10s);
    ASSERT_FALSE(server->stalled.empty());

    // Takes no plugin argument: it is called for the whole process, as a change of tunnel affects
    // every connection.
    http_plugin_drop_connections();
    EXPECT_FALSE(sending.wait().ok) << "the request in flight ends";
    const std::string after = port();
    EXPECT_NE(after, first);
    // A failure text differs from the first port as well, so the inequality above does not prove
    // on its own that a new connection worked.
    EXPECT_EQ(after.find("failed"), std::string::npos) << after;
}

TEST_F(HttpPlugin, ABodyPastTheCapFailsAndFreesItsConnection) {
    const Plugin p = http_plugin(options());
    const Answer head = send(p, {{"url", server->origin() + "/big"}});
    // The head arrives in good order; it is only the reading of the body that reports the size.
    ASSERT_TRUE(head.ok) << head.error;
    const Answer b = Call(p, "fetch_read_body", {{"rid", head.value["rid"]}}).wait();
    EXPECT_EQ(b.error, "error reading response body for url (" + server->origin() + "/big): response body larger than 4 MiB");
    const Answer after = send(p, {{"url", server->origin() + "/hello"}});
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(body(p, after), "hello");
}

// Browsers keep these to themselves; so do we. Authorization goes to the
// API host only.
TEST_F(HttpPlugin, HeadersAPageMayNotSet) {
    const Plugin p = http_plugin(options());
    const std::string api = server->origin("127.0.0.1") + "/echo";
    const std::string site = server->origin("127.0.0.2") + "/echo";
    struct Case {
        std::string url;
        const char* name;
        const char* value;
        std::string error;  // empty: sent
    };
    // X-HTTP-Method-Override is judged by its value: a list naming TRACE is refused, PATCH goes
    // through. Authorization is judged by the target, and the error repeats the name in the case
    // the page used.
    const Case cases[] = {
        {api, "Host", "evil.example", "header Host cannot be set by the page"},
        {api, "host", "evil.example", "header host cannot be set by the page"},
        {api, "Connection", "close", "header Connection cannot be set by the page"},
        {api, "Content-Length", "3", "header Content-Length cannot be set by the page"},
        {api, "Cookie", "session=x", "header Cookie cannot be set by the page"},
        {api, "Transfer-Encoding", "chunked", "header Transfer-Encoding cannot be set by the page"},
        {api, "Proxy-Authorization", "Basic eA==", "header Proxy-Authorization cannot be set by the page"},
        {api, "Sec-Fetch-Site", "none", "header Sec-Fetch-Site cannot be set by the page"},
        {api, "X-HTTP-Method-Override", "GET, TRACE", "header X-HTTP-Method-Override cannot be set by the page"},
        {api, "X-HTTP-Method-Override", "PATCH", ""},
        {api, "Authorization", "Bearer t", ""},
        {site, "Authorization", "Bearer t", "header Authorization is sent only to the API host"},
        {site, "authorization", "Bearer t", "header Authorization is sent only to the API host"},
    };
    for (const auto& c : cases) {
        // Either step may fail, since send() returns the first failure; for refused headers only
        // the text is compared.
        const Answer head = send(p, {{"url", c.url}, {"headers", json::array({json::array({c.name, c.value})})}});
        if (!c.error.empty()) {
            EXPECT_EQ(head.error, c.error) << c.name << ": " << c.value;
            continue;
        }
        ASSERT_TRUE(head.ok) << c.name << ": " << head.error;
        EXPECT_EQ(json::parse(body(p, head))["headers"][g_ascii_strdown(c.name, -1)], c.value);
    }
    // Both requests to the second host were refused, so not even one without the header may have
    // reached it.
    EXPECT_EQ(server->hits["127.0.0.2 /echo"], 0);
}

TEST_F(HttpPlugin, DefaultRedirectsKeepAuthorizationOnlyWithinOneOrigin) {
    const Plugin p = http_plugin(options());
    const json headers =
        json::array({json::array({"Authorization", "Bearer secret-token"}), json::array({"X-Keep", "1"})});
    // Within the API origin the token follows the redirect, to the second host it does not. X-Keep
    // arrives both times, so only Authorization is dropped and not the whole set of headers.
    for (const auto& [target, keeps] :
         {std::pair{server->origin("127.0.0.1") + "/echo", true}, std::pair{server->origin("127.0.0.2") + "/echo", false}}) {
        const Answer head =
            send(p, {{"url", server->origin("127.0.0.1") + "/redirect?status=307&to=" + target}, {"headers", headers}});
        ASSERT_TRUE(head.ok) << head.error;
        EXPECT_EQ(head.value["status"], 200);
        // The reported address is where the redirect ended, not the one first asked for.
        EXPECT_EQ(head.value["url"], target);
        const json echo = json::parse(body(p, head));
        EXPECT_EQ(echo["headers"].contains("authorization"), keeps) << target;
        EXPECT_EQ(echo["headers"]["x-keep"], "1");
    }
}

TEST_F(HttpPlugin, DefaultRedirectsAreCheckedAgainstTheScopeOnEveryHop) {
    TestServer other(*pki, "server.pem", "server.key", {"127.0.0.1"});
    const Plugin p = http_plugin(options());
    const std::string outside = other.origin() + "/hello";
    // The first hop is inside the scope, the second leaves it.
    const std::string inner = server->origin("127.0.0.2") + "/redirect?to=" + outside;
    // The inner address has a query of its own. Escaped, it travels as one value of the outer
    // `to`, and the server gets it back unescaped.
    gchar* escaped = g_uri_escape_string(inner.c_str(), nullptr, FALSE);
    const std::string url = server->origin() + "/redirect?to=" + escaped;
    g_free(escaped);
    const Answer head = send(p, {{"url", url}});
    EXPECT_FALSE(head.ok);
    // The message names the hop that sent the forbidden redirect, not the address the page asked
    // for.
    EXPECT_EQ(head.error, "error following redirect for url (" + server->origin("127.0.0.2") +
                              "/redirect?to=" + outside + "): redirect to " + outside + " is outside the HTTP scope");
    // The hop inside the scope was made exactly once, and the server outside it was never
    // contacted.
    EXPECT_EQ(server->hits["127.0.0.2 /redirect"], 1);
    EXPECT_TRUE(other.hits.empty());
}

TEST_F(HttpPlugin, SeeOtherTurnsAPostIntoAGetAndEndlessRedirectsEnd) {
    const Plugin p = http_plugin(options());
    // The 303 makes the follow-up a GET, so the body has to go, and with it the Content-Type that
    // described it.
    const Answer head = send(p, {{"url", server->origin() + "/redirect?status=303&to=/echo"},
                                 {"method", "POST"},
                                 {"headers", json::array({json::array({"Content-Type", "text/plain"})})},
                                 {"body", "payload"}});
    ASSERT_TRUE(head.ok) << head.error;
    const json echo = json::parse(body(p, head));
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["body"], "");
    EXPECT_FALSE(echo["headers"].contains("content-type"));

    const std::string loop = server->origin() + "/redirect?to=/redirect";
    // The 303 above already counted on this path, so the loop is measured as a difference.
    const int before = server->hits["127.0.0.1 /redirect"];
    const Answer endless = send(p, {{"url", loop}, {"maxRedirections", 3u}});
    EXPECT_FALSE(endless.ok);
    EXPECT_NE(endless.error.find("too many redirects"), std::string::npos) << endless.error;
    EXPECT_EQ(server->hits["127.0.0.1 /redirect"] - before, 4);  // the request and three hops
}

TEST_F(HttpPlugin, CookieJarFileIsPrivate) {
    const Plugin p = http_plugin(options());
    const Answer head = send(p, {{"url", server->origin() + "/cookie"}, {"maxRedirections", 0u}});
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(head.value["status"], 204);
    struct stat st {};
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner may read and write, group and others get
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream file(jar);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("abc123"), std::string::npos);
    // And it is sent back.
    const Answer again = send(p, {{"url", server->origin() + "/echo"}});
    ASSERT_TRUE(again.ok) << again.error;
    // Only name and value go back; Max-Age, Path and Secure are instructions to the client and are
    // not sent.
    EXPECT_EQ(json::parse(body(p, again))["headers"]["cookie"], "session=abc123");
}

TEST_F(HttpPlugin, DefaultCookieJarLivesInTheUserDataDirectory) {
    // The identifier becomes a directory of its own, so programs with different identifiers do not
    // share a jar.
    EXPECT_EQ(default_cookie_jar_path("org.example.app"),
              std::string(g_get_user_data_dir()) + "/org.example.app/cookies.txt");
}

TEST_F(HttpPlugin, TimeLimitCoversTheSendAndTheBody) {
    // Long enough for a loopback handshake on a busy machine.
    auto o = options();
    o.time_limit = 1s;
    const Plugin p = http_plugin(o);
    const auto started = std::chrono::steady_clock::now();
    const Answer slow = send(p, {{"url", server->origin() + "/slow"}});
    EXPECT_EQ(slow.error, "error sending request for url (" + server->origin() + "/slow): operation timed out");
    // Well under the 10 s of wait(), so it was the plugin's limit that ended the request and not
    // the test's.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    const Answer head = send(p, {{"url", server->origin() + "/slow-body"}});
    // The head comes in time, so the limit has to run on into the body; the message then speaks of
    // reading instead of sending.
    ASSERT_TRUE(head.ok) << head.error;
    const Answer b = Call(p, "fetch_read_body", {{"rid", head.value["rid"]}}).wait();
    EXPECT_EQ(b.error,
              "error reading response body for url (" + server->origin() + "/slow-body): operation timed out");
}

TEST_F(HttpPlugin, CancelEndsASendOrABodyReadAtOnce) {
    const Plugin p = http_plugin(options());
    const Answer created = Call(p, "fetch", {{"url", server->origin() + "/slow"}}).wait();
    ASSERT_TRUE(created.ok);
    // Kept in a variable and not waited for, because the request must still be open when the
    // cancel comes.
    Call sending(p, "fetch_send", {{"rid", created.value}});
    // Runs the main loop so that the request really gets under way; otherwise the cancel would
    // meet one that had not started.
    spin(100ms);
    EXPECT_FALSE(sending.done());
    EXPECT_TRUE(Call(p, "fetch_cancel", {{"rid", created.value}}).wait().ok);
    // The server never answers /slow, so a reply within 1 s can only come from the cancel.
    EXPECT_EQ(sending.wait(1s).error, "request cancelled");
    // A cancelled id is gone and cannot be sent again.
    EXPECT_FALSE(Call(p, "fetch_send", {{"rid", created.value}}).wait().ok);

    const Answer head = send(p, {{"url", server->origin() + "/slow-body"}});
    ASSERT_TRUE(head.ok) << head.error;
    // The first piece of the body has been sent and no more follows, so this read stays open until
    // it is cancelled.
    Call reading(p, "fetch_read_body", {{"rid", head.value["rid"]}});
    spin(100ms);
    EXPECT_FALSE(reading.done());
    EXPECT_TRUE(Call(p, "fetch_cancel", {{"rid", head.value["rid"]}}).wait().ok);
    EXPECT_EQ(reading.wait(1s).error, "request cancelled");

    // A body nobody wants is dropped, and cancelling twice is harmless.
    const Answer unread = send(p, {{"url", server->origin() + "/hello"}});
    ASSERT_TRUE(unread.ok);
    EXPECT_TRUE(Call(p, "fetch_cancel_body", {{"rid", unread.value["rid"]}}).wait().ok);
    // The id is no longer known by now, yet the answer is still a success: a page need not keep
    // track of what it has already dropped.
    EXPECT_TRUE(Call(p, "fetch_cancel_body", {{"rid", unread.value["rid"]}}).wait().ok);
    EXPECT_FALSE(Call(p, "fetch_read_body", {{"rid", unread.value["rid"]}}).wait().ok);
}

TEST_F(HttpPlugin, RefusesBadArguments) {
    const Plugin p = http_plugin(options());
    const std::string url = server->origin() + "/hello";
    EXPECT_EQ(Call(p, "fetch", json::object()).wait().error,
              "invalid args `url` for command `fetch`: command fetch missing required key url");
    // Accepted as it is, the line break would end this header and start a second one of the page's
    // choosing.
    EXPECT_EQ(Call(p, "fetch", {{"url", url}, {"headers", json::array({json::array({"X-Bad", "a\r\nInjected: 1"})})}}).wait().error,
              "invalid value for header X-Bad");
    EXPECT_EQ(Call(p, "fetch", {{"url", url}, {"headers", json::array({json::array({"Bad Name", "v"})})}}).wait().error,
              "invalid header name: Bad Name");
    EXPECT_FALSE(Call(p, "fetch", {{"url", url}, {"method", "GE T"}}).wait().ok);
    // The methods fetch forbids, in any case, as it forbids their overrides.
    for (const char* method : {"TRACE", "trace", "TRACK", "track", "Track", "CONNECT", "connect"})
        EXPECT_EQ(Call(p, "fetch", {{"url", url}, {"method", method}}).wait().error,
                  std::string("HTTP method ") + method + " cannot be used by the page");
    EXPECT_FALSE(Call(p, "fetch", {{"url", url}, {"maxRedirections", -1}}).wait().ok);
    // The id must be a number; the same digits as a string are refused.
    EXPECT_FALSE(Call(p, "fetch_send", {{"rid", "1"}}).wait().ok);
    EXPECT_EQ(Call(p, "reveal", json::object()).wait().error, "plugin:http|reveal is not available in this program");
}

// Real failures, and the words the interface looks for in each.
TEST_F(HttpPlugin, FailureTextsOfRealFailures) {
    // A bound socket that does not listen refuses connections.
    GError* error = nullptr;
    GSocket* closed = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    ASSERT_TRUE(closed);
    GSocketAddress* any = g_inet_socket_address_new_from_string("127.0.0.1", 0);
    // Binding keeps the port reserved until the socket is released at the end, so no other program
    // can start listening on it during the test.
    ASSERT_TRUE(g_socket_bind(closed, any, FALSE, &error));
    g_object_unref(any);
    GSocketAddress* bound = g_socket_get_local_address(closed, &error);
    const int refused_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);

    // Serves the self-signed certificate, which the client's trust database does not vouch for.
    TestServer rogue(*pki, "rogue.pem", "rogue.key", {"127.0.0.1"});
    const std::string refused = "https://127.0.0.1:" + std::to_string(refused_port) + "/";
    // An empty label: the system resolver refuses the name without asking
    // any name server.
    const std::string unknown = "https://bad..name/";

    auto o = options();
    o.scope.push_back(refused + "**");
    o.scope.push_back(rogue.origin() + "/**");
    o.scope.push_back(unknown + "**");
    const Plugin p = http_plugin(o);
    // Shortened only after `p` is made: the short limit is for the /slow case, while lookups and
    // handshakes get the usual time.
    o.time_limit = 500ms;
    const Plugin hasty = http_plugin(o);

    struct Case {
        std::string url;
        std::string expected;  // exact text, or words it must contain
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {refused, "error sending request for url (" + refused + "): tcp connect error: Connection refused (os error 111)", {}},
        {unknown, "", {"error sending request for url (" + unknown + "): ", "dns error", "failed to lookup address information"}},
        {rogue.origin() + "/hello", "", {"error sending request for url (" + rogue.origin() + "/hello): ", "tls", "certificate", "unknown issuer"}},
        {server->origin() + "/slow", "error sending request for url (" + server->origin() + "/slow): operation timed out", {}},
    };
    for (const auto& c : cases) {
        const Answer a = send(c.url.ends_with("/slow") ? hasty : p, {{"url", c.url}});
        ASSERT_FALSE(a.ok) << c.url;
        // An empty `expected` means that the wording comes partly from the system or a library, so
        // only the words the interface relies on are checked.
        if (!c.expected.empty()) {
            EXPECT_EQ(a.error, c.expected);
        }
        for (const auto& w : c.words) EXPECT_NE(a.error.find(w), std::string::npos) << a.error << " lacks " << w;
    }
    // The handshake failed, so no request may have been sent over that connection.
    EXPECT_TRUE(rogue.hits.empty());
    g_object_unref(closed);
}

// A body is whole or it is an error: neither a body cut short nor a
// compressed stream that stops part-way reads as complete.
TEST_F(HttpPlugin, ABodyCutShortIsAnError) {
    // Text that does not compress away, so that half of its gzip stream is
    // about half of it.
    std::string text;
    // Stepping by 7919 modulo 100003 gives scattered numbers (0, 7919, 15838, ...) that are the
    // same on every run.
    for (int i = 0; i < 2000; ++i) text += std::to_string(i * 7919 % 100003) + ",";
    // Fixes the length at exactly 12000 bytes, whatever the numbers add up to.
    text.resize(12000);
    const std::string packed = compress(text);
    const std::string half = packed.substr(0, packed.size() / 2);
    // The announced length is taken from the bytes really sent, so with this helper the framing is
    // right and only the content can be at fault.
    auto answer = [](const std::string& headers, const std::string& body) {
        return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    struct Case {
        std::string name;
        std::string raw;
        std::string body;   // when whole
        std::string error;  // the cause, when not
    };
    // Two checks are told apart here. A Content-Length larger than what arrives is reported with
    // both numbers, even for gzip. When the framing is right, or there is no length at all, only
    // the decoder can notice that the stream stops early.
    const Case cases[] = {
        {"plain", answer("", "0123456789"), "0123456789", ""},
        {"gzip", answer("Content-Encoding: gzip\r\n", packed), text, ""},
        {"deflate", answer("Content-Encoding: deflate\r\n", compress(text, G_ZLIB_COMPRESSOR_FORMAT_ZLIB)), text, ""},
        {"shorter than announced",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789", "",
         "response body shorter than announced: 10 of 100 bytes"},
        {"gzip shorter than announced",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
             "\r\nConnection: close\r\n\r\n" + half,
         "", "response body shorter than announced: " + std::to_string(half.size()) + " of " +
                 std::to_string(packed.size()) + " bytes"},
        {"gzip stream cut in half", answer("Content-Encoding: gzip\r\n", half), "",
         "compressed response body cut short"},
        {"gzip cut in half, then the connection ends",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + half, "",
         "compressed response body cut short"},
        {"not gzip at all", answer("Content-Encoding: gzip\r\n", "0123456789"), "",
         "error decoding response body: "},
        {"an encoding never asked for", answer("Content-Encoding: br\r\n", "0123456789"), "",
         "unsupported content encoding: br"},
    };
    for (const auto& c : cases) {
        // Sends one fixed answer for its whole life, so each case needs its own server, and its
        // new port has to be added to the scope.
        RawServer raw(*pki, c.raw);
        ASSERT_NE(raw.port, 0);
        auto o = options();
        o.scope.push_back(raw.origin() + "/**");
        const Plugin p = http_plugin(o);
        const Answer head = send(p, {{"url", raw.origin() + "/"}});
        // Even the damaged answers have a good head, so the send succeeds and the error belongs to
        // the body.
        ASSERT_TRUE(head.ok) << c.name << ": " << head.error;
        const Answer b = Call(p, "fetch_read_body", {{"rid", head.value["rid"]}}).wait();
        if (c.error.empty()) {
            ASSERT_TRUE(b.ok) << c.name << ": " << b.error;
            EXPECT_EQ(b.value.get<std::string>(), c.body) << c.name;
        } else {
            EXPECT_FALSE(b.ok) << c.name << " read as whole";
            // Compared by its beginning, because a decoding error goes on with the library's own
            // words.
            EXPECT_TRUE(b.error.starts_with("error reading response body for url (" + raw.origin() + "/): " + c.error))
                << c.name << ": " << b.error;
        }
    }
    // Compressed bodies are asked for only in the forms decoded here.
    const Plugin p = http_plugin(options());
    const Answer echo = send(p, {{"url", server->origin() + "/echo"}});
    ASSERT_TRUE(echo.ok) << echo.error;
    EXPECT_EQ(json::parse(body(p, echo))["headers"]["accept-encoding"], "gzip, deflate");
}

// Answers as servers send them: deflate with or without its zlib header,
// codings stacked (undone in reverse order, up to four), and the framing
// of the body by Content-Length, which is one number or an error in words,
// never a body cut short or run on. Where libsoup itself refuses an
// answer, the page gets its refusal at the send.
TEST_F(HttpPlugin, CompressedAndFramedAnswers) {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += std::to_string(i * 7919 % 100003) + ";";
    const std::string zlib = compress(text, G_ZLIB_COMPRESSOR_FORMAT_ZLIB);
    const std::string raw_deflate = compress(text, G_ZLIB_COMPRESSOR_FORMAT_RAW);
    // Used alone, as the inner layer of `gzip_gzip`, and where one layer fewer is sent than the
    // header names.
    const std::string gzip = compress(text);
    const std::string gzip_gzip = compress(gzip);
    // Deflate was applied first and gzip on top. The header lists them in that order, so the
    // reader has to undo gzip first.
    const std::string gzip_of_raw = compress(raw_deflate);
    std::string five = text;
    // Each round packs the result of the one before; the fifth layer is one more than the reader
    // undoes.
    for (int i = 0; i < 5; ++i) five = compress(five);
    std::string four = text;
    for (int i = 0; i < 4; ++i) four = compress(four);
    auto answer = [](const std::string& headers, const std::string& body) {
        return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    // Leaves the length headers to the case, so that they can contradict each other or the body.
    // With an empty string the end of the connection ends the body.
    auto framed = [](const std::string& lengths, const std::string& body) {
        return "HTTP/1.1 200 OK\r\n" + lengths + "Connection: close\r\n\r\n" + body;
    };
    // Tells where the outcome shows: a whole body, a failure at the send, or a failure when the
    // body is read.
    enum class Where { Whole, Head, Body };
    struct Case {
        std::string name;
        std::string raw;
        Where where;
        std::string expected;  // the body when whole, else the failure's cause
    };
    // Lengths are compared as values: 10 given twice is fine, while 3 and 10 conflict in either
    // order, and so do 10 and 0. Signs and numbers too large to hold make the length invalid
    // instead of being cut to something usable.
    const Case cases[] = {
        {"deflate with its zlib header", answer("Content-Encoding: deflate\r\n", zlib), Where::Whole, text},
        {"deflate without the zlib header", answer("Content-Encoding: deflate\r\n", raw_deflate), Where::Whole, text},
        {"gzip, gzip", answer("Content-Encoding: gzip, gzip\r\n", gzip_gzip), Where::Whole, text},
        {"gzip twice, in two headers", answer("Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", gzip_gzip),
         Where::Whole, text},
        {"deflate then gzip", answer("Content-Encoding: deflate, gzip\r\n", gzip_of_raw), Where::Whole, text},
        {"identity among them", answer("Content-Encoding: identity, gzip\r\n", gzip), Where::Whole, text},
        {"four layers", answer("Content-Encoding: gzip, gzip, gzip, gzip\r\n", four), Where::Whole, text},
        {"five layers", answer("Content-Encoding: gzip, gzip, gzip, gzip, gzip\r\n", five), Where::Body,
         "too many content encodings: gzip, gzip, gzip, gzip, gzip"},
        {"the inner stream cut short",
         answer("Content-Encoding: gzip, gzip\r\n", compress(gzip.substr(0, gzip.size() / 2))), Where::Body,
         "compressed response body cut short"},
        {"the outer stream cut short",
         framed("Content-Encoding: gzip, gzip\r\n", gzip_gzip.substr(0, gzip_gzip.size() / 2)), Where::Body,
         "compressed response body cut short"},
        {"headerless deflate cut short", answer("Content-Encoding: deflate\r\n", raw_deflate.substr(0, 200)),
         Where::Body, "compressed response body cut short"},
        {"deflate of one byte", answer("Content-Encoding: deflate\r\n", "x"), Where::Body,
         "compressed response body cut short"},
        {"gzip named, one layer sent", answer("Content-Encoding: gzip, gzip\r\n", gzip), Where::Body,
         "error decoding response body: "},
        {"one length, given twice", framed("Content-Length: 10\r\nContent-Length: 10\r\n", "0123456789"),
         Where::Whole, "0123456789"},
        // libsoup reads a header as one number: a list in one line it
        // refuses at the send.
        {"one length, listed twice in one line", framed("Content-Length: 10, 10\r\n", "0123456789"), Where::Head,
         "error sending request for url"},
        {"lengths 3 and 10", framed("Content-Length: 3\r\nContent-Length: 10\r\n", "0123456789"), Where::Body,
         "conflicting Content-Length values: 3 and 10"},
        {"lengths 10 and 3", framed("Content-Length: 10\r\nContent-Length: 3\r\n", "0123456789"), Where::Body,
         "conflicting Content-Length values: 10 and 3"},
        {"lengths 10 and 0", framed("Content-Length: 10\r\nContent-Length: 0\r\n", "0123456789"), Where::Body,
         "conflicting Content-Length values: 10 and 0"},
        {"a negative length", framed("Content-Length: -5\r\n", "abc"), Where::Body, "invalid Content-Length"},
        {"a signed length", framed("Content-Length: +3\r\n", "abc"), Where::Body, "invalid Content-Length"},
        {"a length past any file", framed("Content-Length: 99999999999999999999\r\n", "abc"), Where::Body,
         "invalid Content-Length"},
        {"a word for a length", framed("Content-Length: three\r\n", "abc"), Where::Head,
         "error sending request for url"},
        {"a number and a word", framed("Content-Length: 3\r\nContent-Length: x\r\n", "abc"), Where::Head,
         "error sending request for url"},
    };
    for (const auto& c : cases) {
        RawServer raw(*pki, c.raw);
        ASSERT_NE(raw.port, 0);
        auto o = options();
        o.scope.push_back(raw.origin() + "/**");
        const Plugin p = http_plugin(o);
        const Answer head = send(p, {{"url", raw.origin() + "/"}});
        if (c.where == Where::Head) {
            // A case that wrongly succeeds prints only the first 80 characters of its answer.
            EXPECT_FALSE(head.ok) << c.name << ": answered " << head.value.dump().substr(0, 80);
            EXPECT_TRUE(head.error.starts_with(c.expected)) << c.name << ": " << head.error;
            // There is no head and so no id under which a body could be read.
            continue;
        }
        ASSERT_TRUE(head.ok) << c.name << ": " << head.error;
        const Answer b = Call(p, "fetch_read_body", {{"rid", head.value["rid"]}}).wait();
        if (c.where == Where::Whole) {
            EXPECT_TRUE(b.ok) << c.name << ": " << b.error;
            if (b.ok) {
                EXPECT_EQ(b.value.get<std::string>(), c.expected) << c.name;
            }
        } else {
            EXPECT_FALSE(b.ok) << c.name << " read as whole: " << (b.ok ? b.value.dump().substr(0, 80) : "");
            // The cause follows a fixed beginning that names the address, so the check covers both
            // and leaves the end of the text open.
            EXPECT_TRUE(b.error.starts_with("error reading response body for url (" + raw.origin() + "/): " + c.expected))
                << c.name << ": " << b.error;
        }
    }
}

// A TLS failure is named by the stage it came in: past the handshake, in
// the answer's head or in its body, it is not a handshake error.
TEST_F(HttpPlugin, ATlsFailurePastTheHandshakeIsNamedSo) {
    // Plain text where the client expects a TLS record, sent after the handshake and after a
    // proper answer.
    const std::string broken = "not a TLS record\r\n\r\n";
    struct Case {
        std::string name;
        std::string answer;
        bool in_body;
    };
    // The first case has to fail while the send is still going on. The second announces 100 bytes
    // and delivers 10 before the broken bytes, so its head is already answered when the failure
    // comes.
    const Case cases[] = {
        {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         false},
        {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true},
    };
    for (const auto& c : cases) {
        RawServer raw(*pki, c.answer, broken);
        ASSERT_NE(raw.port, 0);
        auto o = options();
        o.scope.push_back(raw.origin() + "/**");
        const Plugin p = http_plugin(o);
        const Answer head = send(p, {{"url", raw.origin() + "/"}});
        // Checks the stage as well: the send succeeds exactly when the failure belongs to the
        // body.
        ASSERT_EQ(head.ok, c.in_body) << c.name << ": " << head.error;
        const std::string text =
            head.ok ? Call(p, "fetch_read_body", {{"rid", head.value["rid"]}}).wait().error : head.error;
        // Both stages must say "tls connection error"; the words "tls handshake error" are kept
        // for failures during the handshake.
        const std::string expected = std::string(c.in_body ? "error reading response body" : "error sending request") +
                                     " for url (" + raw.origin() + "/): tls connection error: ";
        EXPECT_TRUE(text.starts_with(expected)) << c.name << ": " << text;
    }
}

// The mapping for failures a loopback test cannot cause.
TEST(HttpErrors, CausesCarryTheInterfaceKeywords) {
    // Holds what GLib reports plus the stage the request had reached; the table pairs this with
    // the text the page gets.
    struct Case {
        GQuark domain;
        int code;
        const char* message;
        HttpStage stage;
        const char* expected;
    };
    const Case cases[] = {
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "Could not connect to 10.0.0.1: Network is unreachable",
         HttpStage::Connecting, "tcp connect error: Network is unreachable (os error 101)"},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, "Could not connect to 10.0.0.1: No route to host",
         HttpStage::Connecting, "tcp connect error: No route to host (os error 113)"},
        {G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Error connecting: Invalid argument", HttpStage::Connecting,
         "tcp connect error: Invalid argument (os error 22)"},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Could not connect: Connection timed out", HttpStage::Connecting,
         "tcp connect error: Connection timed out (os error 110)"},
        {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Could not connect: Operation not permitted", HttpStage::Connecting,
         "tcp connect error: Operation not permitted (os error 1)"},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "Error receiving data: Connection reset by peer",
         HttpStage::Connected, "connection error: Connection reset by peer (os error 104)"},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE,
         "Error resolving “api.example”: Temporary failure in name resolution", HttpStage::Resolving,
         "dns error: failed to lookup address information: Temporary failure in name resolution"},
        {G_TLS_ERROR, G_TLS_ERROR_NOT_TLS, "Peer failed to perform TLS handshake", HttpStage::TlsHandshake,
         "tls handshake error: Peer failed to perform TLS handshake"},
        {G_TLS_ERROR, G_TLS_ERROR_EOF, "TLS connection closed unexpectedly", HttpStage::Connected,
         "tls connection error: TLS connection closed unexpectedly"},
        {G_TLS_ERROR, G_TLS_ERROR_MISC, "Error reading data from TLS socket", HttpStage::Connected,
         "tls connection error: Error reading data from TLS socket"},
        {G_IO_ERROR, G_IO_ERROR_FAILED, "Connection terminated unexpectedly", HttpStage::Connected,
         "Connection terminated unexpectedly"},
    };
    for (const auto& c : cases) {
        TransportFailure f;
        f.domain = c.domain;
        f.code = c.code;
        f.message = c.message;
        f.stage = c.stage;
        EXPECT_EQ(transport_cause(f), c.expected);
    }
    // The stage is left at its default here; a bad certificate is still reported as a handshake
    // error.
    TransportFailure expired;
    expired.domain = G_TLS_ERROR;
    expired.code = G_TLS_ERROR_BAD_CERTIFICATE;
    expired.message = "Unacceptable TLS certificate";
    // Two reasons at once: both have to appear in the text, the name mismatch before the expiry.
    expired.certificate_errors = static_cast<GTlsCertificateFlags>(G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_BAD_IDENTITY);
    EXPECT_EQ(transport_cause(expired),
              "tls handshake error: Unacceptable TLS certificate (invalid peer certificate: name mismatch, expired)");
    // The other fields stay as they are, which shows that a timeout takes precedence over whatever
    // error came with it.
    expired.timed_out = true;
    EXPECT_EQ(transport_cause(expired), "operation timed out");
}

}  // namespace
