/*
 * Accepts TLS WebSocket upgrades and relays each connection's messages to one UDP target and back.
 * on_request judges the HTTP request and lets libsoup answer; once the 101 is written,
 * on_upgrade_written takes the connection over, opens the UDP socket and starts watching it. From
 * then on Session's handlers carry data towards the target and on_udp_readable carries it back.
 * Everything runs on the default GLib main loop, so the session set and the receive batch are
 * shared without locks. end_session is the one place that frees a session.
 */
#include "server.h"

#include "event_log.h"
#include "socket_tuning.h"
#include "udp_batch.h"
#include "ws_channel.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <csignal>
#include <memory>
#include <set>
#include <vector>

namespace wst {
namespace {

struct Server;

// One tunnel: a WebSocket connection and the UDP socket connected to its
// target.
struct Session : Channel::Handler {
    Server* server = nullptr;
    Channel* ws = nullptr;
    GSocket* udp = nullptr;
    GSource* source = nullptr;
    std::string name;  // "peer -> target" for the log
    UdpSendBatch to_udp;

    void on_binary(const uint8_t* data, size_t size) override;
    void on_batch_end() override;
    void on_closed(uint16_t peer_code, const std::string& error) override;
};

struct Server {
    ServerOptions opt;
    SoupServer* soup = nullptr;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::set<Session*> sessions;
    UdpReceiveBatch from_udp;
};

bool allowed(const ServerOptions& o, const TunnelClaims& claims) {
    for (const HostPort& target : o.allowed)
        if (target.host == claims.host && target.port == claims.port) return true;
    return false;
}

// With a configured path the match is exact. Without one, the path must end in /events with at
// least two characters before it: "/a/events" has 9 characters and passes the test for more than
// 8, while "/events" has 7 and fails.
bool path_matches(const ServerOptions& o, const std::string& path) {
    if (!o.path.empty()) return path == o.path;
    const std::string tail = "/events";
    return path.size() > tail.size() + 1 && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

// Ends a session at any stage of its setup, skipping the source and socket if they were never
// made; ws must already be set. The source is destroyed before s is freed, so no callback sees a
// dead session. s is invalid on return.
void end_session(Session* s, const std::string& why) {
    log_event("tunnel " + s->name + " closed: " + why);
    s->ws->close(SOUP_WEBSOCKET_CLOSE_NORMAL);
    delete s->ws;
    if (s->source) {
        g_source_destroy(s->source);
        g_source_unref(s->source);
    }
    if (s->udp) {
        g_socket_close(s->udp, nullptr);
        g_object_unref(s->udp);
    }
    s->server->sessions.erase(s);
    delete s;
}

void Session::on_binary(const uint8_t* data, size_t size) {
    if (!udp) return;
    if (to_udp.full()) on_batch_end();
    to_udp.add(data, size);
}

void Session::on_batch_end() {
    if (udp && !to_udp.empty()) to_udp.send(g_socket_get_fd(udp), nullptr, 0);
}

// Picks the most telling reason: the error text, else a nonzero close code such as "code 1001",
// else "connection lost". The chosen text is a new string, so it outlives the channel that
// end_session deletes.
void Session::on_closed(uint16_t peer_code, const std::string& error) {
    end_session(this, !error.empty() ? error : peer_code ? "code " + std::to_string(peer_code) : "connection lost");
}

gboolean on_udp_readable(GSocket* socket, GIOCondition, gpointer data) {
    auto* s = static_cast<Session*>(data);
    UdpReceiveBatch& batch = s->server->from_udp;
    // Each burst leaves in one write; a few batches per wake-up leave the
    // other direction its turn.
    for (int round = 0; round < 4; ++round) {
        const int n = batch.receive(g_socket_get_fd(socket));
        // While the connection cannot take more, datagrams are dropped as a
        // congested network would, instead of queueing without bound.
        for (int i = 0; i < n; ++i)
            if (s->ws->open() && !s->ws->congested()) s->ws->send_binary(batch.data(i), batch.size(i));
        // A batch that is not full means there is nothing more to read for now. After four full
        // rounds, whatever is left makes the source fire again.
        if (n < UdpReceiveBatch::kSlots) break;
    }
    s->ws->flush();
    return G_SOURCE_CONTINUE;
}

// Looks the name up synchronously and takes the first address. The caller owns the returned
// address; on failure the result is null and error holds the resolver's message.
GSocketAddress* resolve_target(const TunnelClaims& claims, std::string& error) {
    GResolver* resolver = g_resolver_get_default();
    GError* err = nullptr;
    GList* addresses = g_resolver_lookup_by_name(resolver, claims.host.c_str(), nullptr, &err);
    g_object_unref(resolver);
    if (!addresses) {
        error = err->message;
        g_error_free(err);
        return nullptr;
    }
    GSocketAddress* out = g_inet_socket_address_new(static_cast<GInetAddress*>(addresses->data), claims.port);
    g_resolver_free_addresses(addresses);
    return out;
}

// The upgrade's answer is out: the connection is ours from here on.
void on_upgrade_written(SoupServerMessage* msg, gpointer data) {
    auto* server = static_cast<Server*>(data);
    const char* header =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Sec-WebSocket-Protocol");
    const auto token = header ? bearer_token(header) : std::nullopt;
    const auto claims = token ? read_claims(*token) : Result<TunnelClaims>::fail("no token");
    const char* peer = soup_server_message_get_remote_host(msg);
    const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
    auto* s = new Session;
    s->server = server;
    if (GSocket* tcp = soup_server_message_get_socket(msg)) {
        // Datagrams must not wait for Nagle's algorithm, in either direction.
        g_socket_set_option(tcp, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    }
    s->name = std::string(peer ? peer : "?") + " -> " + (claims ? join_host_port({claims->host, claims->port}) : "?");
    GIOStream* stream = soup_server_message_steal_connection(msg);
    s->ws = new Channel(stream, Channel::Role::Server, s);
    g_object_unref(stream);
    // Registered before the checks below, since each failure path goes through end_session, which
    // erases it from the set.
    server->sessions.insert(s);
    // on_request has judged this request already; judged again here so that
    // nothing unchecked is ever relayed.
    const Verdict verdict = judge_request(server->opt, path ? path : "", header);
    if (!claims || verdict.status != 0) {
        end_session(s, claims ? verdict.why : claims.error());
        return;
    }
    std::string error;
    GSocketAddress* target = resolve_target(*claims, error);
    GError* err = nullptr;
    if (target) {
        // Connecting a UDP socket sends nothing: it fixes the destination, and the kernel then
        // delivers only datagrams that come from that target.
        s->udp = g_socket_new(g_socket_address_get_family(target), G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err);
        if (s->udp && !g_socket_connect(s->udp, target, nullptr, &err)) error = err->message;
        else if (!s->udp) error = err->message;
        g_clear_error(&err);
        g_object_unref(target);
    }
    if (!error.empty()) {
        end_session(s, "UDP target: " + error);
        return;
    }
    g_socket_set_blocking(s->udp, FALSE);
    widen_udp_buffers(g_socket_get_fd(s->udp));
    // Attached to the default context, which run_server's loop runs. The callback gets a bare
    // pointer to s, so end_session must destroy the source.
    s->source = g_socket_create_source(s->udp, G_IO_IN, nullptr);
    g_source_set_callback(s->source, G_SOURCE_FUNC(on_udp_readable), s, nullptr);
    g_source_attach(s->source, nullptr);
    log_event("tunnel " + s->name + " open");
}

void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* server = static_cast<Server*>(data);
    const char* protocols =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Sec-WebSocket-Protocol");
    const Verdict verdict = judge_request(server->opt, path, protocols);
    const char* peer = soup_server_message_get_remote_host(msg);
    if (verdict.status == 0) {
        // Answers 101 with the sub-protocol, or the status of what is wrong
        // with the upgrade itself.
        char* supported[] = {const_cast<char*>("v1"), nullptr};
        // True once libsoup has set up the 101; the takeover must wait for wrote-informational, or
        // the stream would be stolen before the answer is sent. On false, libsoup has already set
        // the refusal status that is logged.
        if (soup_websocket_server_process_handshake(msg, nullptr, supported, nullptr, nullptr)) {
            g_signal_connect(msg, "wrote-informational", G_CALLBACK(on_upgrade_written), server);
        } else {
            log_event(std::string("refused ") + (peer ? peer : "?") + ": HTTP " +
                      std::to_string(soup_server_message_get_status(msg)) + " not a WebSocket upgrade");
        }
        return;
    }
    log_event(std::string("refused ") + (peer ? peer : "?") + ": HTTP " + std::to_string(verdict.status) + " " +
              verdict.why);
    soup_server_message_set_status(msg, verdict.status, nullptr);
    // Copied, because verdict is gone when this handler returns and the body is written later.
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, verdict.why.data(), verdict.why.size());
}

// Runs as a main-loop callback, not in signal context, so it may log and free. end_session erases
// each entry, which is what ends the loop and why it starts again from begin().
gboolean on_stop_signal(gpointer data) {
    auto* server = static_cast<Server*>(data);
    log_event("stopping");
    while (!server->sessions.empty()) end_session(*server->sessions.begin(), "server stopping");
    g_main_loop_quit(server->loop);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Checks path, then token, then target, and the first failure decides: a wrong path gives 404 even
// with no token, a missing or unreadable token 400, a target off the list 403. The default
// Verdict, status 0, means accepted.
Verdict judge_request(const ServerOptions& options, const std::string& path, const char* protocols) {
    if (!path_matches(options, path)) return {SOUP_STATUS_NOT_FOUND, "no tunnel at this path"};
    const auto token = protocols ? bearer_token(protocols) : std::nullopt;
    if (!token) return {SOUP_STATUS_BAD_REQUEST, "no tunnel token"};
    const auto claims = read_claims(*token);
    if (!claims) return {SOUP_STATUS_BAD_REQUEST, claims.error()};
    if (!allowed(options, *claims))
        return {SOUP_STATUS_FORBIDDEN, "target " + join_host_port({claims->host, claims->port}) + " not allowed"};
    return {};
}

int run_server(const ServerOptions& options) {
    auto* server = new Server;
    server->opt = options;
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_files(options.certificate.c_str(), options.private_key.c_str(), &error);
    if (!certificate) {
        log_event(std::string("cannot load the TLS certificate: ") + error->message);
        g_error_free(error);
        return 1;
    }
    server->soup = soup_server_new("tls-certificate", certificate, nullptr);
    g_object_unref(certificate);
    // A null path registers the handler for every path, leaving the choice to judge_request.
    soup_server_add_handler(server->soup, nullptr, on_request, server, nullptr);
    // listen.host must be a numeric IP address; names are not resolved here.
    GInetAddress* ip = g_inet_address_new_from_string(options.listen.host.c_str());
    GSocketAddress* address = g_inet_socket_address_new(ip, options.listen.port);
    g_object_unref(ip);
    const gboolean listening = soup_server_listen(server->soup, address, SOUP_SERVER_LISTEN_HTTPS, &error);
    g_object_unref(address);
    if (!listening) {
        log_event("cannot listen on " + join_host_port(options.listen) + ": " + error->message);
        g_error_free(error);
        return 1;
    }
    // Asks libsoup for the bound port, so that listening on port 0 logs the port the kernel
    // picked.
    GSList* uris = soup_server_get_uris(server->soup);
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : options.listen.port;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    log_event("listening on wss://" + join_host_port({options.listen.host, static_cast<uint16_t>(port)}) +
              (options.path.empty() ? "" : options.path));
    g_unix_signal_add(SIGTERM, on_stop_signal, server);
    g_unix_signal_add(SIGINT, on_stop_signal, server);
    g_main_loop_run(server->loop);
    soup_server_disconnect(server->soup);
    log_event("stopped");
    return 0;
}

}  // namespace wst
