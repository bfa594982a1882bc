// Server mode, for tests and the stand-in service: accepts tunnel
// upgrades under one path and relays each to its UDP target, when the
// target is on the allow-list.
#pragma once

#include "cli.h"
#include "token.h"

#include <string>

namespace wst {

// The HTTP status a request is refused with, or 0 when it may upgrade.
// PATH is the request's path, PROTOCOLS its Sec-WebSocket-Protocol value
// (null when absent).
struct Verdict {
    unsigned status = 0;
    std::string why;
};
Verdict judge_request(const ServerOptions& options, const std::string& path, const char* protocols);

// Runs until SIGTERM or SIGINT; returns the exit status.
int run_server(const ServerOptions& options);

}  // namespace wst
