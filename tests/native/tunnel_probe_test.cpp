// The probe into the tunnel against a resolver on loopback: a reply to its
// query counts, silence and a reply to another query do not.
#include "tunnel/tunnel_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.2:53 that answers the first query as told.
enum class Reply { Echo, OtherId, Silent };

class Resolver {
public:
    explicit Resolver(Reply how) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        if (!bound_) return;
        thread_ = std::thread([this, how] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            std::array<uint8_t, 512> q{};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12 || how == Reply::Silent) return;
            q[2] |= 0x80;  // a response
            q[3] = 0x05;   // REFUSED: an answer all the same
            if (how == Reply::OtherId) q[1] ^= 0xff;
            ::sendto(fd_, q.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        });
    }
    ~Resolver() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::thread thread_;
};

TEST(TunnelProbe, CountsOnlyAReplyToItsOwnQuery) {
    const struct {
        Reply how;
        bool answered;
    } cases[] = {{Reply::Echo, true}, {Reply::OtherId, false}, {Reply::Silent, false}};
    for (const auto& c : cases) {
        Resolver r(c.how);
        if (!r.bound()) GTEST_SKIP() << "port 53 on loopback needs root";
        EXPECT_EQ(dns_gateway_answers("127.0.0.2", 300ms), c.answered) << static_cast<int>(c.how);
    }
}

TEST(TunnelProbe, AClosedPortAnswersAndABadAddressDoesNot) {
    // Nothing listens on 127.0.0.3:53: the port-unreachable comes back from the far side.
    EXPECT_TRUE(dns_gateway_answers("127.0.0.3", 1000ms));
    EXPECT_FALSE(dns_gateway_answers("", 100ms));
    EXPECT_FALSE(dns_gateway_answers("10.0.0.1; rm", 100ms));
}

}  // namespace
