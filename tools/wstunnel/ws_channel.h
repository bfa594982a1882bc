// The relay's WebSocket connection once upgraded: binary messages each way,
// pings answered, the close handshake. Written for throughput: messages are
// framed into one buffer and written when the caller's burst ends (one TLS
// record and one system call for many datagrams), and reads take whatever
// TLS has, up to 64 KiB at a time, handing the caller a whole batch.
#pragma once

#include "ws_frame.h"

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wst {

class Channel {
public:
    enum class Role { Client, Server };

    // Called from the main loop. on_closed comes from an idle callback of
    // its own, once, after which the channel does nothing more; the
    // handler may delete the channel there.
    struct Handler {
        virtual ~Handler() = default;
        // The bytes stay valid until on_batch_end.
        virtual void on_binary(const uint8_t* data, size_t size) = 0;
        virtual void on_batch_end() {}
        virtual void on_pong() {}
        // PEER_CODE is the peer's close code (0: none), ERROR what failed
        // (empty: the peer closed or the connection ended).
        virtual void on_closed(uint16_t peer_code, const std::string& error) = 0;
    };

    // Takes a reference to STREAM (pollable both ways).
    Channel(GIOStream* stream, Role role, Handler* handler);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool open() const { return state_ == State::Open; }
    // True while the kernel refuses more and output waits here: the caller
    // drops datagrams as a congested network would, instead of queueing
    // without bound.
    bool congested() const { return waiting() > kMaxWaiting; }
    // Bytes queued and not yet taken by the kernel.
    size_t waiting() const { return out_.size() - out_sent_; }

    // Queue; nothing is written before flush().
    void send_binary(const uint8_t* data, size_t size);
    void send_ping();
    // Writes what is queued, as far as the kernel takes it; the rest when
    // the connection is writable again.
    void flush();
    // Sends a close frame and waits for the peer's answer or the end of
    // the connection.
    void close(uint16_t code);

    static constexpr size_t kMaxWaiting = 256 * 1024;
    // Data stops short of this (the check comes before each message, and a
    // message is at most one frame), so only a flood of pings reaches it.
    static constexpr size_t kMaxWaitingForPong = 2 * kMaxWaiting;

private:
    enum class State { Open, Closing, Closed };

    static gboolean readable(GObject*, gpointer self);
    static gboolean writable(GObject*, gpointer self);
    void queue(Opcode opcode, const uint8_t* data, size_t size);
    gboolean on_readable();
    gboolean on_writable();
    bool handle(const Frame& frame);
    void fail(uint16_t peer_code, const std::string& error);
    void stop_sources();

    GIOStream* stream_;
    GPollableInputStream* input_;
    GPollableOutputStream* output_;
    Role role_;
    Handler* handler_;
    State state_ = State::Open;
    GSource* in_source_ = nullptr;
    GSource* out_source_ = nullptr;
    guint report_ = 0;
    uint16_t peer_code_ = 0;
    std::string error_;

    std::vector<uint8_t> in_;
    size_t in_start_ = 0;  // the first unparsed byte
    size_t in_end_ = 0;    // past the last byte read
    std::vector<uint8_t> message_;  // a fragmented message being reassembled
    bool in_message_ = false;
    bool message_binary_ = false;
    std::vector<uint8_t> out_;
    size_t out_sent_ = 0;
    uint64_t pings_ = 0;
};

}  // namespace wst
