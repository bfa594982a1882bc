// Whether this user's tunnel is up and working right now, as an earlier
// run of the window left it: such a tunnel is a session to take over, not
// leftovers to clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the running tunnel's protection stands. Root is asked first,
// through the installed helper without a prompt (the desktop user cannot
// read the firewall): it puts back what a firewall reload or a route
// flush took. Where it cannot be asked (no sudo, no password-free rule, a
// drop-in sudo refused, no helper), what the user can read decides: a
// machine whose tunnel protects it is never handed to a prompt that
// would end it. False when root said the protection is lost, or the
// signs fail: such a tunnel is not taken over as protected.
bool live_tunnel_protected();

// What the installed helper answered on the tunnel's protection.
enum class GuardReply {
    Stands,   // "ok guard intact" or "ok guard restored", status 0
    Lost,     // "guard lost": it could not be put back
    Unasked,  // anything else: sudo's refusal, no sudo, no helper
};

// The helper's reply from its exit and its two outputs, by its own words
// only: a refusal of sudo's never reads as a verdict on the tunnel.
GuardReply guard_reply_of(bool exited_zero, std::string_view out, std::string_view err);

// What the desktop user can read of the tunnel's protection without
// privilege.
struct ProtectionSigns {
    bool publisher_running = false;          // root's publisher of this user's state directory
    std::optional<int64_t> handshake_age;    // of the handshake it published, seconds
    bool guard_lost = false;                 // its guard's word is "lost"
    std::string ipv4_routes;                 // /proc/net/route
    std::optional<std::string> ipv6_routes;  // /proc/net/ipv6_route; nothing while IPv6 is off
};

// Both halves into tesmora0 and the blackhole default of metric 1 in the
// kernel's IPv4 listing, and the IPv6 blackhole default of metric 1 when
// IPv6 is on: the routes the bring-up leaves and the guard keeps.
bool tunnel_routes_stand(std::string_view ipv4, const std::optional<std::string>& ipv6);

// The take-over's verdict: root's word where root answered; otherwise the
// signs, all of them: the publisher runs and its handshake is fresh (it
// guards the tunnel every 2 s), its guard did not say "lost", and the
// routes stand.
bool takeover_protected(GuardReply reply, const ProtectionSigns& signs);

// Whether root's publisher found the running tunnel's protection gone
// and could not put it back (its "guard" file says "lost"). One small
// read; root's file only.
bool tunnel_protection_lost();
