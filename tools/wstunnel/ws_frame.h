// WebSocket framing (RFC 6455) for the relay's data path: each datagram is
// one binary message, written many to a buffer so that a burst leaves in
// one TLS record and one system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wst {

enum class Opcode : uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// Appends one unfragmented frame. A client masks with MASK (RFC 6455 5.3:
// every client frame, and no server frame).
void append_frame(std::vector<uint8_t>& out, Opcode opcode, const uint8_t* payload, size_t size,
                  const uint8_t* mask = nullptr);

// The larger of a datagram and a control payload: a frame announcing more is
// refused before its payload is awaited.
constexpr size_t kMaxFramePayload = 65536;

struct Frame {
    bool fin = false;
    Opcode opcode = Opcode::Continuation;
    const uint8_t* payload = nullptr;  // into the parsed buffer, unmasked in place
    size_t size = 0;
    size_t consumed = 0;  // the whole frame's length in the buffer
};

enum class Parse { Frame, NeedMore, Error };

// Reads the frame at the start of DATA. MASKED says what the peer must do:
// a server's frames come unmasked, a client's masked. On Error, ERROR says
// why and the connection must be closed with a protocol error.
Parse parse_frame(uint8_t* data, size_t size, bool masked, Frame& frame, std::string& error);

}  // namespace wst
