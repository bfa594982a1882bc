// WebSocket framing on the relay's data path: exact bytes on the wire,
// lengths at each encoding's edge, frames that arrive in pieces, and the
// frames a peer must not send.
#include "ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace wst;

// Takes ints so the wire bytes can be written as plain literals; each one is narrowed to a byte,
// so values must stay within 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(WsFrame, MatchesTheStandardsExamples) {
    // RFC 6455 section 5.7: "Hello", unmasked from a server, masked from a client.
    const std::string hello = "Hello";
    const auto* p = reinterpret_cast<const uint8_t*>(hello.data());
    std::vector<uint8_t> out;
    append_frame(out, Opcode::Text, p, hello.size());
    EXPECT_EQ(out, bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
    out.clear();
    // The mask is XORed over the payload and repeats every four bytes: 'H' 0x48 ^ 0x37 gives 0x7f,
    // and the fifth byte 'o' 0x6f ^ 0x37 gives 0x58. The length byte becomes 0x85, the mask bit
    // 0x80 plus 5.
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    append_frame(out, Opcode::Text, p, hello.size(), mask);
    EXPECT_EQ(out, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

    Frame frame;
    std::string error;
    ASSERT_EQ(parse_frame(out.data(), out.size(), true, frame, error), Parse::Frame) << error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.size), hello);
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(frame.opcode, Opcode::Text);
}

TEST(WsFrame, RoundTripsEveryLengthEncodingWholeAndInPieces) {
    struct Case {
        size_t size;
        size_t header;  // without the mask
    };
    // The sizes sit on both sides of each edge: 125 is the last 7-bit length, 126 and 65535 are
    // the ends of the 16-bit form, and 65536 is the first to need the 64-bit form.
    for (const Case c : {Case{0, 2}, {1, 2}, {125, 2}, {126, 4}, {1452, 4}, {65535, 4}, {65536, 10}}) {
        for (const bool masked : {false, true}) {
            SCOPED_TRACE(std::to_string(c.size) + (masked ? " masked" : " unmasked"));
            std::vector<uint8_t> payload(c.size);
            // 31 is odd, so 256 successive bytes all differ and a payload that is shifted or cut
            // wrongly can't compare equal by chance.
            for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
            const uint8_t mask[4] = {0xa5, 0x00, 0xff, 0x5a};
            std::vector<uint8_t> wire;
            append_frame(wire, Opcode::Binary, payload.data(), payload.size(), masked ? mask : nullptr);
            // A second frame right behind it, as a batch writes them.
            append_frame(wire, Opcode::Binary, payload.data(), std::min<size_t>(c.size, 3), masked ? mask : nullptr);
            // For 126 masked bytes this is 4 + 4 + 126 = 134, the offset where the second frame
            // must begin.
            const size_t first = c.header + (masked ? 4 : 0) + c.size;
            ASSERT_GT(wire.size(), first);

            // Every prefix of the first frame waits for more, and leaves the
            // bytes as they were (nothing unmasked twice).
            const std::vector<uint8_t> original = wire;
            Frame frame;
            std::string error;
            // Cuts every byte up to 16, which covers the longest header (10 + 4 bytes), then in
            // strides of 997 to keep large payloads quick. A cut of 0 checks that empty input also
            // means NeedMore.
            for (size_t cut = 0; cut < first; cut += (cut < 16 ? 1 : 997))
                ASSERT_EQ(parse_frame(wire.data(), cut, masked, frame, error), Parse::NeedMore) << cut;
            ASSERT_EQ(wire, original);

            // The buffer now holds both frames, so consumed has to stop at the end of the first.
            ASSERT_EQ(parse_frame(wire.data(), wire.size(), masked, frame, error), Parse::Frame) << error;
            EXPECT_EQ(frame.consumed, first);
            EXPECT_EQ(std::vector<uint8_t>(frame.payload, frame.payload + frame.size), payload);
            ASSERT_EQ(parse_frame(wire.data() + first, wire.size() - first, masked, frame, error), Parse::Frame);
            EXPECT_EQ(frame.size, std::min<size_t>(c.size, 3));
            EXPECT_EQ(frame.consumed, wire.size() - first);
        }
    }
}

TEST(WsFrame, RefusesWhatAPeerMustNotSend) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        bool masked;  // what the reader expects
    };
    // Apart from the two masking cases, each entry agrees with the reader on masking, so the named
    // defect is what gets refused. Several hold only a header: 0x100000 announces 1 MiB with no
    // payload behind it, and the answer must be Error, not NeedMore.
    const std::vector<Case> cases = {
        {"reserved bit", bytes({0xc2, 0x00}), false},
        {"unknown opcode", bytes({0x83, 0x00}), false},
        {"masked frame from a server", bytes({0x82, 0x81, 1, 2, 3, 4, 0}), false},
        {"unmasked frame from a client", bytes({0x82, 0x01, 0}), true},
        {"16-bit length that fits in 7 bits", bytes({0x82, 126, 0x00, 0x05, 1, 2, 3, 4, 5}), false},
        {"64-bit length that fits in 16 bits", bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), false},
        {"control frame over 125 bytes", bytes({0x89, 126, 0x00, 0x7e}), false},
        {"fragmented control frame", bytes({0x09, 0x00}), false},
        {"frame larger than any datagram", bytes({0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0}), false},
    };
    for (const Case& c : cases) {
        // parse_frame takes a writable buffer, so each case is parsed from a copy.
        std::vector<uint8_t> wire = c.wire;
        Frame frame;
        std::string error;
        EXPECT_EQ(parse_frame(wire.data(), wire.size(), c.masked, frame, error), Parse::Error) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

}  // namespace
