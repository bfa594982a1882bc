// wstunnel: carries UDP datagrams over a TLS WebSocket connection, speaking
// the wire protocol of the public WebSocket tunnel server of that name.
//
//   wstunnel client [--tls-sni-override NAME] --http-upgrade-path-prefix PREFIX
//            -L 'udp://LHOST:LPORT:RHOST:RPORT?timeout_sec=N' wss://HOST[:PORT]
//   wstunnel server --tls-certificate CERT --tls-private-key KEY
//            [--restrict-http-upgrade-path-prefix PREFIX] --restrict-to HOST:PORT ...
//            wss://ADDRESS:PORT
#include "cli.h"
#include "client.h"
#include "server.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: wstunnel client [--tls-sni-override NAME] --http-upgrade-path-prefix PREFIX\n"
    "                       -L 'udp://LHOST:LPORT:RHOST:RPORT[?timeout_sec=N]' wss://HOST[:PORT]\n"
    "       wstunnel server --tls-certificate CERT --tls-private-key KEY\n"
    "                       [--restrict-http-upgrade-path-prefix PREFIX] --restrict-to HOST:PORT...\n"
    "                       wss://ADDRESS:PORT\n";

int refuse(const std::string& why) {
    std::fprintf(stderr, "wstunnel: %s\n%s", why.c_str(), kUsage);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that goes away mid-write is an error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return refuse("a mode (client or server) is required");
    const std::string mode = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (mode == "--help" || mode == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (mode == "client") {
        auto options = wst::parse_client_args(args);
        if (!options) return refuse(options.error());
        return wst::run_client(*options);
    }
    if (mode == "server") {
        auto options = wst::parse_server_args(args);
        if (!options) return refuse(options.error());
        return wst::run_server(*options);
    }
    return refuse("unknown mode " + mode);
}
