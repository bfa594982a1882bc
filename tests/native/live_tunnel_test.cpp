// A tunnel an earlier run of the window left up: this user's live tunnel is
// taken over (nothing cleared, no prompt, the watcher following), while one
// whose engine is gone, or another user's, stays leftovers to clear.
// Engines are real root processes with the engine's command line; the
// privileged directory and /sys/class/net are scratch copies.
#include "app/commands.h"
#include "privileged/runner.h"
#include "session/connect_guard.h"
#include "session/flight_gate.h"
#include "session/reconnect_wish.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "session/underlay_probes.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"
#include "tunnel/live_tunnel.h"
#include "tunnel/stale_kill_switch.h"

#include "scratch_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace scratch;

// A root process whose arguments read ARGS (the first as its name), until
// it is stopped.
class FakeProcess {
public:
    explicit FakeProcess(std::vector<std::string> args) {
        std::vector<std::string> argv = {args.front(), "-c", "import time\nwhile True: time.sleep(60)"};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv("/usr/bin/python3", raw.data());
            ::_exit(127);
        }
        // Polled until the new program shows its own arguments.
        const std::string want = args.front() + '\0';
        for (int i = 0; i < 2000 && read_file("/proc/" + std::to_string(pid_) + "/cmdline").rfind(want, 0) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeProcess() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string pid_text() const { return std::to_string(pid_) + "\n"; }

private:
    pid_t pid_ = -1;
};

// What root's umask 022 gives the bring-up's files, whatever the test's is.
constexpr fs::perms kRootDir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kRootFile = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;

class LiveTunnelTest : public Env {
protected:
    void SetUp() override {
        Env::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "the engine must run as root";
        runtime_ensure();
        flight_gate_reset_for_tests();
        connect_guard_reset_for_tests();
        soft_ = dir_ / "soft";
        priv_ = soft_ / "state" / std::to_string(::geteuid());
        sys_ = dir_ / "sys";
        set_privileged_places_for_tests({soft_, dir_ / "sudoers", dir_ / "pkg" / "killswitch-cleanup.sh"});
        set_probe_roots_for_tests({sys_, std::string(kAskKernel), nullptr});
        // The desktop's own probes and runs: a machine whose kill switch is
        // in place (as a live tunnel's is), and every privileged run logged.
        const std::string log = "printf '%s\\n' \"${0##*/} $*\" >>'" + (dir_ / "calls").string() + "'\n";
        write_exec(bin_ / "ip", "#!/bin/bash\n" + log + "[[ $1 == route ]] && echo 'blackhole default metric 1'\nexit 0\n");
        write_exec(bin_ / "nft", "#!/bin/bash\n" + log + "exit 0\n");
        for (const char* name : {"sudo", "pkexec"}) write_exec(bin_ / name, "#!/bin/bash\n" + log + "exit 1\n");
        // The installed helper's answer on the tunnel's protection: it
        // stands (or was put back) while the file guard-ok exists.
        write_exec(bin_ / "sudo", "#!/bin/bash\n" + log + "[[ \"$*\" == *'/path-adapt.sh guard' && -e '" +
                                      (dir_ / "guard-ok").string() + "' ]]\n");
        write_exec(bin_ / "timeout", "#!/bin/bash\nshift\nexec \"$@\"\n");
        network_switch_watcher_flag()->store(false);
        clear_reconnect_wanted();
    }
    void TearDown() override {
        set_probe_roots_for_tests({});
        set_privileged_places_for_tests({});
        network_switch_watcher_flag()->store(false);
        clear_reconnect_wanted();
        Env::TearDown();
    }

    // What the bring-up leaves for a tunnel of the user with UID.
    void tunnel_state(const std::string& uid, const std::string& engine_pid, const std::string& stealth_remote = "",
                      const std::string& stealth_pid = "") {
        const fs::path dir = soft_ / "state" / uid;
        fs::create_directories(dir);
        fs::permissions(dir, kRootDir);
        write_file(dir / "iface", "tesmora0\n");
        write_file(dir / "iface.meta", "endpoint_ip=192.0.2.1\nendpoint=vpn.example.net:51820\niface=tesmora0\n"
                                       "gw_if=eth0\nstealth_remote=" + stealth_remote + "\nengine=userspace\n");
        write_file(dir / "wireguard-go.pid", engine_pid);
        if (!stealth_pid.empty()) write_file(dir / "wstunnel.pid", stealth_pid);
        for (const auto& file : fs::directory_iterator(dir)) fs::permissions(file.path(), kRootFile);
        fs::create_directories(sys_ / "tesmora0");
        write_file(sys_ / "tesmora0" / "operstate", "unknown\n");
    }
    void saved(bool stealth) {
        WgTunnelConfig c;
        c.private_key = "cPUpSgjZ5laKZMm2rjbBwzH34ltWXoW0Lq+uI13tRnc=";
        c.address = "10.0.0.20/32";
        c.dns = "10.0.0.1";
        c.server_public_key = "iOEYOxNowPmPA8oUHiO03jLKrvH7acxaKMzJImKKoVY=";
        c.endpoint = "vpn.example.net:51820";
        c.allowed_ips = {"0.0.0.0/0"};
        c.peer_id = " peer-7 ";
        if (stealth) {
            c.stealth_endpoint = "stealth.example.net:443";
            c.stealth_path_prefix = "abc";
        }
        ASSERT_TRUE(save_last_config(c).ok());
    }
    std::string calls() const { return read_file(dir_ / "calls"); }

    fs::path soft_, priv_, sys_;
};

const std::vector<std::string> kEngine = {"/var/lib/tesmoravpn/bin/wireguard-go", "-f", "tesmora0"};
const std::vector<std::string> kTransport = {"/var/lib/tesmoravpn/bin/wstunnel", "client", "wss://x:443"};

TEST_F(LiveTunnelTest, OnlyThisUsersWorkingTunnelIsLive) {
    FakeProcess engine(kEngine);
    FakeProcess transport(kTransport);
    FakeProcess gone(kEngine);
    const std::string gone_pid = gone.pid_text();
    gone.stop();
    FakeProcess impostor({"/usr/bin/sleeper", "-f", "tesmora0"});
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::optional<std::string> transport;  // nothing: not live
    };
    const std::string me = std::to_string(::geteuid());
    const Case cases[] = {
        {"live over UDP", [&] { tunnel_state(me, engine.pid_text()); saved(false); }, "udp"},
        {"live over Stealth",
         [&] { tunnel_state(me, engine.pid_text(), "stealth.example.net:443", transport.pid_text()); saved(true); },
         "stealth"},
        {"the engine is gone (a crash)", [&] { tunnel_state(me, gone_pid); saved(false); }, std::nullopt},
        {"another user's tunnel", [&] { tunnel_state("4242", engine.pid_text()); saved(false); }, std::nullopt},
        {"the pid names another program", [&] { tunnel_state(me, impostor.pid_text()); saved(false); }, std::nullopt},
        {"the pid names this process",
         [&] { tunnel_state(me, std::to_string(::getpid()) + "\n"); saved(false); }, std::nullopt},
        {"the link is gone",
         [&] { tunnel_state(me, engine.pid_text()); saved(false); fs::remove_all(sys_ / "tesmora0"); }, std::nullopt},
        {"the link is down",
         [&] { tunnel_state(me, engine.pid_text()); saved(false); write_file(sys_ / "tesmora0" / "operstate", "down\n"); },
         std::nullopt},
        {"Stealth without its transport",
         [&] { tunnel_state(me, engine.pid_text(), "stealth.example.net:443", gone_pid); saved(true); }, std::nullopt},
        {"the saved configuration is of another transport",
         [&] { tunnel_state(me, engine.pid_text()); saved(true); }, std::nullopt},
        {"no saved configuration", [&] { tunnel_state(me, engine.pid_text()); }, std::nullopt},
        {"the pid file is not root's",
         [&] { tunnel_state(me, engine.pid_text()); saved(false); (void)::chown((priv_ / "wireguard-go.pid").c_str(), 65534, 65534); },
         std::nullopt},
        {"the state directory is writable by others",
         [&] { tunnel_state(me, engine.pid_text()); saved(false); fs::permissions(priv_, fs::perms::all); }, std::nullopt},
        {"iface is a link",
         [&] {
             tunnel_state(me, engine.pid_text()); saved(false);
             fs::rename(priv_ / "iface", priv_ / "iface.real");
             fs::create_symlink(priv_ / "iface.real", priv_ / "iface");
         },
         std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fs::remove_all(soft_);
        fs::remove_all(sys_);
        fs::remove_all(state());
        tc.setup();
        const auto live = live_tunnel_of_this_user();
        ASSERT_EQ(live.has_value(), tc.transport.has_value());
        if (!live) continue;
        EXPECT_EQ(live->transport, *tc.transport);
        EXPECT_EQ(live->peer_id, "peer-7");
        EXPECT_EQ(live->dns, "10.0.0.1");
        EXPECT_EQ(live->endpoint, *tc.transport == "udp" ? "vpn.example.net:51820" : "stealth.example.net:443");
    }
}

// The command's answer as it goes to the page, keys in their order.
std::string stale_check() {
    std::promise<Answer> replied;
    Invocation call{"clear_stale_kill_switch", nlohmann::json::object(), AppHandle{},
                    [&](Answer a) { replied.set_value(std::move(a)); }};
    EXPECT_TRUE(dispatch(call));
    return replied.get_future().get().value.dump();
}

TEST_F(LiveTunnelTest, TheStartUpCheckTakesALiveTunnelOverWithoutAPromptAndClearsOneWithoutEngine) {
    FakeProcess engine(kEngine);
    tunnel_state(std::to_string(::geteuid()), engine.pid_text());
    saved(false);

    write_exec(soft_ / "path-adapt.sh", "#!/bin/bash\nexit 0\n");
    write_file(dir_ / "guard-ok", "");

    EXPECT_EQ(stale_check(), R"({"blocked":false,"cleared":false,"live":{"peer_id":"peer-7","transport":"udp",)"
                                    R"("dns":"10.0.0.1","endpoint":"vpn.example.net:51820"}})");
    EXPECT_EQ(calls(), "sudo -n " + (soft_ / "path-adapt.sh").string() + " guard\n")
        << "only the protection asked about; nothing cleared or prompted for";
    EXPECT_FALSE(USER_HOLD.load());
    EXPECT_EQ(read_file(state() / "reconnect-wanted"), "1\n");
    EXPECT_TRUE(network_switch_watcher_flag()->load()) << "the watcher follows the session taken over";

    // Its kill switch or routes are gone and cannot be put back: the same
    // tunnel is leftovers, never taken over as protected.
    network_switch_watcher_flag()->store(false);
    clear_reconnect_wanted();
    fs::remove(dir_ / "guard-ok");
    EXPECT_EQ(stale_check(), R"({"blocked":true,"cleared":false})");
    EXPECT_NE(calls().find("pkexec "), std::string::npos) << calls();
    EXPECT_FALSE(network_switch_watcher_flag()->load());

    engine.stop();
    // The kill switch stays with no engine behind it: leftovers, as ever.
    EXPECT_EQ(stale_check(), R"({"blocked":true,"cleared":false})");
    EXPECT_NE(calls().find("pkexec "), std::string::npos) << calls();
    EXPECT_FALSE(network_switch_watcher_flag()->load());
}

}  // namespace
