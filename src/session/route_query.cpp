/*
 * Puts routing questions to the kernel over a fresh netlink socket each time and turns the replies
 * into text. Both public functions build a request, send it and pass a callback to the shared read
 * loop, which picks out replies by sequence number; an accepted route is parsed into a struct and
 * then printed as a line. A dump gathers messages until the kernel's end mark, while a single
 * lookup ends with its first answer.
 */
#include "session/route_query.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Closes the socket on every way out.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (fd_ < 0) return;
        // A kernel that does not answer must not hold the watcher or a poll.
        timeval limit{1, 0};
        // The limit applies to each receive, not to the whole exchange; when it expires, recvfrom
        // fails and the read loop gives up.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Sent as one block of memory, so the member order is the message layout. nlmsg_len decides how
// much goes out: a dump stops after the rtmsg, a lookup adds 8 bytes of attrs for one IPv4
// attribute.
struct RouteRequest {
    nlmsghdr head;
    rtmsg route;
    std::array<char, 16> attrs;
};

bool send_request(int fd, RouteRequest& request) {
    sockaddr_nl kernel{};
    // nl_pid stays 0 from the initializer, which addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &request, request.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(request.head.nlmsg_len);
}

// An empty string or metric means the kernel sent no such attribute, and the printed line leaves
// that word out.
struct Route {
    unsigned char type = RTN_UNICAST;
    std::string gateway;
    std::string device;
    std::string source;
    std::optional<uint32_t> metric;
    std::vector<std::pair<std::string, std::string>> nexthops;  // gateway, device
    uint32_t table = 0;
};

std::string ipv4_text(const void* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, bytes, text, sizeof text)) return {};
    return text;
}

std::string device_name(int index) {
    char name[IF_NAMESIZE] = {};
    // The interface can vanish between the kernel's answer and this lookup; the name is then
    // empty.
    if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), name)) return {};
    return name;
}

Route parse_route(const nlmsghdr* message) {
    const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(message));
    Route route;
    route.type = header->rtm_type;
    // This header field is one byte wide. RTA_TABLE, when present, carries the full 32-bit number
    // and replaces it below.
    route.table = header->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    // RTA_NEXT lowers length as it advances, and RTA_OK ends the walk once no complete attribute
    // fits in the rest.
    for (auto* attr = RTM_RTA(header); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t size = RTA_PAYLOAD(attr);
        const void* data = RTA_DATA(attr);
        switch (attr->rta_type) {
        case RTA_GATEWAY:
            if (size == 4) route.gateway = ipv4_text(data);
            break;
        case RTA_PREFSRC:
            if (size == 4) route.source = ipv4_text(data);
            break;
        case RTA_OIF:
            if (size == sizeof(int)) route.device = device_name(*static_cast<const int*>(data));
            break;
        case RTA_PRIORITY:
            if (size == sizeof(uint32_t)) route.metric = *static_cast<const uint32_t*>(data);
            break;
        case RTA_TABLE:
            if (size == sizeof(uint32_t)) route.table = *static_cast<const uint32_t*>(data);
            break;
        case RTA_MULTIPATH: {
            auto* hop = static_cast<const rtnexthop*>(data);
            int left = static_cast<int>(size);
            while (RTNH_OK(hop, left)) {
                std::string gateway;
                // The hop's length includes its own 8-byte header: a length of 16 leaves 8 bytes,
                // just enough for one IPv4 gateway.
                int hop_left = static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_LENGTH(0));
                for (auto* inner = RTNH_DATA(hop); RTA_OK(inner, hop_left); inner = RTA_NEXT(inner, hop_left))
                    if (inner->rta_type == RTA_GATEWAY && RTA_PAYLOAD(inner) == 4) gateway = ipv4_text(RTA_DATA(inner));
                route.nexthops.emplace_back(gateway, device_name(hop->rtnh_ifindex));
                // RTNH_NEXT does not lower the remaining length as RTA_NEXT does, so it is done
                // here, before hop moves on.
                left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                hop = RTNH_NEXT(hop);
            }
            break;
        }
        default:
            break;
        }
    }
    return route;
}

// How `ip` names a route type in front of the destination; unicast has none.
std::string type_prefix(unsigned char type) {
    switch (type) {
    case RTN_UNICAST: return {};
    case RTN_LOCAL: return "local ";
    case RTN_BROADCAST: return "broadcast ";
    case RTN_BLACKHOLE: return "blackhole ";
    case RTN_UNREACHABLE: return "unreachable ";
    case RTN_PROHIBIT: return "prohibit ";
    case RTN_THROW: return "throw ";
    default: return "other ";
    }
}

std::string route_line(const std::string& destination, const Route& route) {
    // A unicast route on eth0 with metric 100 gives "default dev eth0 metric 100"; a blackhole
    // starts with "blackhole default". A multipath route continues on tab-indented lines, one for
    // each hop.
    std::string line = type_prefix(route.type) + destination;
    if (!route.gateway.empty()) line += " via " + route.gateway;
    if (!route.device.empty()) line += " dev " + route.device;
    if (!route.source.empty()) line += " src " + route.source;
    if (route.metric) line += " metric " + std::to_string(*route.metric);
    for (const auto& [gateway, device] : route.nexthops) {
        line += "\n\tnexthop";
        if (!gateway.empty()) line += " via " + gateway;
        if (!device.empty()) line += " dev " + device;
    }
    return line;
}

// Reads the kernel's answers to one request until it is done. Each route
// message goes to ON_ROUTE; false when the conversation broke off.
template <typename OnRoute>
bool read_answers(int fd, uint32_t sequence, bool dump, bool& refused, OnRoute on_route) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got <= 0) return false;
        // Only the kernel speaks for the routing table.
        if (from.nl_pid != 0) continue;
        int left = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // Messages with another number do not belong to this request.
            if (message->nlmsg_seq != sequence) continue;
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // An error message with code 0 is an acknowledgement, not a refusal. Either way
                // the conversation is over, so the loop reports it as complete and leaves the
                // verdict in refused.
                refused = error->error != 0;
                return true;
            }
            if (message->nlmsg_type == RTM_NEWROUTE &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
                static_cast<const rtmsg*>(NLMSG_DATA(message))->rtm_family == AF_INET)
                on_route(message);
            // A single lookup gets no end mark. Without this return the loop would wait for
            // another message until the receive limit expired, and then report failure.
            if (!dump) return true;
        }
    }
}

// Atomic, because lookups on several threads may draw numbers at the same time.
uint32_t next_sequence() {
    static std::atomic<uint32_t> counter{1};
    return counter.fetch_add(1);
}

}  // namespace

std::optional<std::string> kernel_default_routes() {
    NetlinkSocket socket;
    if (socket.fd() < 0) return std::nullopt;
    RouteRequest request{};
    request.head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.head.nlmsg_type = RTM_GETROUTE;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.head.nlmsg_seq = next_sequence();
    request.route.rtm_family = AF_INET;
    if (!send_request(socket.fd(), request)) return std::nullopt;
    std::string text;
    bool refused = false;
    const bool whole = read_answers(socket.fd(), request.head.nlmsg_seq, true, refused, [&](const nlmsghdr* message) {
        const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(message));
        // A destination length of 0 is what makes a route a default route; cloned entries are
        // cached results, not configured routes.
        if (header->rtm_dst_len != 0 || (header->rtm_flags & RTM_F_CLONED)) return;
        const Route route = parse_route(message);
        // Tested after parsing, since the table number may come from an attribute instead of the
        // header.
        if (route.table != RT_TABLE_MAIN) return;
        text += route_line("default", route) + "\n";
    });
    // A list cut short is dropped as a whole, so a caller does not mistake it for the full set. An
    // empty text, by contrast, means the dump succeeded and found no default route.
    if (!whole || refused) return std::nullopt;
    return text;
}

std::optional<std::string> kernel_route_get(const std::string& address) {
    in_addr destination{};
    if (inet_pton(AF_INET, address.c_str(), &destination) != 1) return std::nullopt;
    NetlinkSocket socket;
    if (socket.fd() < 0) return std::nullopt;
    RouteRequest request{};
    auto* attr = reinterpret_cast<rtattr*>(request.attrs.data());
    attr->rta_type = RTA_DST;
    attr->rta_len = RTA_LENGTH(sizeof destination);
    std::memcpy(RTA_DATA(attr), &destination, sizeof destination);
    // 28 bytes of headers plus 8 for the attribute, so 36 bytes are sent.
    request.head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(sizeof destination);
    request.head.nlmsg_type = RTM_GETROUTE;
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.head.nlmsg_seq = next_sequence();
    request.route.rtm_family = AF_INET;
    // All 32 bits count: the question is about one host, not a network.
    request.route.rtm_dst_len = 32;
    if (!send_request(socket.fd(), request)) return std::nullopt;
    std::string text;
    bool refused = false;
    if (!read_answers(socket.fd(), request.head.nlmsg_seq, false, refused,
                      [&](const nlmsghdr* message) { text = route_line(address, parse_route(message)) + "\n"; }))
        return std::nullopt;
    // The kernel did answer, so this differs from the failures above: empty text, not an empty
    // optional.
    if (refused) return std::string();
    return text;
}
