// Client mode: a local UDP port carried over one TLS WebSocket connection,
// redialled with back-off while the UDP port stays bound.
#pragma once

#include "cli.h"

namespace wst {

// Runs until SIGTERM or SIGINT; returns the exit status.
int run_client(const ClientOptions& options);

}  // namespace wst
