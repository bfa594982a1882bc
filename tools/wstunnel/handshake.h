// The HTTP/1.1 upgrade a client sends and the checks on the server's
// answer (RFC 6455 section 4).
#pragma once

#include "core/result.h"

#include <string>
#include <string_view>

namespace wst {

struct UpgradeRequest {
    std::string host;  // Host header value
    std::string path;
    std::string key;   // Sec-WebSocket-Key
    std::string token; // JWT
};

// A fresh Sec-WebSocket-Key: 16 random bytes, base64.
std::string websocket_key();
std::string websocket_accept(std::string_view key);
std::string request_text(const UpgradeRequest& request);

struct UpgradeAnswer {
    unsigned status = 0;
    std::string reason;
    std::string protocol;  // the sub-protocol the server chose, may be empty
};

// The head of the answer, up to and including the blank line. Fails when
// the head is malformed; a refusal (status other than 101) is a value the
// caller reports, and a 101 without the right accept key is an error.
Result<UpgradeAnswer> read_answer(std::string_view head, std::string_view key, std::string_view token);

}  // namespace wst
