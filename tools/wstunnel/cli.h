// The command lines of both modes, parsed strictly: a bad argument is an
// error text, never a guess.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wst {

struct HostPort {
    std::string host;  // IPv4/IPv6 literal (without brackets) or a host name
    uint16_t port = 0;
};

// -L udp://LHOST:LPORT:RHOST:RPORT[?timeout_sec=N]
struct UdpForward {
    HostPort local;
    HostPort remote;
    std::optional<uint32_t> timeout_sec;  // empty: no idle time-out (timeout_sec=0)
};

struct ClientOptions {
    std::string sni;   // empty: the URL's host names the server for TLS
    std::string path;  // the upgrade request's path, "/PREFIX/events"
    UdpForward forward;
    HostPort server;
};

struct ServerOptions {
    std::string certificate;
    std::string private_key;
    std::string path;                 // empty: any "/…/events"
    std::vector<HostPort> allowed;    // UDP targets a client may ask for
    HostPort listen;
};

// The longest path prefix taken; the client side sends at most 128 bytes.
constexpr size_t kMaxPathPrefix = 1024;

// "/abc", "abc/" and "abc" all give "/abc/events".
Result<std::string> upgrade_path(const std::string& prefix);
Result<UdpForward> parse_udp_forward(const std::string& spec);
// wss://HOST[:PORT][/]; the port defaults to 443.
Result<HostPort> parse_wss_url(const std::string& url);
Result<HostPort> parse_host_port(const std::string& text);

// argv after the mode word.
Result<ClientOptions> parse_client_args(const std::vector<std::string>& args);
Result<ServerOptions> parse_server_args(const std::vector<std::string>& args);

bool is_ip_literal(const std::string& host);
// "host:port", with brackets around an IPv6 literal.
std::string join_host_port(const HostPort& hp);

}  // namespace wst
