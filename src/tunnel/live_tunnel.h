// Whether this user's tunnel is up and working right now, as an earlier
// run of the window left it: such a tunnel is a session to take over, not
// leftovers to clear.
#pragma once

#include <optional>
#include <string>

// What the window needs to show and end a session it did not start.
struct LiveTunnel {
    std::string peer_id;
    std::string transport;  // "udp" or "stealth"
    std::string dns;
    std::string endpoint;  // the server the transport dials
};

// Answers the running tunnel only when every piece of it is this user's
// and alive: the privileged state directory of this uid (root's, written
// by the bring-up) names tesmora0, the link exists and is not down, the
// engine in its pid file runs as root with the engine's command line (the
// stealth transport too, for a Stealth session), and this user's saved
// configuration agrees on the transport. Anything less is nothing.
std::optional<LiveTunnel> live_tunnel_of_this_user();
