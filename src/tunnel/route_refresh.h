// Moves the endpoint's pinned host route to the current underlay without
// touching the tunnel: through the installed path-adapt.sh when there is
// one, otherwise through a rendered route-refresh script run with sudo -n.
#pragma once

#include "shell/framework.h"

#include <nlohmann/json.hpp>

#include <string>

struct RouteRefreshResult {
    bool refreshed = false;
    std::string gateway;
    std::string message;
};

nlohmann::ordered_json route_refresh_json(const RouteRefreshResult& result);

// Every outcome is an answer, never an error.
RouteRefreshResult refresh_endpoint_route_linux();

// The command body of refresh_endpoint_route.
Answer refresh_endpoint_route_body(const nlohmann::json& args, const AppHandle& app);
