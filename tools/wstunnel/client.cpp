/*
 * Relays UDP datagrams between a local socket and a server through one WebSocket connection over
 * TLS. start_dial begins a chain of asynchronous steps, each started by the callback of the one
 * before, until open_tunnel replaces the Dial with a Channel. A failed attempt or a lost
 * connection leads to schedule_redial, which starts the chain again after a growing delay. The
 * callbacks run on one GLib main loop and share the Client without locks, so none of them may
 * block. A stop signal sets stopping, which turns further dialing off.
 */
#include "client.h"

#include "event_log.h"
#include "handshake.h"
#include "socket_tuning.h"
#include "udp_batch.h"
#include "ws_channel.h"
#include "token.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <vector>

namespace wst {
namespace {

// With no pongs at all, ticks at 30, 60 and 90 s send pings and raise the count to 3; the tick at
// 120 s finds the limit reached and drops the connection.
constexpr guint kPingSeconds = 30;
constexpr int kMaxUnanswered = 3;
// Covers the whole attempt, from the TCP connect to the end of the answer head, not each step.
constexpr guint kDialSeconds = 20;
constexpr size_t kMaxAnswerHead = 16 * 1024;
// Indexed by the number of failures in a row; the last entry repeats from then on.
constexpr std::array<guint, 6> kBackoffSeconds = {1, 2, 4, 8, 16, 30};

struct Client;

// One attempt: TCP connect, TLS handshake, upgrade request, answer head.
// Exactly one asynchronous step is pending at any time, and its callback
// owns the attempt.
struct Dial {
    // Not owned; the Client outlives its attempts.
    Client* client = nullptr;
    GCancellable* cancel = g_cancellable_new();
    GSocketConnection* tcp = nullptr;
    GIOStream* tls = nullptr;
    std::string peer;
    std::string key;
    std::string token;
    // The asynchronous write reads straight from this string, so it must not change or go away
    // until on_request_written runs.
    std::string request;
    std::string head;
    // Target of the pending one-byte read; it lives here because the read finishes after the
    // function that started it has returned.
    char byte = 0;
    guint deadline = 0;
    // Set by the deadline, so a cancellation can be reported as a time-out.
    bool timed_out = false;
};

// State shared by the callbacks. dial is set only while an attempt runs and ws only while a
// channel exists; start_dial refuses to run if either is set. A timer id of 0 means that timer is
// not running, and it has to be reset whenever its source ends.
struct Client : Channel::Handler {
    ClientOptions opt;
    SigningKey signing_key = random_signing_key();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GSocket* udp = nullptr;
    // Answers go to whoever sent last (WireGuard may change its port). Kept
    // as a plain sockaddr: the receive path runs once per datagram.
    sockaddr_storage last_sender{};
    // 0 until the first local datagram arrives; before that there is nowhere to send answers.
    socklen_t last_sender_size = 0;
    UdpReceiveBatch from_udp;
    UdpSendBatch to_udp;

    Dial* dial = nullptr;
    Channel* ws = nullptr;
    std::string ws_peer;
    guint ping_timer = 0;
    int unanswered = 0;
    guint redial_timer = 0;
    size_t failures = 0;
    bool stopping = false;

    void on_binary(const uint8_t* data, size_t size) override;
    void on_batch_end() override;
    void on_pong() override { unanswered = 0; }
    void on_closed(uint16_t peer_code, const std::string& error) override;
};

std::string server_text(const Client& c) { return join_host_port(c.opt.server); }

// The port is left out when it is 443, the default for wss: "example.com" on 8443 gives
// "example.com:8443", on 443 just the name. An IPv6 address gets its brackets back.
std::string host_header(const ClientOptions& o) {
    std::string host = o.sni.empty() ? o.server.host : o.sni;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (o.server.port != 443) host += ":" + std::to_string(o.server.port);
    return host;
}

void start_dial(Client* c);

void schedule_redial(Client* c) {
    // A pending timer is kept, so two calls in a row neither start two dials nor count two
    // failures.
    if (c->stopping || c->redial_timer) return;
    // The first failure waits 1 s and the fourth 8 s; from the sixth on it is 30 s.
    const guint delay = kBackoffSeconds[std::min(c->failures, kBackoffSeconds.size() - 1)];
    ++c->failures;
    log_event("redial in " + std::to_string(delay) + " s");
    c->redial_timer = g_timeout_add_seconds(delay, [](gpointer data) -> gboolean {
        auto* c = static_cast<Client*>(data);
        // The source ends when this returns, so its id is cleared before start_dial can lead to
        // code that looks at it.
        c->redial_timer = 0;
        start_dial(c);
        return G_SOURCE_REMOVE;
    }, c);
}

// Frees the attempt, so it must run once per Dial and nothing may use d afterwards; callers that
// still need the Client copy the pointer first.
void finish_dial(Dial* d) {
    Client* c = d->client;
    // Left in place, the deadline would fire on a deleted Dial.
    if (d->deadline) g_source_remove(d->deadline);
    g_clear_object(&d->tls);
    g_clear_object(&d->tcp);
    g_object_unref(d->cancel);
    // The request text carries the token as well, so both are wiped before their memory is
    // released.
    sodium_memzero(d->token.data(), d->token.size());
    sodium_memzero(d->request.data(), d->request.size());
    c->dial = nullptr;
    delete d;
}

// Ends the attempt; returns true when the caller must stop (it failed).
bool dial_failed(Dial* d, GError* error, const std::string& what) {
    if (!error) return false;
    Client* c = d->client;
    // Worked out before the error is freed. A cancellation caused by stopping is expected and
    // isn't logged.
    const bool quiet = c->stopping && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string why = d->timed_out ? "no answer within " + std::to_string(kDialSeconds) + " s" : error->message;
    g_error_free(error);
    finish_dial(d);
    if (!quiet) log_event("dial failed: " + what + ": " + why);
    // Does nothing while stopping, so a cancelled attempt is not followed by another.
    schedule_redial(c);
    return true;
}

void drop_connection(Client* c, const std::string& reason) {
    // Makes a second call harmless once the channel is gone.
    if (!c->ws) return;
    if (c->ping_timer) g_source_remove(c->ping_timer);
    c->ping_timer = 0;
    c->ws->close(SOUP_WEBSOCKET_CLOSE_NORMAL);
    delete c->ws;
    // Until this is null, start_dial would refuse to open a new connection.
    c->ws = nullptr;
    log_event("disconnected from " + c->ws_peer + ": " + reason);
    schedule_redial(c);
}

void Client::on_binary(const uint8_t* data, size_t size) {
    if (last_sender_size == 0) return;
    // Sends what has gathered to make room, so a burst larger than one batch isn't cut short.
    if (to_udp.full()) on_batch_end();
    to_udp.add(data, size);
}

void Client::on_batch_end() {
    // A full socket buffer drops datagrams, as the network would.
    if (!to_udp.empty())
        to_udp.send(g_socket_get_fd(udp), reinterpret_cast<const sockaddr*>(&last_sender), last_sender_size);
}

void Client::on_closed(uint16_t peer_code, const std::string& error) {
    std::string reason;
    // Stopping takes precedence over the other reasons. Otherwise an error text is used first,
    // then the peer's close code; 0 means no code came.
    if (stopping) {
        reason = "stopped";
    } else if (!error.empty()) {
        reason = error;
    } else {
        reason = peer_code ? "closed by the server (code " + std::to_string(peer_code) + ")" : "connection lost";
    }
    drop_connection(this, reason);
    if (stopping) g_main_loop_quit(loop);
}

gboolean on_ping_tick(gpointer data) {
    auto* c = static_cast<Client*>(data);
    // Each pong clears the count.
    if (c->unanswered >= kMaxUnanswered) {
        // Returning G_SOURCE_REMOVE ends this source, so the id is cleared first; drop_connection
        // would otherwise remove it as well.
        c->ping_timer = 0;
        drop_connection(c, std::to_string(kMaxUnanswered) + " pings unanswered");
        return G_SOURCE_REMOVE;
    }
    // Counted before the pong can arrive, since on_pong sets the count to zero.
    ++c->unanswered;
    c->ws->send_ping();
    return G_SOURCE_CONTINUE;
}

void open_tunnel(Dial* d) {
    Client* c = d->client;
    c->ws = new Channel(d->tls, Channel::Role::Client, c);
    c->ws_peer = d->peer;
    c->unanswered = 0;
    // The back-off starts over only once the upgrade has succeeded; a server that accepts TCP but
    // refuses the upgrade still meets growing delays.
    c->failures = 0;
    c->ping_timer = g_timeout_add_seconds(kPingSeconds, on_ping_tick, c);
    log_event("connected to " + d->peer + ", tunnel to udp " + join_host_port(c->opt.forward.remote));
    finish_dial(d);
}

void read_answer_byte(Dial* d);

void on_answer_byte(GObject* source, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<Dial*>(data);
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (dial_failed(d, error, "reading the upgrade answer")) return;
    // End of stream comes without a GError, so one is made here to take the same path as other
    // failures.
    if (n == 0) {
        dial_failed(d, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "connection closed"),
                    "reading the upgrade answer");
        return;
    }
    d->head.push_back(d->byte);
    if (d->head.size() > kMaxAnswerHead) {
        dial_failed(d, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "answer head too large"),
                    "reading the upgrade answer");
        return;
    }
    // The head is complete only when its last four bytes are the blank line; until then one more
    // byte is requested.
    if (d->head.size() < 4 || d->head.compare(d->head.size() - 4, 4, "\r\n\r\n") != 0) {
        read_answer_byte(d);
        return;
    }
    auto answer = read_answer(d->head, d->key, d->token);
    if (!answer) {
        dial_failed(d, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, answer.error().c_str()), "upgrade");
        return;
    }
    // A refusal is a valid answer and has no GError, so it is logged with its status and the
    // attempt is ended by hand. The Client pointer is saved because finish_dial deletes d.
    if (answer->status != SOUP_STATUS_SWITCHING_PROTOCOLS) {
        Client* c = d->client;
        log_event("refused by " + d->peer + ": HTTP " + std::to_string(answer->status) + " " + answer->reason);
        finish_dial(d);
        schedule_redial(c);
        return;
    }
    open_tunnel(d);
}

// One byte at a time: the WebSocket frames that may follow the answer's
// head must stay in the stream for the connection to read.
void read_answer_byte(Dial* d) {
    g_input_stream_read_async(g_io_stream_get_input_stream(d->tls), &d->byte, 1, G_PRIORITY_DEFAULT, d->cancel,
                              on_answer_byte, d);
}

void on_request_written(GObject* source, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<Dial*>(data);
    GError* error = nullptr;
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
    if (dial_failed(d, error, "sending the upgrade request")) return;
    read_answer_byte(d);
}

void on_tls_ready(GObject* source, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<Dial*>(data);
    GError* error = nullptr;
    g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, &error);
    if (dial_failed(d, error, "TLS with " + d->peer)) return;
    Client* c = d->client;
    // The key, tunnel id and token are made anew for each attempt; the signing key stays the same
    // for the life of the Client.
    d->key = websocket_key();
    TunnelClaims claims{uuid_v4(), c->opt.forward.timeout_sec, c->opt.forward.remote.host, c->opt.forward.remote.port};
    d->token = make_token(udp_claims(claims), c->signing_key);
    d->request = request_text({host_header(c->opt), c->opt.path, d->key, d->token});
    g_output_stream_write_all_async(g_io_stream_get_output_stream(d->tls), d->request.data(), d->request.size(),
                                    G_PRIORITY_DEFAULT, d->cancel, on_request_written, d);
}

void on_tcp_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<Dial*>(data);
    GError* error = nullptr;
    d->tcp = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
    // Releases the GSocketClient that start_dial created, on success and failure alike.
    g_object_unref(source);
    if (dial_failed(d, error, "connecting to " + server_text(*d->client))) return;
    Client* c = d->client;
    GSocket* socket = g_socket_connection_get_socket(d->tcp);
    // Small datagrams must not wait for Nagle's algorithm.
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    if (GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr)) {
        GInetAddress* ip = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote));
        gchar* text = g_inet_address_to_string(ip);
        d->peer = join_host_port({text, g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote))});
        g_free(text);
        g_object_unref(remote);
    } else {
        // Only used in log lines, so the configured name will do when the address can't be read.
        d->peer = server_text(*c);
    }
    // The certificate must name the override when there is one, even when
    // the URL dials an address.
    const std::string& name = c->opt.sni.empty() ? c->opt.server.host : c->opt.sni;
    GSocketConnectable* identity = g_network_address_new(name.c_str(), c->opt.server.port);
    d->tls = g_tls_client_connection_new(G_IO_STREAM(d->tcp), identity, &error);
    g_object_unref(identity);
    if (dial_failed(d, error, "TLS set-up")) return;
    // Offers HTTP/1.1 alone, because the Upgrade request sent next does not exist in HTTP/2.
    const gchar* alpn[] = {"http/1.1", nullptr};
    g_tls_connection_set_advertised_protocols(G_TLS_CONNECTION(d->tls), alpn);
    g_tls_connection_handshake_async(G_TLS_CONNECTION(d->tls), G_PRIORITY_DEFAULT, d->cancel, on_tls_ready, d);
}

void start_dial(Client* c) {
    if (c->stopping || c->dial || c->ws) return;
    auto* d = new Dial;
    d->client = c;
    c->dial = d;
    // The deadline frees nothing: it cancels the pending step, whose callback then gets an error
    // and ends the attempt through dial_failed. Clearing the id keeps finish_dial from removing a
    // source that has already ended.
    d->deadline = g_timeout_add_seconds(kDialSeconds, [](gpointer data) -> gboolean {
        auto* d = static_cast<Dial*>(data);
        d->deadline = 0;
        d->timed_out = true;
        g_cancellable_cancel(d->cancel);
        return G_SOURCE_REMOVE;
    }, d);
    log_event("dialing wss://" + server_text(*c) + (c->opt.sni.empty() ? "" : " as " + c->opt.sni));
    GSocketClient* tcp = g_socket_client_new();
    GSocketConnectable* server = g_network_address_new(c->opt.server.host.c_str(), c->opt.server.port);
    g_socket_client_connect_async(tcp, server, d->cancel, on_tcp_connected, d);
    g_object_unref(server);
}

gboolean on_udp_readable(GSocket* socket, GIOCondition, gpointer data) {
    auto* c = static_cast<Client*>(data);
    const int fd = g_socket_get_fd(socket);
    // Each burst leaves in one write; a few batches per wake-up leave the
    // other direction its turn.
    for (int batch = 0; batch < 4; ++batch) {
        const int n = c->from_udp.receive(fd);
        for (int i = 0; i < n; ++i) {
            // Recorded even when the datagram itself is dropped, so answers follow the latest
            // sender in any case.
            c->last_sender = c->from_udp.sender(i);
            c->last_sender_size = c->from_udp.sender_size(i);
            // While the connection cannot take more, datagrams are dropped
            // as a congested network would, instead of queueing without
            // bound.
            if (c->ws && c->ws->open() && !c->ws->congested())
                c->ws->send_binary(c->from_udp.data(i), c->from_udp.size(i));
        }
        // A batch that isn't full means the socket has nothing more for now.
        if (n < UdpReceiveBatch::kSlots) break;
    }
    if (c->ws) c->ws->flush();
    return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer data) {
    auto* c = static_cast<Client*>(data);
    // A repeated signal changes nothing; the first one already has the shutdown under way.
    if (c->stopping) return G_SOURCE_CONTINUE;
    c->stopping = true;
    log_event("stopping");
    if (c->redial_timer) g_source_remove(c->redial_timer);
    c->redial_timer = 0;
    // The pending step reports the cancellation through its callback, if the loop still runs by
    // then.
    if (c->dial) g_cancellable_cancel(c->dial->cancel);
    if (c->ws && c->ws->open()) {
        // Let the close frame go out; on_closed ends the loop, or the timer.
        c->ws->close(SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
        // Bounds the wait to one second in case the server never completes the close.
        g_timeout_add(1000, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, c->loop);
    } else {
        g_main_loop_quit(c->loop);
    }
    return G_SOURCE_CONTINUE;
}

// The host must already be a valid IP literal, as parse_udp_forward ensures. Returns null with the
// error text set on failure; otherwise the caller owns the socket.
GSocket* bind_udp(const HostPort& local, std::string& error) {
    GInetAddress* ip = g_inet_address_new_from_string(local.host.c_str());
    GSocketAddress* address = g_inet_socket_address_new(ip, local.port);
    GError* err = nullptr;
    GSocket* socket = g_socket_new(g_inet_address_get_family(ip), G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err);
    // A failed bind clears the socket too, so the one null check below covers both failures and
    // err is set in each.
    if (socket && !g_socket_bind(socket, address, FALSE, &err)) g_clear_object(&socket);
    if (!socket) {
        error = err->message;
        g_error_free(err);
    } else {
        // The receive loop reads until a batch comes back short, so an empty socket must return at
        // once instead of stalling the main loop.
        g_socket_set_blocking(socket, FALSE);
        widen_udp_buffers(g_socket_get_fd(socket));
    }
    g_object_unref(address);
    g_object_unref(ip);
    return socket;
}

}  // namespace

int run_client(const ClientOptions& options) {
    auto* c = new Client;
    c->opt = options;
    std::string error;
    // Bound before the first dial, so a local address that can't be used ends the program without
    // contacting the server.
    c->udp = bind_udp(options.forward.local, error);
    if (!c->udp) {
        log_event("cannot listen on udp " + join_host_port(options.forward.local) + ": " + error);
        return 1;
    }
    log_event("listening on udp " + join_host_port(options.forward.local) + " for " +
              join_host_port(options.forward.remote) + " via wss://" + server_text(*c) + options.path);
    // The source fires as long as data is waiting, so whatever four batches leave behind wakes the
    // handler again.
    GSource* source = g_socket_create_source(c->udp, G_IO_IN, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(on_udp_readable), c, nullptr);
    g_source_attach(source, nullptr);
    g_unix_signal_add(SIGTERM, on_stop_signal, c);
    g_unix_signal_add(SIGINT, on_stop_signal, c);
    start_dial(c);
    g_main_loop_run(c->loop);
    log_event("stopped");
    // The process ends here; the objects go with it.
    return 0;
}

}  // namespace wst
