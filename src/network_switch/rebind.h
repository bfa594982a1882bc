// The soft rebind: moves the endpoint's pinned route to the current
// underlay under the path lease, without touching the tunnel, and then
// tells the interface whether the session is healthy again.
#pragma once

#include "core/result.h"
#include "network_switch/decision_step.h"
#include "tunnel/route_refresh.h"

#include <functional>

// "in_progress" while another rebind or a recovery exception holds the
// path lease; otherwise "soft_path" when the route moved, else
// "soft_path_pending". An error text only when a lock fails.
Result<NetworkRecoverResult> rebind_underlay(const std::function<RouteRefreshResult()>& refresh);
Result<NetworkRecoverResult> rebind_underlay();

// "idle" when the user disconnected meanwhile; otherwise `given`, with the
// notice cleared and the pending candidate forgotten when the session is
// healthy, or "Reconnecting…" announced when it is not.
NetworkRecoverResult finish_rebind(NetworkRecoverResult given, const std::function<bool()>& session_healthy);
NetworkRecoverResult finish_rebind(NetworkRecoverResult given);
