// The recovery commands against stand-in timeout and sudo on PATH and a
// stand-in recover-swap.sh that logs how it was run and answers as a flag
// file says: the time limits, the lease and its owner, the flight gate,
// the files a peer swap leaves and the answers' JSON.
#include "app/commands.h"
#include "session/flight_gate.h"
#include "session/mono_clock.h"
#include "session/path_lease.h"

#include <chrono>
#include <thread>
#include "session/reconnect_wish.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"
#include "tunnel/recovery.h"
#include "tunnel/soft_helpers.h"

#include "scratch_env.h"

#include <atomic>

namespace {

using namespace scratch;

// Request JSON goes into the open, close and apply bodies, a chain of timeout, sudo and
// recover-swap.sh scripts runs, and answer JSON comes out. Each script adds a line to one shared
// log before it does anything else, so the log shows how far a call got. Tests compare that log
// with the state files, the path lease and its recorded owner. The lease, the flight gate and the
// clock are shared by the whole process, so the fixture resets them for each test. The two plain
// tests at the end check the request's text without running anything.
const fs::path kFixtures = fs::path(TESMORA_NATIVE_FIXTURES) / "connect";

std::atomic<int64_t> g_offset_secs{0};
// The offset is added to real time, so a test can age a lease by many seconds at once while short
// waits still run their course.
MonoInstant shifted_clock() { return std::chrono::steady_clock::now() + std::chrono::seconds(g_offset_secs.load()); }

// A test starts with the helper installed but without the sudoers drop-in. Opens and swaps work in
// that state; a close runs the helper only after dropin().
class Recovery : public Env {
protected:
    void SetUp() override {
        Env::SetUp();
        runtime_ensure();
        soft_ = dir_ / "soft";
        fs::create_directories(soft_);
        fs::create_directories(dir_ / "flags");
        fs::create_directories(dir_ / "sudoers");
        set_privileged_places_for_tests({soft_, dir_ / "sudoers" / "tesmoravpn-soft", dir_ / "pkg" / "cleanup.sh"});
        path_lease_reset_for_tests();
        flight_gate_reset_for_tests();
        g_offset_secs = 0;
        set_mono_clock_for_tests(shifted_clock);
        // Cleared here so that a later true can only come from the swap under test.
        network_switch_watcher_flag()->store(false);

        const std::string head = "#!/bin/bash\nREC=" + dir_.string() + "\nFL=$REC/flags\n" +
                                 "printf '%s\\n' \"${0##*/} $*\" >>\"$REC/calls\"\n";
        // A flag "timeout" answers as timeout does for a child it killed.
        write_exec(bin_ / "timeout", head + "[[ -e $FL/timeout ]] && exit 124\n[[ $1 == -k ]] && shift 2\nshift\nexec \"$@\"\n");
        write_exec(bin_ / "sudo", head + "[[ $1 == -n ]] || exit 99\nshift\n"
                                         "[[ -e $FL/sudo-refuses ]] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
                                         "exec \"$@\"\n");
        // The helper lies outside the PATH directory, so it is reached only by its full path.
        write_exec(helper(), head + "[[ -e $FL/helper-fails ]] && exit 1\necho ok\n");
    }
    void TearDown() override {
        set_privileged_places_for_tests({});
        set_mono_clock_for_tests(nullptr);
        path_lease_reset_for_tests();
        flight_gate_reset_for_tests();
        Env::TearDown();
    }

    fs::path helper() const { return soft_ / "recover-swap.sh"; }
    void flag(const std::string& name) { write_file(dir_ / "flags" / name, ""); }
    void dropin() { write_file(dir_ / "sudoers" / "tesmoravpn-soft", ""); }
    std::string calls() const { return read_file(dir_ / "calls"); }
    void forget_calls() { fs::remove(dir_ / "calls"); }
    // This is only the first line of a run's log; callers append the lines of sudo and the helper
    // themselves.
    std::string helper_run(const std::string& limit, const std::string& op) const {
        return "timeout " + limit + " sudo -n " + helper().string() + " " + op + "\n";
    }

    // Arguments as the bridge hands them over: parsed from the page's text.
    static nlohmann::json args(const std::string& text) { return nlohmann::json::parse(text); }
    // a.ok says that the command was accepted, not that it worked: a failed recovery is an ok
    // answer with success false. The ordered type keeps the keys as sent, so the dump can be
    // compared as text.
    nlohmann::ordered_json answer(Answer a) {
        EXPECT_TRUE(a.ok) << a.error;
        return nlohmann::ordered_json::parse(a.value.dump());
    }
    nlohmann::ordered_json open(const std::string& text = "{}") { return answer(recovery_open_body(args(text), app())); }
    nlohmann::ordered_json close(const std::string& text = "{}") {
        // A close soon after another is refused by the gate, so it is reset first. A test that
        // wants the refusal calls recovery_close_body itself.
        flight_gate_reset_for_tests();
        return answer(recovery_close_body(args(text), app()));
    }
    // The second text carries the other arguments, such as timeoutSecs; the configuration is added
    // to it under "config".
    nlohmann::ordered_json recover(const nlohmann::json& config, const std::string& extra = "{}") {
        nlohmann::json a = args(extra);
        a["config"] = config;
        return answer(recover_wireguard_body(a, app()));
    }
    AppHandle app() const { return AppHandle{(dir_ / "app").string()}; }
    // The owner is the id of the lease a recovery open took. A rebind's lease leaves it empty,
    // which is how the tests tell the two holders apart.
    static std::optional<uint64_t> owner() {
        std::lock_guard lock(RECOVERY_OWNER.lock);
        return RECOVERY_OWNER.value;
    }
    static bool lease_held() {
        std::lock_guard lock(REBIND_IN_FLIGHT.lock);
        return REBIND_IN_FLIGHT.value.has_value();
    }

    fs::path soft_;
};

// The whole answer, keys in their order.
void expect_answer(const nlohmann::ordered_json& a, bool ok) {
    // Every expected answer has an empty peer_id, even after a swap whose configuration names a
    // peer.
    const std::string text = ok ? "WireGuard reconnected" : "Reconnecting\u2026";
    EXPECT_EQ(a.dump(), R"({"success":)" + std::string(ok ? "true" : "false") + R"(,"message":")" + text +
                            R"(","mode":"wireguard","peer_id":""})");
}

TEST_F(Recovery, OpenRunsTheHelperWithItsClampedLimit) {
    // A missing or null limit means 8, and numbers are held within 1 to 8: 0 becomes 1, 30 becomes
    // 8 and 3 stays.
    const std::pair<std::string, std::string> cases[] = {{"{}", "8"},
                                                         {R"({"timeoutSecs":0})", "1"},
                                                         {R"({"timeoutSecs":30})", "8"},
                                                         {R"({"timeoutSecs":3})", "3"},
                                                         {R"({"timeoutSecs":null})", "8"}};
    for (const auto& [text, limit] : cases) {
        SCOPED_TRACE(text);
        // A successful open keeps its lease, so without this reset the next pass would be refused.
        path_lease_reset_for_tests();
        forget_calls();
        expect_answer(open(text), true);
        EXPECT_EQ(calls(), "timeout " + limit + " sudo -n " + helper().string() + " open\nsudo -n " +
                               helper().string() + " open\nrecover-swap.sh open\n");
        EXPECT_TRUE(owner().has_value());
        EXPECT_TRUE(recovery_holds_path_lease());
    }
}

TEST_F(Recovery, AFailedOpenLeavesNeitherLeaseNorOwner) {
    // The cases stop the chain at successive places: no helper at all, sudo exiting 1, the helper
    // exiting 1, and timeout answering 124.
    const char* cases[] = {"not-installed", "sudo-refuses", "helper-fails", "timeout"};
    for (const std::string c : cases) {
        SCOPED_TRACE(c);
        // The previous case's flag has to go, or it would decide this case as well.
        fs::remove_all(dir_ / "flags");
        fs::create_directories(dir_ / "flags");
        path_lease_reset_for_tests();
        forget_calls();
        if (c == "not-installed")
            fs::rename(helper(), dir_ / "helper.away");
        else
            flag(c);
        expect_answer(open(), false);
        EXPECT_FALSE(owner().has_value());
        EXPECT_FALSE(lease_held());
        if (c == "not-installed") {
            EXPECT_EQ(calls(), "") << "nothing runs";
            fs::rename(dir_ / "helper.away", helper());
        }
    }
    // A bridge refusal for a value that is not an unsigned number.
    const Answer refused = recovery_open_body(args(R"({"timeoutSecs":-1})"), app());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "invalid args `timeoutSecs` for command `recovery_open`: invalid value: integer `-1`, expected u64");
}

TEST_F(Recovery, AHeldLeaseRefusesAnOpenUntilItAgesOut) {
    // Taken directly, the lease stands for a rebind: it is held but has no recovery owner, so an
    // open waits for it up to its own limit.
    const auto rebind = take_path_lease();
    ASSERT_TRUE(rebind);
    // A rebind that outlasts the open's limit refuses it.
    expect_answer(open(R"({"timeoutSecs":1})"), false);
    EXPECT_EQ(calls(), "") << "nothing runs while a rebind holds the lease";
    EXPECT_FALSE(owner().has_value());
    // The waits run on the same clock: 41 s and the two one-second waits are still young.
    g_offset_secs = 41;
    expect_answer(open(R"({"timeoutSecs":1})"), false);
    // The lease is now at least 45 seconds old and no longer blocks. The open takes a new one
    // under another id.
    g_offset_secs = 45;
    expect_answer(open(), true);
    EXPECT_NE(owner(), rebind);

    // A second open while this exception holds the lease: refused at once.
    forget_calls();
    // This uses the real clock, as the shifted one would not show a wait any better. Waiting out
    // the default limit would take eight seconds, twice the bound.
    const auto asked = std::chrono::steady_clock::now();
    expect_answer(open(), false);
    EXPECT_EQ(calls(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4)) << "no wait on another exception";
}

TEST_F(Recovery, AnOpenWaitsForARebindInFlightWithinItsLimit) {
    const auto rebind = take_path_lease();
    ASSERT_TRUE(rebind);
    // The id is copied into the thread, which gives the lease back after 0.3 seconds, well inside
    // the default limit of 8. The open can succeed only by waiting for that.
    std::thread finishing([owner = *rebind] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release_path_lease(owner);
    });
    expect_answer(open(), true);
    finishing.join();
    EXPECT_TRUE(owner().has_value());
    EXPECT_NE(owner(), rebind);
    EXPECT_TRUE(recovery_holds_path_lease());
}

TEST_F(Recovery, CloseFreesTheLeaseOnlyWhenAskedAndAlwaysAnswersTrue) {
    dropin();
    ASSERT_EQ(open()["success"], true);
    forget_calls();
    // The helper's close and the lease are separate: with releaseLock false the helper still runs,
    // but the owner keeps the lease. Without the argument the lease is freed.
    expect_answer(close(R"({"releaseLock":false})"), true);
    EXPECT_EQ(calls(), helper_run("8", "close") + "sudo -n " + helper().string() + " close\nrecover-swap.sh close\n");
    EXPECT_TRUE(recovery_holds_path_lease()) << "another attempt's close leaves the lease";
    expect_answer(close(), true);
    EXPECT_FALSE(owner().has_value());
    EXPECT_FALSE(lease_held());

    // Without the drop-in nothing runs; a failing helper is still a true answer.
    ASSERT_EQ(open()["success"], true);
    fs::remove(dir_ / "sudoers" / "tesmoravpn-soft");
    forget_calls();
    expect_answer(close(), true);
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(lease_held());
    dropin();
    flag("helper-fails");
    expect_answer(close(), true);
}

TEST_F(Recovery, ACloseRefusedByTheGateRunsNothingButStillFreesTheLease) {
    dropin();
    ASSERT_EQ(open()["success"], true);
    // Opening the gate here makes sure that the first close is admitted, so the refusal further
    // down comes from that close alone.
    flight_gate_reset_for_tests();
    // Called directly because close() would reset the gate that this test relies on.
    ASSERT_EQ(answer(recovery_close_body(args(R"({"releaseLock":false})"), app()))["success"], true);
    ASSERT_EQ(open()["success"], false) << "the lease is still held";
    forget_calls();
    g_offset_secs = 1;  // one second after the first close ended
    // An empty object means the lease is to be released. That happens even though the gate turns
    // the helper run away.
    expect_answer(answer(recovery_close_body(nlohmann::json::object(), app())), true);
    EXPECT_EQ(calls(), "") << "refused: no helper run";
    EXPECT_FALSE(lease_held());
}

TEST_F(Recovery, TheQuietCloseRunsOnlyWithTheDropInAndTouchesNoLease) {
    close_recovery_exception_quiet();
    EXPECT_EQ(calls(), "");
    dropin();
    // The lease is a rebind's here, and a quiet close must leave it in place.
    ASSERT_TRUE(take_path_lease());
    close_recovery_exception_quiet();
    EXPECT_EQ(calls(), helper_run("8", "close") + "sudo -n " + helper().string() + " close\nrecover-swap.sh close\n");
    EXPECT_TRUE(lease_held());
}

TEST_F(Recovery, ASwapWritesTheRecoveryFilesAndArmsTheWatcherOnSuccess) {
    // The request is one key=value line per field in a fixed order, and an empty field keeps its
    // line, as in "endpoint_wan=". Only the stealth case fills stealth_remote, stealth_prefix and
    // fresh_stealth.
    struct Case {
        const char* fixture;
        const char* request;
    } cases[] = {
        {"plain",
         "address=10.8.0.2/32\nendpoint=vpn.example.net:51820\nendpoint_wan=\nendpoint_lan=\nstealth_remote=\n"
         "stealth_prefix=\ndns=1.1.1.1\nfresh_ep=vpn.example.net:51820\nfresh_stealth=\nallowed=0.0.0.0/0,::/0\nallow_lan=0\n"},
        {"stealth",
         "address=fd00::2/128\nendpoint=vpn.example.net:51820\nendpoint_wan=\nendpoint_lan=\n"
         "stealth_remote=stealth.example.net:443\nstealth_prefix=/tunnel/v1\ndns=10.8.0.1\n"
         "fresh_ep=vpn.example.net:51820\nfresh_stealth=stealth.example.net:443\nallowed=0.0.0.0/0,::/0\nallow_lan=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // The first pass leaves this file and the flag behind, so both are cleared to make the
        // second pass produce them itself.
        fs::remove(state() / "reconnect-wanted");
        network_switch_watcher_flag()->store(false);
        forget_calls();
        const auto request = nlohmann::json::parse(read_file(kFixtures / c.fixture / "request.json"));
        expect_answer(recover(request, R"({"timeoutSecs":5})"), true);
        EXPECT_EQ(calls(), helper_run("5", "apply") + "sudo -n " + helper().string() + " apply\nrecover-swap.sh apply\n");
        EXPECT_EQ(read_file(state() / "wg.conf"), read_file(kFixtures / c.fixture / "wg.conf"));
        EXPECT_EQ(read_file(state() / "recover-request"), c.request);
        // Mode 0600 leaves the files to their owner alone; wg.conf and the saved configuration
        // contain the private key.
        for (const char* f : {"wg.conf", "recover-request", "last-config.json"}) EXPECT_EQ(mode_of(state() / f), 0600u) << f;
        EXPECT_EQ(read_last_config().value().address, std::string(c.fixture) == "plain" ? "10.8.0.2/32" : "fd00::2/128");
        EXPECT_EQ(read_file(state() / "reconnect-wanted"), "1\n");
        EXPECT_TRUE(network_switch_watcher_flag()->load());
        ASSERT_TRUE(app_handle_for_recover().has_value());
    }
    // The stealth case ran last, so its peer has replaced the one from the plain case.
    EXPECT_EQ(read_file(state() / "peer_id"), "peer-3");
}

TEST_F(Recovery, AFailedSwapLeavesTheSavedConfigurationOfTheTunnelThatStillRuns) {
    const auto plain = nlohmann::json::parse(read_file(kFixtures / "plain" / "request.json"));
    const auto stealth = nlohmann::json::parse(read_file(kFixtures / "stealth" / "request.json"));

    // Nothing saved before: a failed swap saves nothing and names no peer.
    flag("helper-fails");
    expect_answer(recover(stealth), false);
    // Only the start of the log is compared, which is enough to show that the apply was tried with
    // the default limit.
    EXPECT_EQ(calls().substr(0, helper_run("8", "apply").size()), helper_run("8", "apply"));
    // The request has to exist before the helper runs, so it stays after a failure. The saved
    // configuration, the peer and the reconnect wish follow only on success.
    EXPECT_TRUE(fs::exists(state() / "recover-request"));
    EXPECT_FALSE(fs::exists(state() / "last-config.json"));
    EXPECT_FALSE(fs::exists(state() / "peer_id"));
    EXPECT_FALSE(fs::exists(state() / "reconnect-wanted"));
    EXPECT_FALSE(network_switch_watcher_flag()->load());

    // A plain tunnel in place, then a switch to Stealth that fails: what a
    // rebuild or the next start reads is still the plain tunnel.
    fs::remove(dir_ / "flags" / "helper-fails");
    expect_answer(recover(plain), true);
    // The successful swap made this file. It is removed so that finding it at the end would mean
    // the failed swap wrote it.
    fs::remove(state() / "reconnect-wanted");
    const std::string saved = read_file(state() / "last-config.json");
    flag("helper-fails");
    expect_answer(recover(stealth), false);
    EXPECT_EQ(read_file(state() / "last-config.json"), saved);
    EXPECT_EQ(read_last_config().value().stealth_endpoint, "");
    // The peer id is stored exactly as given, with its surrounding spaces.
    EXPECT_EQ(read_file(state() / "peer_id"), " peer-1 ");
    // The request now describes the failed Stealth switch while last-config.json still describes
    // the plain tunnel, so the request must not be read as the running state.
    EXPECT_NE(read_file(state() / "recover-request").find("stealth_remote=stealth.example.net:443\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(state() / "reconnect-wanted"));
}

TEST_F(Recovery, ARefusedConfigurationSaysWhyAndWritesAndRunsNothing) {
    const auto request = nlohmann::json::parse(read_file(kFixtures / "plain" / "request.json"));
    // Port 65536 is one above the highest port, and 33 is one above the longest IPv4 prefix. The
    // last range passes the range check and is refused only because its leading zeros make it too
    // long.
    struct Case {
        const char* key;
        nlohmann::json value;
        const char* reason;
    } cases[] = {
        {"endpoint", "vpn.example.net:65536", "invalid endpoint port"},
        {"endpoint", "no port", "invalid endpoint"},
        {"peer_id", "", "invalid peer id"},
        {"allowed_ips", {"10.0.0.0/33"}, "invalid allowed IP prefix"},
        // Valid as a range, yet longer than the helper's request takes.
        {"allowed_ips", {"0000:0000:0000:0000:0000:0000:0000:0000/000000000000000000000000000"},
         "invalid allowed range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The whole state directory goes, so a file found after the call must have been written by
        // this pass.
        fs::remove_all(state());
        forget_calls();
        auto bad = request;
        bad[c.key] = c.value;
        EXPECT_EQ(recover(bad).dump(), R"({"success":false,"message":")" + std::string(c.reason) +
                                           R"(","mode":"wireguard","peer_id":""})");
        EXPECT_EQ(calls(), "");
        for (const char* f : {"recover-request", "wg.conf", "peer_id", "last-config.json"})
            EXPECT_FALSE(fs::exists(state() / f)) << f;
    }

    // A missing configuration is refused as a bad command, with ok false, unlike the cases above,
    // which get a normal answer with success false.
    EXPECT_FALSE(recover_wireguard_body(args(R"({"timeoutSecs":1})"), app()).ok) << "config is required";
}

TEST(RecoveryAllowedField, TrimsDropsEmptiesDefaultsAndRefusesOddEntries) {
    // 61 zeros and the four characters of "/128" make 65, one over the limit. Dropping the first
    // zero gives 64, which is accepted.
    const std::string long_entry = std::string(61, '0') + "/128";
    ASSERT_EQ(long_entry.size(), 65u);
    // No value in out means that the whole list is refused, so one bad entry is enough. An entry
    // needs a prefix length and may hold no comma or inner space, since commas separate the
    // entries in the request. Blank entries are dropped, and a list left empty becomes the two
    // full ranges.
    const struct {
        std::vector<std::string> in;
        std::optional<std::vector<std::string>> out;
    } cases[] = {
        {{}, std::vector<std::string>{"0.0.0.0/0", "::/0"}},
        {{" ", ""}, std::vector<std::string>{"0.0.0.0/0", "::/0"}},
        {{" 10.8.0.0/16 ", "", "fd00::/8"}, std::vector<std::string>{"10.8.0.0/16", "fd00::/8"}},
        {{"10.8.0.1"}, std::nullopt},
        {{long_entry}, std::nullopt},
        {{long_entry.substr(1)}, std::vector<std::string>{long_entry.substr(1)}},
        {{"10.8.0.0/16,bad"}, std::nullopt},
        {{"10.8.0.0/16 x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = recovery_allowed_field(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << c.in.size();
            EXPECT_EQ(*got, *c.out);
        } else {
            EXPECT_FALSE(got) << (c.in.empty() ? "" : c.in[0]);
        }
    }
}

TEST(RecoveryRequest, AValueWithAControlCharacterIsNeverWritten) {
    WgTunnelConfig c;
    c.address = "10.8.0.2/32";
    c.endpoint = "vpn.example.net:51820";
    // The untouched configuration must be accepted first, so the refusals below can only come from
    // endpoint_lan.
    ASSERT_TRUE(recover_request_text(c));
    // The request is read line by line, so a newline inside a value would begin a line of its own:
    // the second case would add another "allowed=" entry.
    for (const char* bad : {"a\rb", "a\nallowed=1.2.3.4/32", "a\x7f"}) {
        WgTunnelConfig d = c;
        d.endpoint_lan = bad;
        EXPECT_FALSE(recover_request_text(d)) << bad;
    }
    WgTunnelConfig n = c;
    // The length is given because a plain C string would end at the zero byte and leave just "a",
    // which is a valid value.
    n.endpoint_lan = std::string("a\0b", 3);
    EXPECT_FALSE(recover_request_text(n));
}

}  // namespace
