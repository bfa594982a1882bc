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

// Whether the running tunnel's protection stands, asked of root through
// the installed helper without a prompt (the desktop user cannot read
// the firewall): its kill switch and routes, put back first where a
// firewall reload or a route flush took them. False when they could not
// be put back or the helper could not be asked: such a tunnel is not
// taken over as protected.
bool live_tunnel_protected();

// Whether root's publisher found the running tunnel's protection gone
// and could not put it back (its "guard" file says "lost"). One small
// read; root's file only.
bool tunnel_protection_lost();
