// Disconnect and stale kill-switch clearing against stand-ins on PATH
// (sudo, pkexec, timeout, ip, nft, resolvectl) that log every call and
// read or clear a small "machine" of files: routes, the tunnel link, the
// firewall table and links whose DNS default route is off.
#include "app/commands.h"
#include "privileged/runner.h"
#include "privileged/scripts.h"
#include "session/connect_guard.h"
#include "session/flight_gate.h"
#include "session/mono_clock.h"
#include "session/reconnect_wish.h"
#include "session/state_paths.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"
#include "tunnel/disconnect.h"
#include "tunnel/stale_kill_switch.h"

#include "scratch_env.h"

#include <unistd.h>

#include <future>

namespace {

using namespace scratch;

// A plain default route, a blackhole default with metric 1 and a half-range route through the
// tunnel link. Only the blackhole line matches route_listing_has_blackhole_default, so the
// ordinary default above it must not hide it.
constexpr const char* kBlockedRoutes = "default via 192.168.1.1 dev eth0\nblackhole default metric 1 \n"
                                       "0.0.0.0/1 dev tesmora0 scope link \n";

class Stubbed : public Env {
protected:
    // The base must run first because it provides dir_ and bin_, and the three paths must be set
    // before fresh(), which deletes and rebuilds what they point at.
    void SetUp() override {
        Env::SetUp();
        runtime_ensure();
        world_ = dir_ / "world";
        soft_ = dir_ / "soft";
        // The per-user directory is keyed by the real uid, since the code under test derives the
        // same path. With another number, files such as iface.meta.links would be written where
        // nothing looks for them.
        priv_ = soft_ / "state" / std::to_string(::getuid());
        fresh();
    }

    // Everything back to a clean machine with the helpers installed and no
    // drop-in, no flags and an empty call log; used between table cases.
    void fresh() {
        for (const char* d : {"world", "soft", "flags", "sudoers", "pkg", "calls", "sudo-script", "pkexec-script"})
            fs::remove_all(dir_ / d);
        fs::create_directories(world_ / "dnsoff");
        fs::create_directories(priv_);
        for (const char* d : {"flags", "sudoers", "pkg"}) fs::create_directories(dir_ / d);
        // The code under test must look for its helpers, drop-in and package script in the scratch
        // directory. The drop-in path is only named here; a test that wants it creates the file
        // itself.
        set_privileged_places_for_tests(
            {soft_, dir_ / "sudoers" / "tesmoravpn-soft", dir_ / "pkg" / "killswitch-cleanup.sh"});
        // These three live for the whole process. A disconnect or connect from the previous table
        // case would otherwise still count as recent, and a raised SOFT_ELEVATED would suppress
        // prompts in the next case.
        flight_gate_reset_for_tests();
        connect_guard_reset_for_tests();
        SOFT_ELEVATED.store(false);

        const std::string head = "#!/bin/bash\nREC=" + dir_.string() + "\nFL=$REC/flags\nW=" + world_.string() +
                                 "\nprintf '%s\\n' \"${0##*/} $*\" >>\"$REC/calls\"\n";
        // What a teardown or cleanup that works leaves: nothing of ours.
        const std::string clear = "rm -rf \"$W\"/routes4 \"$W\"/routes6 \"$W\"/link \"$W\"/nft \"$W\"/dnsoff/*\n";
        write_exec(bin_ / "timeout", head + "[[ $1 == -k ]] && shift 2\nshift\nexec \"$@\"\n");
        // Script runs (bash -s) are kept, never executed; a refused sudo
        // answers as sudo does without a password.
        write_exec(bin_ / "sudo", head +
                                      "[[ $1 == -n ]] || exit 99\nshift\n"
                                      "[[ -e $FL/sudo-refuses ]] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
                                      "if [[ \"$*\" == *'bash -s --' ]]; then cat >\"$REC/sudo-script\"\n" +
                                      clear + "exit 0\nfi\nexec \"$@\"\n");
        // Exit status 126 is what pkexec gives when the user dismisses the dialog. A script piped
        // to bash is saved for comparison and answered by clearing the world; any other command,
        // such as /bin/bash with a script path, really runs and leaves its own log line.
        write_exec(bin_ / "pkexec", head +
                                        "[[ -e $FL/dismiss ]] && { echo 'Request dismissed' >&2; exit 126; }\n"
                                        "if [[ \"$*\" == 'bash -s --' ]]; then cat >\"$REC/pkexec-script\"\n" +
                                        clear + "exit 0\nfi\nexec \"$@\"\n");
        // On a clean machine the route files are missing, so cat fails and ip exits with 1 and no
        // output. That must read as "no routes", not as "ip could not run". Arguments not listed
        // here exit with 2, so a changed command line in the code under test shows up as a
        // failure.
        write_exec(bin_ / "ip", head +
                                    "case \"$*\" in\n"
                                    "  'route show') cat \"$W/routes4\" 2>/dev/null ;;\n"
                                    "  '-6 route show') cat \"$W/routes6\" 2>/dev/null ;;\n"
                                    "  'link show dev tesmora0' | 'link show tesmora0')\n"
                                    "    [[ -e $W/link ]] || { echo 'Device \"tesmora0\" does not exist.' >&2; exit 1; }\n"
                                    "    echo '7: tesmora0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420' ;;\n"
                                    "  *) exit 2 ;;\nesac\n");
        // The answer is the exit status alone: 0 when exactly this table is asked for and the nft
        // file exists, 1 otherwise.
        write_exec(bin_ / "nft", head + "[[ $* == 'list table inet tesmoravpn_killswitch' && -e $W/nft ]]\n");
        // The file's presence turns the default route off, and its content is printed as the
        // server lines, so an empty file stands for a link without DNS servers. The closing exit 0
        // is needed because the test before it fails for a link that has no file.
        write_exec(bin_ / "resolvectl", head +
                                            "[[ $1 == status ]] || exit 2\n"
                                            "echo \"Link 3 ($2)\"\n"
                                            "[[ -e $W/dnsoff/$2 ]] && echo 'Protocols: -DefaultRoute +LLMNR' && cat $W/dnsoff/$2\n"
                                            "exit 0\n");
        // The installed helpers and the package's script log, and clear the
        // machine unless a flag NAME.fails or NAME.noop says otherwise.
        for (const auto& file : {soft_ / "teardown.sh", soft_ / "cleanup-killswitch.sh", dir_ / "pkg" / "killswitch-cleanup.sh"}) {
            const std::string name = file.filename().string();
            // The .fails flag gives exit status 1 with a message; .noop gives success while
            // leaving the machine blocked, which shows whether the caller checks the result or
            // trusts the status. The spaces around the message are there because the soft
            // disconnect error is expected to carry it trimmed, as "helper: no luck".
            write_exec(file, head + "[[ -e $FL/" + name + ".fails ]] && { echo '  helper: no luck  ' >&2; exit 1; }\n" +
                                 "[[ -e $FL/" + name + ".noop ]] && exit 0\n" + clear + "echo ok\n");
        }
        // It fails on purpose every time, so a disconnect that succeeds with the drop-in present
        // proves the result of the recovery close is ignored.
        write_exec(soft_ / "recover-swap.sh", head + "exit 1\n");
    }

    // Paths, clock, gates and flag are process-wide and would leak into the next test, so they are
    // put back before the base fixture goes.
    void TearDown() override {
        set_privileged_places_for_tests({});
        set_mono_clock_for_tests(nullptr);
        flight_gate_reset_for_tests();
        connect_guard_reset_for_tests();
        SOFT_ELEVATED.store(false);
        Env::TearDown();
    }

    // A connected machine: kill switch, tunnel link, DNS turned off on eth0.
    void blocked() {
        write_file(world_ / "routes4", kBlockedRoutes);
        write_file(world_ / "routes6", "blackhole default dev lo metric 1 pref medium\n");
        write_file(world_ / "link", "");
        write_file(world_ / "nft", "");
        // Empty, so resolvectl prints no servers and this link alone does not count as a leftover.
        // In a blocked world it is the routes and the firewall table that do.
        write_file(world_ / "dnsoff" / "eth0", "");
        write_file(priv_ / "iface.meta.links", "eth0\n");
    }
    void flag(const std::string& name) { write_file(dir_ / "flags" / name, ""); }
    std::string calls() const { return read_file(dir_ / "calls"); }
    bool called(const std::string& what) const { return calls().find(what) != std::string::npos; }
    void forget_calls() { fs::remove(dir_ / "calls"); }

    fs::path world_, soft_, priv_;
};

// --- disconnect --------------------------------------------------------------

class Disconnect : public Stubbed {
protected:
    // Adds the per-user notes of an existing tunnel to the clean machine, since a disconnect is
    // expected to remove them.
    void SetUp() override {
        Stubbed::SetUp();
        notes();
    }
    // tesmora.conf and peer_id are the notes a teardown takes away; wg.conf is written beside them
    // to show that other files survive.
    void notes() {
        fs::create_directories(state());
        write_file(state() / "tesmora.conf", "# TesmoraVPN managed tunnel\n");
        write_file(state() / "peer_id", "peer-1");
        write_file(state() / "wg.conf", "[Interface]\n");
    }
    // No engine in the application: a disconnect needs none.
    nlohmann::json disconnect(const nlohmann::json& args) {
        // Lets one test disconnect several times without the later calls falling into the refusal
        // window of the earlier one. Tests about that window call disconnect_wireguard_body
        // directly instead.
        flight_gate_reset_for_tests();
        const Answer answer = disconnect_wireguard_body(args, AppHandle{(dir_ / "no-app").string()});
        // A teardown that fails is still an ok Answer with "success" false inside it. An Answer
        // that is not ok is for a call refused outright, such as one with bad arguments.
        EXPECT_TRUE(answer.ok) << answer.error;
        return nlohmann::json::parse(answer.value.dump());
    }
    bool notes_gone() const { return !fs::exists(state() / "tesmora.conf") && !fs::exists(state() / "peer_id"); }
};

// The order of roads for a plain disconnect is the installed helper through sudo -n, then the
// rendered script through pkexec. A soft one may not prompt: it uses the helper, or the rendered
// script through sudo -n when no helper is installed, and reports failure otherwise.
TEST_F(Disconnect, EachRoadAnswersItsTextAndRunsOnlyWhatItShould) {
    struct Case {
        const char* name;
        bool soft;
        std::vector<std::string> setup;  // flag files; "no-helper" removes the installed teardown
        // Decides the message after a dismissed prompt. With routes and link left, the kill switch
        // is still visible and the message warns of an incomplete teardown; with only the firewall
        // and IPv6 route left, it says just that the authorization was dismissed.
        bool leave_blocked;              // what a failed teardown leaves: routes and link, or only the firewall
        bool success;
        std::string message;
        std::vector<std::string> runs;  // calls that must appear, in order
        std::vector<std::string> never;
    };
    const std::string helper = (soft_ / "teardown.sh").string();
    const Case cases[] = {
        {"plain, installed helper", false, {}, true, true, "WireGuard disconnected",
         {"timeout -k 2 20 sudo -n " + helper + " --purge", "teardown.sh --purge"}, {"pkexec"}},
        {"soft, installed helper keeps the helpers", true, {}, true, true, "WireGuard disconnected (soft)",
         {"timeout -k 2 20 sudo -n " + helper + "\n", "teardown.sh \n"}, {"--purge", "pkexec"}},
        {"plain, helper fails: polkit fallback", false, {"teardown.sh.fails"}, true, true, "WireGuard disconnected",
         {"teardown.sh --purge", "pkexec bash -s --"}, {}},
        {"plain, refused sudo: polkit fallback", false, {"sudo-refuses"}, true, true, "WireGuard disconnected",
         {"sudo -n " + helper, "pkexec bash -s --"}, {"\nteardown.sh"}},
        {"dismissed, kill switch still there", false, {"teardown.sh.fails", "dismiss"}, true, false,
         "kill switch teardown may still be incomplete", {"pkexec bash -s --", "ip route show"}, {}},
        {"dismissed, only the firewall left", false, {"teardown.sh.fails", "dismiss"}, false, false,
         "disconnect authorization dismissed", {"pkexec bash -s --", "ip link show dev tesmora0"}, {}},
        {"soft, helper fails: no prompt", true, {"teardown.sh.fails"}, true, false,
         "soft teardown helper failed: helper: no luck", {"teardown.sh \n"}, {"pkexec"}},
        {"soft, no helper: sudo -n with the rendered script", true, {"no-helper"}, true, true,
         "WireGuard disconnected (soft)", {"sudo -n timeout 30 bash -s --"}, {"pkexec"}},
        {"soft, no helper, refused sudo", true, {"no-helper", "sudo-refuses"}, true, false,
         "noninteractive sudo failed (status=exit status: 1): sudo: a password is required\n",
         {"sudo -n timeout 30 bash -s --"}, {"pkexec"}},
        {"plain, no helper: polkit", false, {"no-helper"}, true, true, "WireGuard disconnected",
         {"pkexec bash -s --"}, {"sudo"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fresh();
        // The previous case's teardown took the notes away, so they must be written again or the
        // check on them below would prove nothing.
        notes();
        // Both arms of the conditional must have the same type, so the bool from remove is cast to
        // void to match flag().
        for (const auto& f : tc.setup) f == "no-helper" ? (void)fs::remove(soft_ / "teardown.sh") : flag(f);
        blocked();
        if (!tc.leave_blocked) {
            fs::remove(world_ / "routes4");
            fs::remove(world_ / "link");
        }
        const auto answer = disconnect({{"soft", tc.soft}});
        EXPECT_EQ(answer["success"], tc.success);
        EXPECT_EQ(answer["message"], tc.message);
        EXPECT_EQ(answer["mode"], "wireguard");
        EXPECT_EQ(answer["peer_id"], "");
        const std::string log = calls();
        // The search moves past each match, so the entries must appear in the listed order. After
        // a miss the position stays put, so the remaining entries are still checked.
        size_t at = 0;
        for (const auto& r : tc.runs) {
            const size_t found = log.find(r, at);
            EXPECT_NE(found, std::string::npos) << "expected '" << r << "' in order in:\n" << log;
            if (found != std::string::npos) at = found + r.size();
        }
        // Entries may carry a newline to pin them to the start of a log line. "\nteardown.sh"
        // matches only the helper's own entry, not the sudo line that names its path, so a refused
        // sudo can be told from a helper that ran.
        for (const auto& n : tc.never) EXPECT_EQ(log.find(n), std::string::npos) << n << " in:\n" << log;

        // The notes go with every teardown that ran, even a dismissed one;
        // the other per-user files stay; the copy is private.
        EXPECT_TRUE(notes_gone() || (!tc.success && tc.soft)) << "notes after '" << tc.message << "'";
        EXPECT_TRUE(fs::exists(state() / "wg.conf"));
        EXPECT_EQ(mode_of(state() / "teardown.sh"), 0700u);
    }
}

TEST_F(Disconnect, WhatRunsIsTheTeardownRenderedForThisUsersFiles) {
    fs::remove(soft_ / "teardown.sh");
    ASSERT_EQ(disconnect(nlohmann::json::object())["success"], true);
    const std::string script = read_file(dir_ / "pkexec-script");
    EXPECT_EQ(script, read_file(state() / "teardown.sh"));
    // The quotes are part of the search: each path must reach the script as one single-quoted
    // shell word.
    for (const char* file : {"iface", "wireguard-go.pid", "wstunnel.pid", "iface.meta"})
        EXPECT_NE(script.find("'" + (priv_ / file).string() + "'"), std::string::npos) << file;
}

TEST_F(Disconnect, APlainDisconnectQuietsTheWatcherASoftOneLeavesItAlone) {
    write_file(state() / "reconnect-wanted", "1\n");
    network_switch_watcher_flag()->store(true);
    // Cleared first so that the true found at the end can only have come from the disconnect.
    USER_HOLD.store(false);
    ASSERT_EQ(disconnect({{"soft", true}})["success"], true);
    EXPECT_TRUE(fs::exists(state() / "reconnect-wanted"));
    EXPECT_TRUE(network_switch_watcher_flag()->load());

    // A JSON null is neither true nor an error. The gate reset in disconnect() lets this second
    // call run a real teardown straight after the first.
    ASSERT_EQ(disconnect({{"soft", nullptr}})["message"], "WireGuard disconnected") << "null is a plain disconnect";
    EXPECT_FALSE(fs::exists(state() / "reconnect-wanted"));
    EXPECT_FALSE(network_switch_watcher_flag()->load());
    EXPECT_TRUE(USER_HOLD.load());
}

TEST_F(Disconnect, ASoftDisconnectWhileAConnectHoldsTheTunnelRunsNothing) {
    // The path climbs out of flags/ and creates the drop-in itself. With it in place a recovery
    // close would normally be due, so the empty log below shows that even this step is held back.
    flag("../sudoers/tesmoravpn-soft");
    blocked();
    { ConnectFlight ended_just_now; }
    // The helper resets the flight gate but not the connect guard, so the connect that has just
    // ended still counts here.
    const auto answer = disconnect({{"soft", true}});
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "WireGuard connect still in progress");
    EXPECT_EQ(calls(), "") << "not even the recovery close";
    EXPECT_FALSE(notes_gone());
}

TEST_F(Disconnect, TheRecoveryCloseRunsOnlyWithTheDropIn) {
    ASSERT_EQ(disconnect(nlohmann::json::object())["success"], true);
    EXPECT_FALSE(called("recover-swap.sh"));

    fresh();
    notes();
    flag("../sudoers/tesmoravpn-soft");
    ASSERT_EQ(disconnect(nlohmann::json::object())["success"], true) << "its failure is ignored";
    EXPECT_TRUE(called("timeout 8 sudo -n " + (soft_ / "recover-swap.sh").string() + " close\n")) << calls();
    // The close has to come before the teardown, so its position in the log must be the smaller
    // one.
    EXPECT_LT(calls().find("recover-swap.sh close"), calls().find("teardown.sh --purge"));
}

// A second disconnect moments after the first: it may skip the teardown
// only when the first one left nothing behind.
TEST_F(Disconnect, ASecondDisconnectNeverReportsSuccessWhileTheMachineIsBlocked) {
    // A frozen clock: the second and third come within the refusal window
    // however slow the machine is.
    set_mono_clock_for_tests([] { return MonoInstant{} + std::chrono::hours(1); });
    // Helper and prompt both fail, so the first disconnect leaves everything in place. Only the
    // dismissal is lifted afterwards, which forces the second one through pkexec.
    flag("teardown.sh.fails");
    flag("dismiss");
    blocked();
    ASSERT_EQ(disconnect(nlohmann::json::object())["message"], "kill switch teardown may still be incomplete");
    forget_calls();
    fs::remove(dir_ / "flags" / "dismiss");
    // No gate reset: this one follows the first within the refusal window.
    const Answer second = disconnect_wireguard_body(nlohmann::json::object(), AppHandle{});
    EXPECT_EQ(second.value["message"], "WireGuard disconnected");
    EXPECT_TRUE(called("pkexec bash -s --")) << "the teardown ran again:\n" << calls();
    EXPECT_FALSE(fs::exists(world_ / "routes4"));

    forget_calls();
    // The second teardown emptied the world, so this call inside the same window may answer
    // success at once, without sudo or pkexec.
    const Answer third = disconnect_wireguard_body(nlohmann::json::object(), AppHandle{});
    EXPECT_EQ(third.value["message"], "WireGuard disconnected");
    EXPECT_FALSE(called("sudo")) << "nothing left: refused without a teardown";
    EXPECT_FALSE(called("pkexec"));
}

TEST_F(Disconnect, TheBridgeRefusesASoftFlagThatIsNotABoolean) {
    // The reply arrives through a callback, so the test waits on a future instead of assuming that
    // dispatch has answered by the time it returns.
    std::promise<Answer> replied;
    Invocation call{"disconnect_wireguard", {{"soft", "yes"}}, AppHandle{},
                    [&](Answer a) { replied.set_value(std::move(a)); }};
    ASSERT_TRUE(dispatch(call));
    const Answer answer = replied.get_future().get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error,
              "invalid args `soft` for command `disconnect_wireguard`: invalid type: string \"yes\", expected a boolean");
    // The argument is refused before any command runs; a "yes" taken as false would have started a
    // plain disconnect with its prompt.
    EXPECT_EQ(calls(), "");
}

TEST(DisconnectText, TheTwoUserFacingErrors) {
    EXPECT_EQ(user_facing_disconnect_error(true), "kill switch teardown may still be incomplete");
    EXPECT_EQ(user_facing_disconnect_error(false), "disconnect authorization dismissed");
}

// Each listing is checked twice: the second argument false accepts any metric, true only metric 1.
// The number must match as a whole, so 10 and 100 fail the strict check although they begin with
// 1. Case and the kind of whitespace do not matter, and a blackhole for a narrower range is not a
// default.
TEST(RouteListing, BlackholeDefaultLines) {
    struct Case {
        const char* listing;
        bool any_metric;
        bool metric_one;
    };
    const Case cases[] = {
        {"blackhole default metric 1 \n", true, true},
        {"BLACKHOLE DEFAULT METRIC 1\n", true, true},
        {"default via 10.0.0.1 dev eth0\nBlackhole Default metric 1", true, true},
        {"blackhole default metric 100 \n", true, false},
        {"blackhole default dev lo metric 1 pref medium\n", true, true},
        {"blackhole default metric 10\n", true, false},
        {"blackhole 10.9.0.0/16 metric 1\n", false, false},
        {"default via 192.168.1.1 dev eth0\nblackhole 10.0.0.0/8\n", false, false},
        {"unreachable default metric 1\n", false, false},
        {"blackhole default proto static metric\t1\n", true, true},
        {"", false, false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(route_listing_has_blackhole_default(tc.listing, false), tc.any_metric) << tc.listing;
        EXPECT_EQ(route_listing_has_blackhole_default(tc.listing, true), tc.metric_one) << tc.listing;
    }
}

TEST_F(Stubbed, TheKillSwitchCountsAsVisibleByRoutesOrLinkOrWhenIpCannotRun) {
    // Both ip calls exit with 1 on the clean machine, yet the answer is false: a command that ran
    // and found nothing differs from one that could not be started.
    EXPECT_FALSE(linux_kill_switch_remains_visible());
    write_file(world_ / "routes4", "BLACKHOLE DEFAULT metric 1\n");
    EXPECT_TRUE(linux_kill_switch_remains_visible());
    write_file(world_ / "routes4", "blackhole 10.0.0.0/8\n");
    EXPECT_FALSE(linux_kill_switch_remains_visible());
    write_file(world_ / "link", "");
    EXPECT_TRUE(linux_kill_switch_remains_visible());
    fs::remove(world_ / "link");
    write_file(world_ / "nft", "");
    write_file(world_ / "routes6", "blackhole default metric 1\n");
    EXPECT_FALSE(linux_kill_switch_remains_visible()) << "only the IPv4 routes and the link are looked at";

    fs::remove(bin_ / "ip");
    setenv("PATH", bin_.c_str(), 1);
    EXPECT_TRUE(linux_kill_switch_remains_visible()) << "neither ip command could be started";
}

// --- stale kill switch -------------------------------------------------------

TEST(RecordedLinkNames, OnlyPhysicalLinksEachOnce) {
    std::vector<std::string> names;
    // The list mixes names to keep, virtual links to drop and malformed lines. Linux allows 15
    // characters in a link name, so the 16 of "sixteen-chars-ab" are refused, as are names with a
    // space or semicolon. Dots and colons are accepted, and TESMORA0 stays because the comparison
    // with the tunnel's name respects case.
    recorded_link_names("eth0\r\n  wlan0 \nlo\ntesmora0\ndocker0\nveth1a2b\ntun0\nwg0\nbr-1234\nvirbr0\n"
                        "tailscale0\nzt12\nifb0\neth0\n\nenp0s31f6.100\n"
                        "sixteen-chars-ab\neth 1\neth0;rm\nwlp2s0:1\nTESMORA0\n",
                        names);
    // The second call adds to the same vector: wlan0 is already there and is not repeated, while
    // en_x-1 goes at the end.
    recorded_link_names("wlan0\nen_x-1\n", names);
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "wlan0", "enp0s31f6.100", "wlp2s0:1", "TESMORA0", "en_x-1"}));
}

TEST_F(Stubbed, LeftoversAreFoundByRoutesFirewallOrDnsWithoutATunnel) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // world/ or priv/ files
        bool present;
    };
    // Unlike the visibility check after a disconnect, this one also counts IPv6 routes and the
    // firewall table, but only a blackhole default with metric 1. DNS is weaker evidence: it needs
    // a recorded physical link that has servers, and a live tunnel rules it out, while a firewall
    // table counts even then.
    const Case cases[] = {
        {"nothing", {}, false},
        {"blackhole default metric 1", {{"world/routes4", "blackhole default metric 1\n"}}, true},
        {"capitals", {{"world/routes4", "Blackhole DEFAULT metric 1\n"}}, true},
        {"metric 100 only", {{"world/routes4", "blackhole default metric 100\n"}}, false},
        {"IPv6 only", {{"world/routes6", "blackhole default dev lo metric 1 pref medium\n"}}, true},
        {"firewall table", {{"world/nft", ""}}, true},
        {"DNS off on a recorded link", {{"priv/iface.meta.links", "eth0\n"}, {"world/dnsoff/eth0", "   DNS Servers: 192.168.1.1\n"}}, true},
        {"a recorded link without DNS servers", {{"priv/iface.meta.links", "eth0\n"}, {"world/dnsoff/eth0", ""}}, false},
        {"DNS off, recorded only as gw_if",
         {{"priv/iface.meta", "endpoint_ip=1.2.3.4\ngw_if=eth1\ngw_if=wlan0\n"}, {"world/dnsoff/wlan0", "   DNS Servers: 192.168.1.1\n"}},
         true},
        {"DNS off, but the tunnel is live",
         {{"priv/iface.meta.links", "eth0\n"}, {"world/dnsoff/eth0", "   DNS Servers: 192.168.1.1\n"}, {"world/link", ""}}, false},
        {"tunnel live with its firewall", {{"world/link", ""}, {"world/nft", ""}}, true},
        {"DNS off on a virtual link", {{"priv/iface.meta.links", "docker0\nwg0\n"}, {"world/dnsoff/docker0", "   DNS Servers: 192.168.1.1\n"}},
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fresh();
        // The prefix picks the directory and is then cut off: 6 characters for "world/", 5 for
        // "priv/". So "priv/iface.meta" becomes iface.meta under priv_.
        for (const auto& [file, text] : tc.files)
            write_file(file.starts_with("world/") ? world_ / file.substr(6) : priv_ / file.substr(5), text);
        EXPECT_EQ(stale_kill_switch_present(), tc.present);
        // Looking for leftovers must not ask for privileges, whatever it finds.
        EXPECT_FALSE(called("sudo") || called("pkexec"));
    }
}

// As systemd-resolved 252 prints a link: without servers it reads
// "-DefaultRoute" by itself.
TEST(LinkStatus, OnlyALinkWithServersOffTheDefaultRouteCounts) {
    // The shared head ends right after "Protocols: ", so each case supplies the flags and server
    // lines itself. The route must be off and a server must be listed; "DNS Servers:" with nothing
    // after it counts as none.
    const std::string head = "Link 2 (up1)\n    Current Scopes: DNS LLMNR/IPv4\n         Protocols: ";
    EXPECT_TRUE(link_status_route_left_off(head + "-DefaultRoute +LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported\n"
                                                  "Current DNS Server: 172.31.0.2\n       DNS Servers: 172.31.0.2\n"));
    EXPECT_FALSE(link_status_route_left_off(head + "+DefaultRoute +LLMNR -mDNS\n       DNS Servers: 172.31.0.2\n"));
    EXPECT_FALSE(link_status_route_left_off("Link 3 (up2)\nCurrent Scopes: LLMNR/IPv4 LLMNR/IPv6\n"
                                            "     Protocols: -DefaultRoute +LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported\n"));
    EXPECT_FALSE(link_status_route_left_off(head + "-DefaultRoute +LLMNR\n       DNS Servers: \n"));
    EXPECT_FALSE(link_status_route_left_off(""));
}

TEST_F(Stubbed, EachRecordedLinkIsAskedAboutOnceAndVirtualOnesNever) {
    write_file(priv_ / "iface.meta.links", "eth0\ndocker0\nveth1a2b\ntun0\nwg0\nlo\n");
    write_file(priv_ / "iface.meta", "gw_if=eth0\ngw_if=wlan0\n");
    EXPECT_FALSE(stale_kill_switch_present());
    // The leading newline selects resolvectl's own log line and skips the timeout line with the
    // same words. Equal first and last positions mean there is no second entry, although eth0 is
    // recorded in both files.
    EXPECT_EQ(calls().find("\nresolvectl status eth0\n"), calls().rfind("\nresolvectl status eth0\n")) << calls();
    EXPECT_TRUE(called("timeout 5 resolvectl status wlan0\n")) << calls();
    for (const char* name : {"docker0", "veth1a2b", "tun0", "wg0", "lo"})
        EXPECT_FALSE(called("resolvectl status " + std::string(name) + "\n")) << name;
}

TEST_F(Stubbed, ClearingTriesEachCopyInTurnAndPromptsOnlyWhenAllowed) {
    const std::string pkg = (dir_ / "pkg" / "killswitch-cleanup.sh").string();
    const std::string installed = (soft_ / "cleanup-killswitch.sh").string();
    struct Case {
        const char* name;
        std::vector<std::string> setup;  // flags; "soft" raises SOFT_ELEVATED; "no-package" removes it
        bool leftovers;
        bool blocked, cleared;
        std::vector<std::string> runs, never;
    };
    // The package's script is tried first through sudo -n, then the installed copy, and a pkexec
    // prompt comes last. The .noop case shows that exit status 0 is not enough: the machine is
    // still blocked, so the next copy is tried. With nothing to clear, both blocked and cleared
    // are false, so cleared means that something was really removed.
    const Case cases[] = {
        {"nothing to clear", {}, false, false, false, {}, {"sudo", "pkexec"}},
        {"the package's script clears it", {}, true, false, true,
         {"timeout 20 sudo -n /bin/bash " + pkg, "killswitch-cleanup.sh \n"}, {"cleanup-killswitch.sh", "pkexec"}},
        {"the installed copy clears it", {"killswitch-cleanup.sh.noop"}, true, false, true,
         {"sudo -n /bin/bash " + pkg, "timeout 20 sudo -n /bin/bash " + installed, "cleanup-killswitch.sh \n"}, {"pkexec"}},
        {"sudo refused: one prompt for the package's script", {"sudo-refuses"}, true, false, true,
         {"pkexec /bin/bash " + pkg, "killswitch-cleanup.sh \n"}, {}},
        {"soft work going on: no prompt", {"sudo-refuses", "soft"}, true, true, false, {}, {"pkexec"}},
        {"dismissed prompt", {"sudo-refuses", "dismiss"}, true, true, false, {"pkexec /bin/bash " + pkg}, {}},
        {"no package: the stored text through polkit", {"sudo-refuses", "no-package"}, true, false, true,
         {"pkexec bash -s --"}, {"killswitch-cleanup.sh"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fresh();
        for (const auto& f : tc.setup) {
            // Stands for soft work in progress, during which a prompt must not appear even though
            // sudo has refused and leftovers remain.
            if (f == "soft")
                SOFT_ELEVATED.store(true);
            else if (f == "no-package")
                fs::remove(pkg);
            else
                flag(f);
        }
        if (tc.leftovers) blocked();
        const auto status = clear_stale_kill_switch_blocking();
        EXPECT_EQ(status.blocked, tc.blocked);
        EXPECT_EQ(status.cleared, tc.cleared);
        const std::string log = calls();
        size_t at = 0;
        for (const auto& r : tc.runs) {
            const size_t found = log.find(r, at);
            EXPECT_NE(found, std::string::npos) << "expected '" << r << "' in order in:\n" << log;
            if (found != std::string::npos) at = found + r.size();
        }
        for (const auto& n : tc.never) EXPECT_EQ(log.find(n), std::string::npos) << n << " in:\n" << log;
    }
}

TEST_F(Stubbed, TheStoredCleanupIsThePackagesAssembledScript) {
    flag("sudo-refuses");
    // With sudo refusing and the package's script gone, the text stored in the program is the one
    // left to run, and pkexec receives it on its input.
    fs::remove(dir_ / "pkg" / "killswitch-cleanup.sh");
    blocked();
    ASSERT_TRUE(clear_stale_kill_switch_blocking().cleared);
    const std::string script = read_file(dir_ / "pkexec-script");
    EXPECT_EQ(script, std::string(embedded_script("killswitch-cleanup.sh")));
    EXPECT_NE(script.find("restore_tesmora_dns()"), std::string::npos) << "the DNS block is spliced in";
    // A leftover "#@block" marker would mean the script was sent out before its shared parts were
    // filled in.
    EXPECT_EQ(script.find("#@block"), std::string::npos);
}

TEST_F(Stubbed, TheCommandAnswersItsStatusInKeyOrder) {
    blocked();
    std::promise<Answer> replied;
    Invocation call{"clear_stale_kill_switch", nlohmann::json::object(), AppHandle{},
                    [&](Answer a) { replied.set_value(std::move(a)); }};
    ASSERT_TRUE(dispatch(call));
    // Compared as text because the order of the keys is part of what is checked; comparing parsed
    // objects would hide it.
    EXPECT_EQ(replied.get_future().get().value.dump(), R"({"blocked":false,"cleared":true})");
}

}  // namespace
