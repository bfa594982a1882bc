#include "tunnel/route_refresh.h"

// Not built yet: nothing is moved.
nlohmann::ordered_json route_refresh_json(const RouteRefreshResult& r) {
    nlohmann::ordered_json j;
    j["refreshed"] = r.refreshed;
    j["gateway"] = r.gateway;
    j["message"] = r.message;
    return j;
}
RouteRefreshResult refresh_endpoint_route_linux() { return {false, "", "not connected"}; }
Answer refresh_endpoint_route_body(const nlohmann::json&, const AppHandle&) {
    return Answer::of(route_refresh_json(refresh_endpoint_route_linux()));
}
