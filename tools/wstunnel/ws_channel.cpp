/*
 * Runs a WebSocket connection over a non-blocking GIO stream, driven by main-loop sources.
 * Incoming bytes gather in one buffer, are parsed in place and reach the handler as whole
 * messages, with one batch call after each read. Outgoing frames pile up in a second buffer until
 * a flush; if the stream blocks, a write source resumes the flush later. The state moves only
 * forward, from Open through Closing to Closed, and may skip Closing. Every ending goes through
 * fail(), which stops the sources and reports to the handler from an idle callback.
 */
#include "ws_channel.h"

#include <glib.h>

#include <cstring>

namespace wst {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Read at most this much per wake-up, so the datagram side gets its turn.
constexpr size_t kReadBudget = 512 * 1024;

}  // namespace

gboolean Channel::readable(GObject*, gpointer self) { return static_cast<Channel*>(self)->on_readable(); }
gboolean Channel::writable(GObject*, gpointer self) { return static_cast<Channel*>(self)->on_writable(); }

Channel::Channel(GIOStream* stream, Role role, Handler* handler)
    : stream_(G_IO_STREAM(g_object_ref(stream))),
      input_(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(stream))),
      output_(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(stream))),
      role_(role),
      handler_(handler),
      // Room for one read beside the largest incomplete frame.
      in_(kReadChunk + kMaxFramePayload + 16) {
    in_source_ = g_pollable_input_stream_create_source(input_, nullptr);
    g_source_set_callback(in_source_, G_SOURCE_FUNC(readable), this, nullptr);
    g_source_attach(in_source_, nullptr);
}

Channel::~Channel() {
    stop_sources();
    // The idle callback set up by fail() holds a bare pointer to this channel, so it must not
    // outlive it.
    if (report_) g_source_remove(report_);
    g_object_unref(stream_);
}

void Channel::stop_sources() {
    // Destroying detaches a source from the main loop, and the unref drops the channel's own
    // reference. Nulling the pointer makes a second call harmless, as when the destructor runs
    // after fail().
    for (GSource** source : {&in_source_, &out_source_}) {
        if (!*source) continue;
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
    }
}

void Channel::queue(Opcode opcode, const uint8_t* data, size_t size) {
    if (state_ == State::Closed) return;
    if (role_ == Role::Client) {
        // Masking only keeps intermediaries from reading the stream as
        // HTTP; it needs no more than a fresh value per frame.
        const guint32 mask = g_random_int();
        append_frame(out_, opcode, data, size, reinterpret_cast<const uint8_t*>(&mask));
    } else {
        append_frame(out_, opcode, data, size);
    }
}

void Channel::send_binary(const uint8_t* data, size_t size) {
    // Once a close frame is queued no data may follow it, so later messages are silently dropped.
    if (state_ == State::Open) queue(Opcode::Binary, data, size);
}

void Channel::send_ping() {
    if (state_ != State::Open) return;
    const std::string payload = "keepalive-" + std::to_string(++pings_);
    queue(Opcode::Ping, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    flush();
}

void Channel::close(uint16_t code) {
    if (state_ != State::Open) return;
    // The code travels high byte first: 1000 is 0x03E8 and goes out as 03 E8.
    const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    queue(Opcode::Close, payload, sizeof payload);
    state_ = State::Closing;
    flush();
}

void Channel::flush() {
    // While a write source exists the stream is known to be blocked, so new frames just join the
    // end of out_ and on_writable() picks them up.
    if (state_ == State::Closed || out_source_) return;
    while (out_sent_ < out_.size()) {
        GError* error = nullptr;
        const gssize n = g_pollable_output_stream_write_nonblocking(output_, out_.data() + out_sent_,
                                                                    out_.size() - out_sent_, nullptr, &error);
        if (n < 0) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                g_error_free(error);
                out_source_ = g_pollable_output_stream_create_source(output_, nullptr);
                g_source_set_callback(out_source_, G_SOURCE_FUNC(writable), this, nullptr);
                g_source_attach(out_source_, nullptr);
                break;
            }
            const std::string why = error->message;
            g_error_free(error);
            fail(0, why);
            return;
        }
        out_sent_ += static_cast<size_t>(n);
    }
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > kMaxWaiting) {
        // Drops the sent prefix only once it exceeds 256 KiB, so that a slow peer does not cause a
        // move of the backlog at every partial write. With 300 KiB of 400 sent, the last 100 KiB
        // shift to the front and waiting() stays the same.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
        out_sent_ = 0;
    }
}

gboolean Channel::on_writable() {
    // The pointer must be cleared before flush(), which returns at once while it is set and may
    // need to create a new source. The one that just fired ends with G_SOURCE_REMOVE.
    g_source_unref(out_source_);
    out_source_ = nullptr;
    flush();
    return G_SOURCE_REMOVE;
}

gboolean Channel::on_readable() {
    size_t taken = 0;
    while (state_ != State::Closed && taken < kReadBudget) {
        GError* error = nullptr;
        // There is always room here. A leftover incomplete frame has at most 65549 bytes (a
        // 14-byte header and 65536 of payload, less one), and in_ holds 131088. A read of zero
        // bytes would be taken for the end of the stream.
        const gssize n = g_pollable_input_stream_read_nonblocking(input_, in_.data() + in_end_, in_.size() - in_end_,
                                                                  nullptr, &error);
        if (n > 0) in_end_ += static_cast<size_t>(n);
        if (n < 0) {
            const bool again = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            const std::string why = error->message;
            g_error_free(error);
            if (again) break;
            fail(0, why);
            break;
        }
        if (n == 0) {
            // peer_code_ is still 0 here, because a close frame ends the channel in handle(). The
            // handler thus sees an end with neither code nor error.
            fail(peer_code_, "");
            break;
        }
        taken += static_cast<size_t>(n);
        while (state_ != State::Closed) {
            Frame frame;
            std::string why;
            const Parse parsed = parse_frame(in_.data() + in_start_, in_end_ - in_start_,
                                             role_ == Role::Server, frame, why);
            if (parsed == Parse::NeedMore) break;
            if (parsed == Parse::Error) {
                // A peer that breaks the framing gets no close handshake: the
                // stream cannot be trusted to carry one.
                fail(0, "protocol error: " + why);
                break;
            }
            in_start_ += frame.consumed;
            if (!handle(frame)) break;
        }
        // Must come before the move below, which overwrites the payloads the handler was given
        // pointers to. It also runs when the channel has just failed, and the channel is still
        // used afterwards, so the handler must not delete it here.
        handler_->on_batch_end();
        // Keep only an incomplete frame's start, at the front.
        std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
        in_end_ -= in_start_;
        in_start_ = 0;
    }
    // Sends the pongs queued while parsing and whatever the handler queued during the batches.
    flush();
    return state_ == State::Closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

bool Channel::handle(const Frame& frame) {
    switch (frame.opcode) {
        case Opcode::Binary:
        case Opcode::Text:
        case Opcode::Continuation: {
            const bool first = frame.opcode != Opcode::Continuation;
            // Catches both wrong orders with one test: a new message while another is unfinished
            // (true and true), and a continuation with nothing to continue (false and false).
            if (first == in_message_) {
                fail(0, "protocol error: fragments out of order");
                return false;
            }
            if (state_ != State::Open) return true;  // closing: data is no longer wanted
            // An unfragmented message is passed on straight from in_, without a copy. Text is
            // checked for order like binary but never delivered.
            if (first && frame.fin) {
                if (frame.opcode == Opcode::Binary) handler_->on_binary(frame.payload, frame.size);
                return true;
            }
            if (first) {
                in_message_ = true;
                message_binary_ = frame.opcode == Opcode::Binary;
                message_.clear();
            }
            // The limit covers the whole message, not just each fragment: 40000 bytes followed by
            // 30000 fail, though either frame alone would pass.
            if (message_.size() + frame.size > kMaxFramePayload) {
                fail(0, "protocol error: message too large");
                return false;
            }
            message_.insert(message_.end(), frame.payload, frame.payload + frame.size);
            if (frame.fin) {
                in_message_ = false;
                if (message_binary_) handler_->on_binary(message_.data(), message_.size());
            }
            return true;
        }
        case Opcode::Ping:
            // A peer that pings and never reads would grow the queue without
            // end, so pongs have a limit too; it lies above the data's, so
            // that a busy but moving connection still answers every ping.
            // Past it pings go unanswered (a pong may answer only the latest
            // ping anyway).
            if (state_ == State::Open && waiting() <= kMaxWaitingForPong)
                queue(Opcode::Pong, frame.payload, frame.size);
            return true;
        case Opcode::Pong:
            handler_->on_pong();
            return true;
        case Opcode::Close:
            // The first two bytes are the code, high byte first: 03 E8 gives 3 * 256 + 232 = 1000.
            // 1005 is the standard's value for a close frame without a code.
            peer_code_ = frame.size >= 2 ? static_cast<uint16_t>(frame.payload[0] << 8 | frame.payload[1]) : 1005;
            // In Closing our own close frame is already queued, so the peer's is the answer to it
            // and gets no reply.
            if (state_ == State::Open) {
                // Answer with the same code, then the connection is done.
                if (frame.size >= 2) {
                    queue(Opcode::Close, frame.payload, 2);
                } else {
                    queue(Opcode::Close, nullptr, 0);
                }
                state_ = State::Closing;
                flush();
            }
            fail(peer_code_, "");
            return false;
    }
    return true;
}

void Channel::fail(uint16_t peer_code, const std::string& error) {
    // The first cause wins. If the flush of a close reply fails, for instance, the call that
    // follows it in handle() changes nothing.
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    peer_code_ = peer_code;
    error_ = error;
    stop_sources();
    // Reporting is deferred because fail() can run deep inside on_readable() or flush(), which
    // still use the channel after it returns. A handler deleting the channel at that point would
    // pull it from under them.
    report_ = g_idle_add(
        [](gpointer self) -> gboolean {
            auto* c = static_cast<Channel*>(self);
            // Cleared first, since the handler may delete the channel and the destructor would
            // then try to remove this running source. Nothing may touch c after on_closed.
            c->report_ = 0;
            c->handler_->on_closed(c->peer_code_, c->error_);
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace wst
