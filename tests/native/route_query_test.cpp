// The kernel's answers to the probes' two routing questions must read the
// same as `ip`'s: the probes parse both with one parser. Compared on a
// routing table built for the test in a network namespace of its own
// (root only) and on the machine's own table.
#include "session/route_query.h"
#include "session/underlay_probes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

std::string ip_output(const std::string& args) {
    std::string text;
    FILE* pipe = popen(("ip " + args + " 2>/dev/null").c_str(), "r");
    if (!pipe) return text;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    pclose(pipe);
    return text;
}

// What the probes read of a listing: per line, whether it is a blackhole,
// whether it names a gateway, and its path key.
std::string probe_view(const std::string& text) {
    std::ostringstream view;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 5, "cache") == 0) continue;
        view << (line.find("blackhole") != std::string::npos ? "blackhole " : "")
             << (line.find(" via ") != std::string::npos ? "via " : "") << path_key_from_route_get(line).value_or("-")
             << '\n';
    }
    return view.str();
}

// Compares both answers for the default routes and each address; the
// differences, or nothing.
std::string differences(const std::vector<std::string>& addresses) {
    std::string found;
    const std::string ip_default = probe_view(ip_output("-4 route show default"));
    const std::string kernel_default = probe_view(kernel_default_routes().value_or("(none)"));
    if (ip_default != kernel_default) found += "default: ip\n" + ip_default + "kernel\n" + kernel_default;
    for (const auto& address : addresses) {
        const std::string by_ip = probe_view(ip_output("-4 route get " + address));
        const std::string by_kernel = probe_view(kernel_route_get(address).value_or("(none)"));
        if (by_ip != by_kernel) found += address + ": ip\n" + by_ip + "kernel\n" + by_kernel;
    }
    return found;
}

TEST(RouteQuery, ReadsLikeIpOnThisMachine) {
    EXPECT_EQ(differences({"127.0.0.1", "192.0.2.1", "10.255.255.1"}), "");
    EXPECT_EQ(kernel_route_get("not an address"), std::nullopt);
    EXPECT_EQ(kernel_route_get("1.2.3"), std::nullopt);
}

TEST(RouteQuery, ReadsLikeIpOnABuiltTable) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        const char* setup =
            "ip link set lo up && "
            "ip link add d1 type veth peer name p1 && ip link add d2 type veth peer name p2 && "
            "ip link add d3 type veth peer name p3 && "
            "ip link set p1 up && ip link set p2 up && ip link set p3 up && "
            "ip addr add 10.1.0.2/24 dev d1 && ip addr add 10.2.0.2/24 dev d2 && ip addr add 10.3.0.2/24 dev d3 && "
            "ip link set d1 up && ip link set d2 up && ip link set d3 up && "
            "ip route add blackhole default proto 117 metric 1 && "
            "ip route add default via 10.1.0.1 dev d1 metric 5 && "
            "ip route add default via 10.2.0.1 dev d2 metric 10 && "
            "ip route add default metric 20 nexthop via 10.2.0.1 dev d2 nexthop via 10.3.0.1 dev d3 && "
            "ip route add default via 10.3.0.1 dev d3 table 100 && "
            "ip route add 172.31.0.2/32 via 10.2.0.1 dev d2 && "
            "ip route add blackhole 203.0.113.9/32";
        if (system(setup) != 0) _exit(78);
        const std::string found = differences({"172.31.0.2", "198.51.100.7", "203.0.113.9", "10.3.0.9", "10.1.0.2"});
        if (write(pipe_ends[1], found.data(), found.size()) < 0) _exit(79);
        _exit(found.empty() ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root for a network namespace of its own";
    ASSERT_NE(WEXITSTATUS(status), 78) << "could not build the routing table (veth links and ip needed)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
