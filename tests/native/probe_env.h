// A scratch /sys/class/net, a scratch privileged state directory, a
// scripted `ip` that prints canned route output from files and logs every
// call, and a fixed wall clock: the ground of the probes' and the
// statistics' tests.
#pragma once

#include "session/state_paths.h"
#include "session/underlay_probes.h"

#include "scratch_env.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace scratch {

inline std::atomic<int64_t> fixed_now{1'700'000'000};
inline std::optional<int64_t> fixed_clock() { return fixed_now.load(); }

// Public, so that tables of cases can change the machine from lambdas.
class ProbeEnv : public Env {
public:
    void SetUp() override {
        Env::SetUp();
        sys_ = dir_ / "sys";
        routes_ = dir_ / "routes";
        priv_ = dir_ / "soft" / "state" / std::to_string(::getuid());
        fs::create_directories(sys_);
        fs::create_directories(routes_);
        fs::create_directories(priv_);
        set_privileged_places_for_tests({dir_ / "soft", dir_ / "sudoers", dir_ / "pkg" / "cleanup.sh"});
        // `ip -4 route show default` prints routes/default; `ip -4 route get
        // X` prints routes/get-X.
        write_exec(dir_ / "ip", "#!/bin/bash\nR=" + routes_.string() +
                                    "\nprintf '%s\\n' \"$*\" >>\"$R/calls\"\n"
                                    "case \"$*\" in\n"
                                    "  '-4 route show default') cat \"$R/default\" 2>/dev/null ;;\n"
                                    "  '-4 route get '*) cat \"$R/get-$4\" 2>/dev/null || exit 2 ;;\n"
                                    "  *) exit 9 ;;\nesac\n");
        set_probe_roots_for_tests({sys_, (dir_ / "ip").string(), fixed_clock});
    }
    void TearDown() override {
        set_probe_roots_for_tests({});
        set_privileged_places_for_tests({});
        Env::TearDown();
    }

    void link(const std::string& name, const std::string& operstate, const std::string& rx = "0\n",
              const std::string& tx = "0\n") {
        fs::create_directories(sys_ / name / "statistics");
        if (!operstate.empty()) write_file(sys_ / name / "operstate", operstate);
        write_file(sys_ / name / "statistics" / "rx_bytes", rx);
        write_file(sys_ / name / "statistics" / "tx_bytes", tx);
    }
    void default_routes(const std::string& text) { write_file(routes_ / "default", text); }
    void route_get(const std::string& to, const std::string& text) { write_file(routes_ / ("get-" + to), text); }
    void meta(const std::string& text) { write_file(priv_ / "iface.meta", text); }
    void connected(int64_t handshake_age) {
        write_file(priv_ / "iface", "tesmora0\n");
        write_file(priv_ / "handshake", std::to_string(fixed_now.load() - handshake_age) + "\n");
        link("tesmora0", "unknown\n");
    }
    int ip_calls() const {
        const std::string log = read_file(routes_ / "calls");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }

    fs::path sys_, routes_, priv_;
};

}  // namespace scratch
