/*
 * Builds and parses single WebSocket frames in memory, with no I/O and no state between calls.
 * Writing appends header and payload to the caller's buffer and masks the copy there. Parsing
 * checks the header step by step, asks for more bytes when the frame is incomplete, and otherwise
 * unmasks the payload in place and points the result at it.
 */
#include "ws_frame.h"

#include <cstring>

namespace wst {
namespace {

// XORs with the 4-byte key repeated, eight bytes a step: done on every
// byte of every datagram, once at each end.
void apply_mask(uint8_t* p, size_t size, const uint8_t* mask) {
    uint64_t wide;
    uint8_t pattern[8];
    for (int i = 0; i < 8; ++i) pattern[i] = mask[i & 3];
    // Copying the pattern byte by byte into the integer makes the XOR independent of the machine's
    // byte order, and memcpy also allows any alignment of the payload.
    std::memcpy(&wide, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        v ^= wide;
        std::memcpy(p + i, &v, 8);
    }
    // The wide steps cover a multiple of 4 bytes, so the key is still in phase. Of 13 bytes, the
    // last five use key bytes 0, 1, 2, 3 and 0.
    for (; i < size; ++i) p[i] ^= mask[i & 3];
}

}  // namespace

void append_frame(std::vector<uint8_t>& out, Opcode opcode, const uint8_t* payload, size_t size,
                  const uint8_t* mask) {
    const size_t at = out.size();
    // The longest header: 2 bytes, 8 of extended length and 4 of mask.
    uint8_t head[14];
    size_t n = 0;
    head[n++] = 0x80 | static_cast<uint8_t>(opcode);
    const uint8_t mask_bit = mask ? 0x80 : 0;
    // The shortest length form is chosen, as parse_frame() insists on it. 125 fits the second
    // byte, 300 becomes 126 then 01 2C, and 65536 takes 127 and eight bytes.
    if (size < 126) {
        head[n++] = mask_bit | static_cast<uint8_t>(size);
    } else if (size <= 0xFFFF) {
        head[n++] = mask_bit | 126;
        head[n++] = static_cast<uint8_t>(size >> 8);
        head[n++] = static_cast<uint8_t>(size);
    } else {
        head[n++] = mask_bit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<uint8_t>(uint64_t{size} >> shift);
    }
    if (mask) {
        std::memcpy(head + n, mask, 4);
        n += 4;
    }
    // Growing may move the buffer, so the write pointer is taken only afterwards, and PAYLOAD must
    // not point into OUT.
    out.resize(at + n + size);
    uint8_t* p = out.data() + at;
    std::memcpy(p, head, n);
    p += n;
    if (size) std::memcpy(p, payload, size);
    if (mask) apply_mask(p, size, mask);
}

Parse parse_frame(uint8_t* data, size_t size, bool masked, Frame& frame, std::string& error) {
    // Each NeedMore return leaves the buffer untouched, so the caller can simply parse again from
    // the same start once more bytes have arrived.
    if (size < 2) return Parse::NeedMore;
    const uint8_t b0 = data[0], b1 = data[1];
    if (b0 & 0x70) {
        error = "reserved bits set without an extension";
        return Parse::Error;
    }
    const auto opcode = static_cast<Opcode>(b0 & 0x0F);
    const bool control = (b0 & 0x08) != 0;
    switch (opcode) {
        case Opcode::Continuation:
        case Opcode::Text:
        case Opcode::Binary:
        case Opcode::Close:
        case Opcode::Ping:
        case Opcode::Pong:
            break;
        default:
            error = "unknown opcode " + std::to_string(b0 & 0x0F);
            return Parse::Error;
    }
    if (((b1 & 0x80) != 0) != masked) {
        error = masked ? "unmasked frame from a client" : "masked frame from a server";
        return Parse::Error;
    }
    uint64_t length = b1 & 0x7F;
    size_t at = 2;
    if (length == 126) {
        if (size < 4) return Parse::NeedMore;
        length = (uint64_t{data[2]} << 8) | data[3];
        at = 4;
        if (length < 126) {
            error = "length not in its shortest form";
            return Parse::Error;
        }
    } else if (length == 127) {
        if (size < 10) return Parse::NeedMore;
        length = 0;
        for (size_t i = 2; i < 10; ++i) length = (length << 8) | data[i];
        at = 10;
        if (length <= 0xFFFF) {
            error = "length not in its shortest form";
            return Parse::Error;
        }
    }
    if (control && (length > 125 || !(b0 & 0x80))) {
        error = "oversized or fragmented control frame";
        return Parse::Error;
    }
    // Checking here also keeps the sum of at and length below from wrapping around, since an
    // eight-byte length can be close to 2^64.
    if (length > kMaxFramePayload) {
        error = "frame of " + std::to_string(length) + " bytes";
        return Parse::Error;
    }
    const uint8_t* mask = nullptr;
    if (masked) {
        if (size < at + 4) return Parse::NeedMore;
        mask = data + at;
        at += 4;
    }
    if (size < at + length) return Parse::NeedMore;
    uint8_t* payload = data + at;
    // Done only once the whole frame is present. XOR undoes itself, so unmasking the same bytes
    // twice would garble them; the caller must move on by consumed.
    if (mask) apply_mask(payload, static_cast<size_t>(length), mask);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = opcode;
    frame.payload = payload;
    frame.size = static_cast<size_t>(length);
    frame.consumed = at + static_cast<size_t>(length);
    return Parse::Frame;
}

}  // namespace wst
