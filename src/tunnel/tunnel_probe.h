// One question into the tunnel, asked only when the interface's reading of
// the counters says the tunnel sends without receiving: does the tunnel's
// DNS gateway answer? It answers whenever the tunnel passes traffic, so an
// idle tunnel's one-way keepalives are told apart from a stall.
#pragma once

#include "shell/framework.h"

#include <chrono>
#include <string_view>

// One DNS query (the root's NS records) to ADDRESS port 53 over UDP, from
// this process, answered true when a reply with the query's id comes back
// within WAIT. No program runs. ADDRESS is an IPv4 or IPv6 address.
bool dns_gateway_answers(std::string_view address, std::chrono::milliseconds wait);

// { "answered": bool }: the gateway of the last tunnel that came up (its
// saved configuration) answered one query within two seconds. False
// without a saved configuration or a tunnel link.
Answer tunnel_probe_body(const nlohmann::json& args, const AppHandle& app);
