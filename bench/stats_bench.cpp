// The statistics poll's cost: `wireguard_stats` answered through the
// command table's dispatch, as the interface's 1.5 s poll reaches it,
// against a state that looks connected and healthy: a scratch privileged
// state directory (iface, handshake, iface.meta recording the machine's
// real underlay) and a scratch /sys/class/net with the tunnel's link, but
// the real routing table, so every path probe asks the real kernel. The
// reference is one bare run of `ip -4 route show default` in the same
// process (what each path probe cost when it started that program).
// Usage: stats_bench [CALLS] (default 500).
#include "app/commands.h"
#include "session/state_paths.h"
#include "session/underlay_probes.h"
#include "tunnel/statistics.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

struct Figures {
    double median = 0, p95 = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

double timed_ms(const std::function<void()>& once) {
    const auto start = Clock::now();
    once();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    char tmpl[] = "/tmp/tesmora-stats-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const fs::path priv = dir / "soft" / "state" / std::to_string(::getuid());
    const fs::path link = dir / "sys" / "tesmora0";
    fs::create_directories(priv);
    fs::create_directories(link / "statistics");
    set_privileged_places_for_tests({dir / "soft", dir / "sudoers", dir / "cleanup.sh"});
    set_probe_roots_for_tests({dir / "sys", "ip", nullptr});

    put(link / "operstate", "unknown\n");
    put(link / "statistics" / "rx_bytes", "123456789\n");
    put(link / "statistics" / "tx_bytes", "98765432\n");
    put(priv / "iface", "tesmora0\n");
    put(priv / "handshake", std::to_string(std::time(nullptr)) + "\n");
    // Record the machine's own underlay, so that the whole healthy path runs.
    const auto key = detect_underlay_fingerprint();
    const auto split = key ? split_path_key(*key) : std::nullopt;
    if (split)
        put(priv / "iface.meta", "endpoint_ip=1.1.1.1\ngateway=" + split->second + "\niface=tesmora0\ngw_if=" +
                                     split->first + "\n");
    else
        std::fprintf(stderr, "no default route on this machine: measuring the short path only\n");

    const WgTransferStats first = wireguard_stats();
    std::printf("state: interface_up=%d underlay_path_ok=%d healthy=%d underlay=%s\n", first.interface_up,
                first.underlay_path_ok, current_session_healthy(), key ? key->c_str() : "(none)");

    int answered = 0;
    const auto poll = [&] {
        Invocation call{"wireguard_stats", nlohmann::json::object(), AppHandle{}, [&](Answer a) {
                            if (a.ok) ++answered;
                        }};
        dispatch(call);
    };
    const auto bare_ip = [] { (void)command_stdout("ip", {"-4", "route", "show", "default"}); };
    // Alternating, so that the shared machine's load falls on both alike.
    std::vector<double> poll_ms, ip_ms;
    for (int i = 0; i < calls; ++i) {
        poll_ms.push_back(timed_ms(poll));
        ip_ms.push_back(timed_ms(bare_ip));
    }
    const Figures stats = figures(poll_ms), ip = figures(ip_ms);

    std::printf("wireguard_stats through dispatch: %d calls, median %.2f ms, p95 %.2f ms (target: median <= 5 ms)\n",
                calls, stats.median, stats.p95);
    std::printf("reference, one bare `ip -4 route show default`: median %.2f ms, p95 %.2f ms\n", ip.median, ip.p95);
    std::printf("ratio of medians: %.2f bare ip runs per answer\n", stats.median / ip.median);

    set_probe_roots_for_tests({});
    set_privileged_places_for_tests({});
    fs::remove_all(dir);
    return answered == calls ? 0 : 1;
}
