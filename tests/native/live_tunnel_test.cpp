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
    // The program run is python3, but the first argument is handed over as its name, so the
    // command line in /proc starts with ARGS' first entry. The interpreter takes "-c" and the
    // sleeping loop for itself and leaves the rest, such as "-f" and "tesmora0", as arguments it
    // ignores. The command line therefore reads name, "-c", script, "-f", "tesmora0".
    explicit FakeProcess(std::vector<std::string> args) {
        std::vector<std::string> argv = {args.front(), "-c", "import time\nwhile True: time.sleep(60)"};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        // The strings are built before the fork, and the child's copy of argv owns the bytes that
        // the raw pointers refer to until execv replaces the program.
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            // execv finds the end of the argument list by this null pointer.
            raw.push_back(nullptr);
            ::execv("/usr/bin/python3", raw.data());
            ::_exit(127);
        }
        // Polled until the new program shows its own arguments.
        const std::string want = args.front() + '\0';
        // Between fork and exec the child still shows the test program's own command line, so a
        // check made too early would judge the wrong program. The zero byte at the end of the
        // wanted text makes the whole first argument match, not just a prefix of it. The wait is
        // bounded at 2000 rounds of 5 ms, about ten seconds.
        for (int i = 0; i < 2000 && read_file("/proc/" + std::to_string(pid_) + "/cmdline").rfind(want, 0) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeProcess() { stop(); }
    // Waiting for the killed child matters as much as the kill: until it is reaped, a zombie keeps
    // its entry in /proc. May be called twice, since the destructor calls it again after an
    // explicit stop.
    void stop() {
        // Also covers a failed fork, which leaves -1 here: kill with -1 would signal every process
        // root may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Forgets the number once it is reaped, because the kernel may give it to an unrelated
        // process.
        pid_ = -1;
    }
    std::string pid_text() const { return std::to_string(pid_) + "\n"; }

private:
    pid_t pid_ = -1;
};

// What root's umask 022 gives the bring-up's files, whatever the test's is.
constexpr fs::perms kRootDir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
// Mode 0644 for files, beside 0755 for the directory above.
constexpr fs::perms kRootFile = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;

// Builds a scratch machine for the live tunnel checks: privileged directory, link listing and stub
// programs, all under dir_. Tests shape it with tunnel_state() and saved(), then read what was run
// from calls().
class LiveTunnelTest : public Env {
protected:
    void SetUp() override {
        Env::SetUp();
        // The state files must belong to root and the engine must be root's process, so nothing
        // here can be set up by another user. The skip leaves SetUp at once, yet TearDown still
        // runs and must cope with the members being unset.
        if (::geteuid() != 0) GTEST_SKIP() << "the engine must run as root";
        runtime_ensure();
        flight_gate_reset_for_tests();
        connect_guard_reset_for_tests();
        soft_ = dir_ / "soft";
        // State is kept in one directory per user id, so for root this is soft/state/0.
        // tunnel_state() builds the same path from the id it is given.
        priv_ = soft_ / "state" / std::to_string(::geteuid());
        sys_ = dir_ / "sys";
        // From here on the code under test looks for its privileged files in the scratch copies,
        // so no test touches an installed tunnel.
        set_privileged_places_for_tests({soft_, dir_ / "sudoers", dir_ / "pkg" / "killswitch-cleanup.sh"});
        set_probe_roots_for_tests({sys_, std::string(kAskKernel), nullptr});
        // The desktop's own probes and runs: a machine whose kill switch is
        // in place (as a live tunnel's is), and every privileged run logged.
        const std::string log = "printf '%s\\n' \"${0##*/} $*\" >>'" + (dir_ / "calls").string() + "'\n";
        // The stub answers any command whose first word is "route" with a blackhole default of
        // metric 1. The log line records the program's bare name and its arguments, so "ip route
        // show" is logged in just those words.
        write_exec(bin_ / "ip", "#!/bin/bash\n" + log + "[[ $1 == route ]] && echo 'blackhole default metric 1'\nexit 0\n");
        write_exec(bin_ / "nft", "#!/bin/bash\n" + log + "exit 0\n");
        // pkexec logs the call and exits 1, as a prompt that was not granted would. Clearing
        // through it therefore gets nowhere, and the start-up check answers blocked and not
        // cleared.
        for (const char* name : {"sudo", "pkexec"}) write_exec(bin_ / name, "#!/bin/bash\n" + log + "exit 1\n");
        // The installed helper's answer on the tunnel's protection: it
        // stands (or was put back) while the file guard-ok exists, and is
        // lost otherwise; while sudo-refused exists, sudo asks for a
        // password and nothing runs.
        write_exec(bin_ / "sudo", "#!/bin/bash\n" + log + "[[ -e '" + (dir_ / "sudo-refused").string() +
                                      "' ]] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
                                      "[[ \"$*\" == *'/path-adapt.sh guard' ]] || exit 1\n"
                                      "[[ -e '" + (dir_ / "guard-ok").string() +
                                      "' ]] && { echo 'ok guard intact'; exit 0; }\n"
                                      "echo 'guard lost' >&2; exit 1\n");
        // Drops the first argument, the time limit, and becomes the command that follows, which is
        // then looked up among the stubs. It writes no log line of its own, so the log shows the
        // wrapped command alone.
        write_exec(bin_ / "timeout", "#!/bin/bash\nshift\nexec \"$@\"\n");
        // The watcher flag and the wish to reconnect outlive a single test, and the takeover test
        // asserts on both, so they must start cleared.
        network_switch_watcher_flag()->store(false);
        clear_reconnect_wanted();
    }
    void TearDown() override {
        // The overrides name paths under dir_, which belongs to the base fixture, so they are
        // taken back before its own TearDown runs.
        set_probe_roots_for_tests({});
        set_privileged_places_for_tests({});
        network_switch_watcher_flag()->store(false);
        clear_reconnect_wanted();
        Env::TearDown();
    }

    // What the bring-up leaves for a tunnel of the user with UID.
    void tunnel_state(const std::string& uid, const std::string& engine_pid, const std::string& stealth_remote = "",
                      const std::string& stealth_pid = "") {
        // The user id decides nothing but the directory's name. With "4242" the files are complete
        // and correct, but the running user's own directory does not exist.
        const fs::path dir = soft_ / "state" / uid;
        fs::create_directories(dir);
        fs::permissions(dir, kRootDir);
        write_file(dir / "iface", "tesmora0\n");
        // An empty stealth_remote marks a plain UDP tunnel. With a remote given, the tunnel also
        // needs its transport process, whose pid goes into wstunnel.pid below.
        write_file(dir / "iface.meta", "endpoint_ip=192.0.2.1\nendpoint=vpn.example.net:51820\niface=tesmora0\n"
                                       "gw_if=eth0\nstealth_remote=" + stealth_remote + "\nengine=userspace\n");
        write_file(dir / "wireguard-go.pid", engine_pid);
        if (!stealth_pid.empty()) write_file(dir / "wstunnel.pid", stealth_pid);
        // Runs after the last write so that no file is missed and left with the mode the test's
        // own umask gave it.
        for (const auto& file : fs::directory_iterator(dir)) fs::permissions(file.path(), kRootFile);
        fs::create_directories(sys_ / "tesmora0");
        // A tun device has no carrier to report and normally shows "unknown" while it works, so
        // this is the state of a live link; the case for a dead link writes "down" over it.
        write_file(sys_ / "tesmora0" / "operstate", "unknown\n");
    }
    void saved(bool stealth) {
        WgTunnelConfig c;
        c.private_key = "cPOiZymT0wvCJEw7ecmKcyA59yuXHgT5Ge+yZ59bFns=";
        c.address = "10.0.0.20/32";
        c.dns = "10.0.0.1";
        c.server_public_key = "iOEYOxNowPmPA8oUHiO03jLKrvH7acxaKMzJImKKoVY=";
        c.endpoint = "vpn.example.net:51820";
        c.allowed_ips = {"0.0.0.0/0"};
        // The blanks are deliberate: the tests expect "peer-7" back, so the id has to be trimmed
        // somewhere between saving and reporting.
        c.peer_id = " peer-7 ";
        // The Stealth endpoint differs from the plain one, so the endpoint reported for a live
        // tunnel shows which of the two was picked.
        if (stealth) {
            c.stealth_endpoint = "stealth.example.net:443";
            c.stealth_path_prefix = "abc";
        }
        // A failed assertion returns from this helper alone; the calling test goes on and fails at
        // its own checks.
        ASSERT_TRUE(save_last_config(c).ok());
    }
    std::string calls() const { return read_file(dir_ / "calls"); }

    fs::path soft_, priv_, sys_;
};

// These paths need not exist, as FakeProcess only shows them as process names. The impostor in the
// first test has the same arguments after its name, so the name alone tells the two apart.
const std::vector<std::string> kEngine = {"/var/lib/tesmoravpn/bin/wireguard-go", "-f", "tesmora0"};
const std::vector<std::string> kTransport = {"/var/lib/tesmoravpn/bin/wstunnel", "client", "wss://x:443"};

// Two cases are live, one per transport, and each refused case departs from one of them in a
// single point, so a failure names the condition that was not checked.
TEST_F(LiveTunnelTest, OnlyThisUsersWorkingTunnelIsLive) {
    FakeProcess engine(kEngine);
    FakeProcess transport(kTransport);
    // Started and reaped only to get a well-formed pid whose process has ended, as a crashed
    // engine leaves in its pid file.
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
    // The setups capture by reference and run later, inside the loop, once the directories of the
    // case before have been wiped.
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
             // The name iface still leads to the right content in a file with the right owner and
             // mode, so the refusal can come only from its being a symbolic link.
             tunnel_state(me, engine.pid_text()); saved(false);
             fs::rename(priv_ / "iface", priv_ / "iface.real");
             fs::create_symlink(priv_ / "iface.real", priv_ / "iface");
         },
         std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Cases leave damage behind: a changed owner, an open directory, a symbolic link, a
        // removed link entry. The case without a saved configuration also depends on the one
        // before it having been deleted.
        fs::remove_all(soft_);
        fs::remove_all(sys_);
        fs::remove_all(state());
        tc.setup();
        const auto live = live_tunnel_of_this_user();
        // Presence is compared first and ends the test on a mismatch, so the lines below never
        // read a missing result or a missing expectation.
        ASSERT_EQ(live.has_value(), tc.transport.has_value());
        if (!live) continue;
        EXPECT_EQ(live->transport, *tc.transport);
        EXPECT_EQ(live->peer_id, "peer-7");
        EXPECT_EQ(live->dns, "10.0.0.1");
        // A UDP tunnel reports the configuration's endpoint, a Stealth tunnel its Stealth
        // endpoint, even though both are saved in the second case.
        EXPECT_EQ(live->endpoint, *tc.transport == "udp" ? "vpn.example.net:51820" : "stealth.example.net:443");
    }
}

// The command's answer as it goes to the page, keys in their order.
std::string stale_check() {
    // The answer may come from another thread, and get() below blocks until it does. That wait
    // also keeps the promise alive for the callback, which holds it by reference.
    std::promise<Answer> replied;
    Invocation call{"clear_stale_kill_switch", nlohmann::json::object(), AppHandle{},
                    [&](Answer a) { replied.set_value(std::move(a)); }};
    EXPECT_TRUE(dispatch(call));
    return replied.get_future().get().value.dump();
}

// One tunnel goes through four start-up checks: protection stands, protection lost, root cannot be
// asked, engine stopped. Only the marker files and the engine change between them, and the order
// matters because the call log is never emptied.
TEST_F(LiveTunnelTest, TheStartUpCheckTakesALiveTunnelOverWithoutAPromptAndClearsOneWithoutEngine) {
    FakeProcess engine(kEngine);
    tunnel_state(std::to_string(::geteuid()), engine.pid_text());
    saved(false);

    // The sudo stub recognises this script by the end of its command line and answers in its place
    // without running it, so the body has no effect.
    write_exec(soft_ / "path-adapt.sh", "#!/bin/bash\nexit 0\n");
    write_file(dir_ / "guard-ok", "");

    EXPECT_EQ(stale_check(), R"({"blocked":false,"cleared":false,"live":{"peer_id":"peer-7","transport":"udp",)"
                                    R"("dns":"10.0.0.1","endpoint":"vpn.example.net:51820"}})");
    // The whole log is compared, and the ip and nft stubs write to it too. Equality therefore also
    // shows that neither of them was run.
    EXPECT_EQ(calls(), "sudo -n " + (soft_ / "path-adapt.sh").string() + " guard\n")
        << "only the protection asked about; nothing cleared or prompted for";
    // A takeover counts as a connection the user wants: no hold is set, and the wish to reconnect
    // is stored on disk.
    EXPECT_FALSE(USER_HOLD.load());
    EXPECT_EQ(read_file(state() / "reconnect-wanted"), "1\n");
    EXPECT_TRUE(network_switch_watcher_flag()->load()) << "the watcher follows the session taken over";

    // Its kill switch or routes are gone and cannot be put back: the same
    // tunnel is leftovers, never taken over as protected.
    network_switch_watcher_flag()->store(false);
    // Undoes what the takeover set, so that the flag read as false below says something about the
    // second check.
    clear_reconnect_wanted();
    fs::remove(dir_ / "guard-ok");
    // The "live" key is left out altogether when there is nothing to take over; it is not sent as
    // null.
    EXPECT_EQ(stale_check(), R"({"blocked":true,"cleared":false})");
    // The first check left no pkexec line in the log, so one found here comes from this attempt to
    // clear.
    EXPECT_NE(calls().find("pkexec "), std::string::npos) << calls();
    EXPECT_FALSE(network_switch_watcher_flag()->load());

    // Root cannot be asked, and nothing the user can read vouches for the
    // tunnel (no publisher of it, none of its routes here): leftovers.
    network_switch_watcher_flag()->store(false);
    // The protection is marked as standing again, so the refusal by sudo is the only thing in the
    // way. The stub looks for sudo-refused first, hence guard-ok is never reached.
    write_file(dir_ / "guard-ok", "");
    write_file(dir_ / "sudo-refused", "");
    EXPECT_EQ(stale_check(), R"({"blocked":true,"cleared":false})");
    EXPECT_FALSE(network_switch_watcher_flag()->load());
    fs::remove(dir_ / "sudo-refused");

    // guard-ok still exists and sudo answers again, so root would say that the protection stands.
    // The missing engine alone turns the tunnel into leftovers.
    engine.stop();
    // The kill switch stays with no engine behind it: leftovers, as ever.
    EXPECT_EQ(stale_check(), R"({"blocked":true,"cleared":false})");
    EXPECT_NE(calls().find("pkexec "), std::string::npos) << calls();
    EXPECT_FALSE(network_switch_watcher_flag()->load());
}

// The kernel's listings as /proc shows them, with the tunnel's routes.
constexpr std::string_view kRouteHead =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT   \n";
// Addresses in this listing are 32-bit words in hexadecimal as a little-endian machine reads them,
// so a mask with just the top bit set appears as 00000080. This line is the lower half of the IPv4
// space, 0/1.
constexpr std::string_view kLowHalf = "tesmora0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0   \n";
// The upper half, 128/1. Both halves are more specific than any default route, so together they
// draw all IPv4 traffic into the tunnel while the uplink's default stays in place.
constexpr std::string_view kHighHalf = "tesmora0\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0   \n";
// A default route without a device, shown as "*". The seventh column is the metric, 1 here, the
// same as in the ip stub's answer.
constexpr std::string_view kHole4 = "*\t00000000\t00000000\t0001\t0\t0\t1\t00000000\t0\t0\t0    \n";
// The ordinary default through a gateway, present on a working machine; the baseline includes it
// to show that it does not count against the tunnel.
constexpr std::string_view kUplink = "up1\t00000000\t0164A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0   \n";
// Differs from the kernel's own entry below in one column, the metric: 00000001 here, ffffffff
// there. Telling them apart needs that column, since destination, flags and device are equal.
constexpr std::string_view kHole6 =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000001 00000001 00000000 00200200       lo\n";
// The kernel's own unreachable default of every IPv6 table: not ours.
constexpr std::string_view kNull6 =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto p : parts) text += p;
    return text;
}

// Works on plain values and needs neither root nor the fixture. The first half turns sudo's
// outcome into a GuardReply, the second combines that reply with the signs a user can read.
TEST(TakeOverDecision, RootsWordWhereItAnswersTheUsersSignsWhereItCannotBeAsked) {
    struct Reply {
        const char* name;
        bool exited_zero;
        const char* out;
        const char* err;
        GuardReply want;
    };
    // Stands needs the words and a zero exit status together, and Lost needs its own line on the
    // error output. Whatever fits neither counts as Unasked, which hands the decision to the
    // signs. "sudo: path-adapt.sh guard lost its way" contains "guard lost" but is not that line,
    // so it is Unasked.
    const Reply replies[] = {
        {"intact", true, "ok guard intact\n", "", GuardReply::Stands},
        {"put back", true, "ok guard restored\n", "", GuardReply::Stands},
        {"lost", false, "", "guard lost\n", GuardReply::Lost},
        {"no password-free rule", false, "", "sudo: a password is required\n", GuardReply::Unasked},
        {"sudo not installed", false, "", "timeout: failed to run command 'sudo': No such file or directory\n",
         GuardReply::Unasked},
        {"timed out, nothing said", false, "", "", GuardReply::Unasked},
        {"a success that says nothing", true, "", "", GuardReply::Unasked},
        {"the words without the status", false, "ok guard intact\n", "", GuardReply::Unasked},
        {"the words inside another line", false, "", "sudo: path-adapt.sh guard lost its way\n",
         GuardReply::Unasked},
    };
    for (const auto& r : replies) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(guard_reply_of(r.exited_zero, r.out, r.err), r.want);
    }

    // The baseline in which every sign holds. The other routes stand between the two halves, so
    // the check may not rely on them being neighbours.
    const auto good = [] {
        ProtectionSigns s;
        s.publisher_running = true;
        s.handshake_age = 40;
        s.ipv4_routes = joined({kRouteHead, kLowHalf, kHole4, kUplink, kHighHalf});
        s.ipv6_routes = joined({kHole6, kNull6});
        return s;
    };
    struct Case {
        const char* name;
        GuardReply reply;
        std::function<void(ProtectionSigns&)> change;
        // The underscore is there because "protected" is a keyword.
        bool protected_;
    };
    // With Stands or Lost the signs are not weighed: empty signs still pass, perfect ones still
    // fail. With Unasked all must hold. The handshake limit is inclusive, so
    // kHandshakeFreshSeconds passes and one second more does not. An absent IPv6 listing means
    // IPv6 is off and passes, while a listing without the blackhole fails.
    const Case cases[] = {
        {"cannot ask; every sign holds", GuardReply::Unasked, [](ProtectionSigns&) {}, true},
        {"cannot ask; IPv6 off, no IPv6 blackhole", GuardReply::Unasked,
         [](ProtectionSigns& s) { s.ipv6_routes.reset(); }, true},
        {"cannot ask; the handshake at the freshness limit", GuardReply::Unasked,
         [](ProtectionSigns& s) { s.handshake_age = kHandshakeFreshSeconds; }, true},
        {"root says it stands, whatever the signs", GuardReply::Stands, [](ProtectionSigns& s) { s = {}; }, true},
        {"root says lost, whatever the signs", GuardReply::Lost, [](ProtectionSigns&) {}, false},
        {"no publisher", GuardReply::Unasked, [](ProtectionSigns& s) { s.publisher_running = false; }, false},
        {"no handshake published", GuardReply::Unasked, [](ProtectionSigns& s) { s.handshake_age.reset(); }, false},
        {"a stale handshake", GuardReply::Unasked,
         [](ProtectionSigns& s) { s.handshake_age = kHandshakeFreshSeconds + 1; }, false},
        {"a handshake from the future", GuardReply::Unasked, [](ProtectionSigns& s) { s.handshake_age = -5; },
         false},
        {"the guard said lost", GuardReply::Unasked, [](ProtectionSigns& s) { s.guard_lost = true; }, false},
        {"a half into the tunnel missing", GuardReply::Unasked,
         [](ProtectionSigns& s) { s.ipv4_routes = joined({kRouteHead, kLowHalf, kHole4, kUplink}); }, false},
        {"the halves on another link", GuardReply::Unasked,
         [](ProtectionSigns& s) {
             // The blackhole is kept and both halves are present, so the device name is the only
             // thing wrong.
             s.ipv4_routes = joined({kRouteHead, kHole4, "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n",
                                     "wg0\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"});
         },
         false},
        {"the IPv4 blackhole missing", GuardReply::Unasked,
         [](ProtectionSigns& s) { s.ipv4_routes = joined({kRouteHead, kLowHalf, kUplink, kHighHalf}); }, false},
        {"a blackhole of another metric", GuardReply::Unasked,
         [](ProtectionSigns& s) {
             // Equals kHole4 except for the metric, 0 in place of 1, and must not be taken for the
             // tunnel's blackhole.
             s.ipv4_routes = joined({kRouteHead, kLowHalf, kHighHalf,
                                     "*\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"});
         },
         false},
        {"IPv6 on, its blackhole missing", GuardReply::Unasked,
         [](ProtectionSigns& s) { s.ipv6_routes = std::string(kNull6); }, false},
        {"nothing readable", GuardReply::Unasked,
         [](ProtectionSigns& s) { s.ipv4_routes.clear(); s.ipv6_routes = ""; }, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A change edits the signs in place, so each case starts from a fresh baseline.
        ProtectionSigns signs = good();
        tc.change(signs);
        EXPECT_EQ(takeover_protected(tc.reply, signs), tc.protected_);
    }
}

}  // namespace
