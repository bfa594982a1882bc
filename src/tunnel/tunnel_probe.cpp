/*
 * Tests whether a tunnel passes traffic by sending one DNS query over UDP and waiting a limited
 * time for a sign of life. The command body first checks that the link is up, then takes the
 * address from the saved configuration and hands it to the probe. Failures along the way all come
 * out as a plain false.
 */
#include "tunnel/tunnel_probe.h"

#include "core/utf8_text.h"
#include "session/saved_config.h"
#include "session/underlay_probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

namespace {

constexpr std::string_view kTunnelIface = "tesmora0";
constexpr auto kProbeWait = std::chrono::milliseconds(2000);

// Closes the socket on every return path. A copy would close the same descriptor twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

uint16_t query_id() {
    uint16_t id = 0;
    // GRND_NONBLOCK makes the call fail rather than wait while the random pool is not ready; the
    // clock then supplies the id.
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
        id = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return id;
}

}  // namespace

bool dns_gateway_answers(std::string_view address, std::chrono::milliseconds wait) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(53);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(53);
    const std::string text(address);
    const bool is_v4 = ::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1;
    // inet_pton takes numeric addresses only, so a host name ends here without a lookup.
    if (!is_v4 && ::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return false;
    Fd s{::socket(is_v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return false;
    // connect(): only the gateway's own replies reach this socket.
    const int joined = is_v4 ? ::connect(s.fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)
                             : ::connect(s.fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    if (joined != 0) return false;
    const uint16_t id = query_id();
    // Header (id, RD, one question), then the root name, type NS, class IN.
    const std::array<uint8_t, 17> query = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xff), 0x01, 0x00, 0x00,
                                           0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
    if (::send(s.fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return false;
    // Fixed once, so interrupted calls and unrelated datagrams use up the wait instead of
    // restarting it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The cast drops fractions: with 0.6 ms left the count is 0 and the probe gives up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A refused port also wakes poll, through POLLERR, so recv below gets to report it.
        if (ready <= 0) return false;
        // A longer reply is cut off, which does no harm: only the 12-byte header length, the id
        // and the response bit are checked. Id 0x1234 must come back as 0x12, 0x34.
        std::array<uint8_t, 512> reply{};
        const ssize_t n = ::recv(s.fd, reply.data(), reply.size(), 0);
        // A refused port (ICMP back through the tunnel) is an answer too:
        // something on the far side of the tunnel spoke.
        if (n < 0 && errno == ECONNREFUSED) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Any reply to our id, whatever its code: the gateway answered.
        if (n >= 12 && reply[0] == (id >> 8) && reply[1] == (id & 0xff) && (reply[2] & 0x80) != 0) return true;
    }
}

Answer tunnel_probe_body(const nlohmann::json&, const AppHandle&) {
    nlohmann::ordered_json j;
    bool answered = false;
    // With the link down, neither the saved configuration is read nor a query sent.
    if (linux_iface_sysfs_stats(kTunnelIface).up) {
        if (auto saved = read_last_config(); saved) {
            // A blank address is the bring-up's own default.
            const std::string dns(trim_unicode_space(saved.value().dns));
            answered = dns_gateway_answers(dns.empty() ? "1.1.1.1" : dns, kProbeWait);
        }
    }
    j["answered"] = answered;
    return Answer::of(j);
}
