// The endpoint route refresh against stand-ins on PATH (timeout, sudo, ip)
// that log every call; the installed helper is a script in the scratch
// helpers' directory, the legacy branch's detection runs in the real bash.
#include "app/commands.h"
#include "session/flight_gate.h"
#include "session/state_paths.h"
#include "tunnel/route_refresh.h"

#include "scratch_env.h"

#include <unistd.h>

#include <future>

namespace {

using namespace scratch;

class Refresh : public Env {
public:
    void SetUp() override {
        Env::SetUp();
        soft_ = dir_ / "soft";
        // Holds iface.meta, the record of the connection that the refresh reads. The directory is
        // named after the user's numeric id, so the tests work under whichever account runs them.
        priv_ = soft_ / "state" / std::to_string(::getuid());
        routes_ = dir_ / "routes";
        fs::create_directories(priv_);
        fs::create_directories(routes_);
        fs::create_directories(dir_ / "flags");
        // Points the privileged places into the scratch directory before a refresh can look for a
        // helper. The setting outlives the fixture object, so TearDown puts it back.
        set_privileged_places_for_tests({soft_, dir_ / "sudoers", dir_ / "pkg" / "cleanup.sh"});
        flight_gate_reset_for_tests();

        const std::string head = "#!/bin/bash\nREC=" + dir_.string() +
                                 "\nprintf '%s\\n' \"${0##*/} $*\" >>\"$REC/calls\"\n";
        // Drops "-k 2" if present, then the duration, and runs the rest without a time limit.
        // "timeout -k 2 10 sudo -n X" thus becomes "sudo -n X", which logs a line of its own.
        write_exec(bin_ / "timeout", head + "[[ $1 == -k ]] && shift 2\nshift\nexec \"$@\"\n");
        // A script run (bash -s) is kept, never executed.
        write_exec(bin_ / "sudo", head +
                                      "[[ $1 == -n ]] || exit 99\nshift\n"
                                      "[[ -e $REC/flags/sudo-refuses ]] && "
                                      "{ echo 'sudo: a password is required' >&2; exit 1; }\n"
                                      "if [[ \"$*\" == *'bash -s --' ]]; then cat >\"$REC/sudo-script\"; exit 0; fi\n"
                                      "exec \"$@\"\n");
        // Answers just the two queries listed. Without a routes/get file the second exits 2, which
        // is how a case makes the lookup fail; other arguments exit 9.
        write_exec(bin_ / "ip", head +
                                    "case \"$*\" in\n"
                                    "  '-4 route show default') cat \"$REC/routes/default\" 2>/dev/null ;;\n"
                                    "  '-4 route get 1.1.1.1') cat \"$REC/routes/get\" 2>/dev/null || exit 2 ;;\n"
                                    "  *) exit 9 ;;\nesac\n");
    }
    void TearDown() override {
        set_privileged_places_for_tests({});
        flight_gate_reset_for_tests();
        Env::TearDown();
    }
    std::string calls() const { return read_file(dir_ / "calls"); }
    // The trailing space keeps a path such as "sudoers" from counting as a call.
    bool ran_as_root() const { return calls().find("sudo ") != std::string::npos; }

    fs::path soft_, priv_, routes_;
};

constexpr const char* kMeta = "endpoint_ip=203.0.113.7\nendpoint=203.0.113.7:51820\ngateway=192.168.1.1\n"
                              "iface=tesmora0\ngw_if=wlan0\n";

struct Expect {
    bool refreshed;
    std::string gateway, message;
};

void expect_answer(const RouteRefreshResult& r, const Expect& e, const std::string& what) {
    EXPECT_EQ(r.refreshed, e.refreshed) << what;
    EXPECT_EQ(r.gateway, e.gateway) << what;
    EXPECT_EQ(r.message, e.message) << what;
}

// The first call comes before iface.meta exists. For the others a working helper is installed, so
// the empty log shows that the metadata alone stopped the refresh: a loopback, absent or blank
// endpoint leaves no host route to move, yet the recorded gateway is still returned.
TEST_F(Refresh, NothingToRefreshRunsNothing) {
    expect_answer(refresh_endpoint_route_linux(), {false, "", "not connected"}, "no iface.meta");
    write_exec(soft_ / "path-adapt.sh", "#!/bin/bash\necho ok path-adapt\n");
    for (const char* meta : {"endpoint_ip=127.0.0.1\ngateway=192.168.1.1\n", "gateway=192.168.1.1\n",
                             "endpoint_ip= \ngateway=192.168.1.1\n"}) {
        write_file(priv_ / "iface.meta", meta);
        expect_answer(refresh_endpoint_route_linux(), {false, "192.168.1.1", "no endpoint host route to refresh"},
                      meta);
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(Refresh, TheInstalledHelperMovesTheRoute) {
    write_file(priv_ / "iface.meta", kMeta);
    const fs::path helper = soft_ / "path-adapt.sh";
    struct Case {
        const char* helper_body;
        Expect answer;
    };
    // Success needs both exit status 0 and the "ok path-adapt" text. The first case also shows
    // that the message is trimmed, and the third that the text does not outweigh a failing exit.
    // The gateway stays the recorded one even after a move, since the helper leaves iface.meta as
    // it was.
    const Case cases[] = {
        {"echo '  ok path-adapt wlan0 -> eth1 '\n", {true, "192.168.1.1", "ok path-adapt wlan0 -> eth1"}},
        {"echo 'nothing to do'\n", {false, "192.168.1.1", "path-adapt made no change"}},
        {"echo 'ok path-adapt'; exit 1\n", {false, "192.168.1.1", "path-adapt failed"}},
    };
    for (const auto& c : cases) {
        write_exec(helper, std::string("#!/bin/bash\n") + c.helper_body);
        fs::remove(dir_ / "calls");
        expect_answer(refresh_endpoint_route_linux(), c.answer, c.helper_body);
        // Two lines for one run: timeout logs itself and then executes sudo, which logs itself
        // too. The helper's body writes no log line.
        EXPECT_EQ(calls(), "timeout -k 2 10 sudo -n " + helper.string() + "\nsudo -n " + helper.string() + "\n");
    }
    // sudo refusing counts as the helper failing, and never falls back to
    // the legacy script.
    write_file(dir_ / "flags" / "sudo-refuses", "");
    expect_answer(refresh_endpoint_route_linux(), {false, "192.168.1.1", "path-adapt failed"}, "sudo refuses");
    EXPECT_FALSE(fs::exists(dir_ / "sudo-script"));
}

// No path-adapt.sh is written here, so the refresh takes the legacy branch and compares what ip
// prints with kMeta.
TEST_F(Refresh, LegacyDetectionDecides) {
    struct Case {
        const char* what;
        const char* defaults;
        const char* get;  // the route to 1.1.1.1; nullptr: `ip` fails
        Expect answer;
    };
    const Case cases[] = {
        {"an interface but no gateway", "default dev wlan0 scope link\n", "1.1.1.1 dev wlan0 src 192.168.1.20\n",
         {false, "192.168.1.1", "underlay gateway not ready yet"}},
        {"nothing at all", "", nullptr, {false, "192.168.1.1", "underlay gateway not ready yet"}},
        {"only the tunnel", "default via 10.0.0.1 dev tesmora0\n", "1.1.1.1 via 10.9.9.9 dev tesmora0 src 10.0.0.2\n",
         {false, "192.168.1.1", "underlay gateway not ready yet"}},
        {"same gateway, interface unknown", "blackhole default metric 1\ndefault via 192.168.1.1\n", nullptr,
         {false, "192.168.1.1", "gateway unchanged"}},
        {"same gateway and interface", "default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n", nullptr,
         {false, "192.168.1.1", "gateway unchanged"}},
        {"same gateway on another interface", "default via 192.168.1.1 dev eth0\n", nullptr,
         {true, "192.168.1.1", "endpoint route moved 192.168.1.1 \u2192 192.168.1.1"}},
        {"new gateway past the tunnel's default",
         "blackhole default metric 1\ndefault via 10.0.0.1 dev tesmora0\ndefault via 10.20.0.1 dev eth1 metric 100\n",
         nullptr, {true, "10.20.0.1", "endpoint route moved 192.168.1.1 \u2192 10.20.0.1"}},
        {"no default route: the route to a public address", "",
         "1.1.1.1 via 172.16.0.1 dev wwan0 src 172.16.0.9 uid 1000\n",
         {true, "172.16.0.1", "endpoint route moved 192.168.1.1 \u2192 172.16.0.1"}},
    };
    write_file(priv_ / "iface.meta", kMeta);
    for (const auto& c : cases) {
        write_file(routes_ / "default", c.defaults);
        // Without this, an earlier case's answer would remain and a nullptr case would not see ip
        // fail.
        fs::remove(routes_ / "get");
        if (c.get) write_file(routes_ / "get", c.get);
        fs::remove(dir_ / "calls");
        expect_answer(refresh_endpoint_route_linux(), c.answer, c.what);
        // Root may be used just when the route really moves; an unready or unchanged gateway must
        // end before sudo.
        EXPECT_EQ(ran_as_root(), c.answer.refreshed) << c.what;
    }
}

TEST_F(Refresh, LegacyScriptGetsEachValueQuotedOnce) {
    // The quote inside the interface name would end a plainly quoted shell word. The empty gateway
    // makes the detected one count as new, which leaves two spaces in the message.
    write_file(priv_ / "iface.meta", "endpoint_ip=203.0.113.7\ngateway=\niface=tes'mora0\ngw_if=wlan0\n");
    write_file(routes_ / "default", "default via 10.20.0.1 dev we'x metric 100\n");
    expect_answer(refresh_endpoint_route_linux(), {true, "10.20.0.1", "endpoint route moved  \u2192 10.20.0.1"},
                  "moved from no recorded gateway");
    // The search from the front finds the expected command, the one from the back the last sudo
    // call; meeting at one position means that sudo ran once.
    EXPECT_EQ(calls().find("sudo -n timeout 20 bash -s --"), calls().rfind("sudo ")) << calls();

    const std::string script = read_file(dir_ / "sudo-script");
    // A quote in a value is written as '\'' (close, escaped quote, reopen), so we'x becomes
    // 'we'\''x'. The newlines added in the search make each assignment fill a whole line.
    for (const std::string& line : std::vector<std::string>{"ENDPOINT_IP='203.0.113.7'", "NEW_GW='10.20.0.1'", "NEW_GW_IF='we'\\''x'",
                                   "META_FILE='" + (priv_ / "iface.meta").string() + "'", "IFACE='tes'\\''mora0'"})
        EXPECT_NE(script.find("\n" + line + "\n"), std::string::npos) << line << "\n" << script;
    // The copy left for the user is the very text root ran, owner-only.
    const fs::path copy = state() / "refresh-route.sh";
    EXPECT_EQ(read_file(copy), script);
    EXPECT_EQ(mode_of(copy), 0700u);
}

TEST_F(Refresh, LegacyFailuresAnswerWithTheirText) {
    write_file(priv_ / "iface.meta", kMeta);
    write_file(routes_ / "default", "default via 10.20.0.1 dev eth1\n");
    write_file(dir_ / "flags" / "sudo-refuses", "");
    const RouteRefreshResult refused = refresh_endpoint_route_linux();
    EXPECT_FALSE(refused.refreshed);
    EXPECT_EQ(refused.gateway, "192.168.1.1");
    // The message carries the exit status and sudo's own error text, including its final newline.
    EXPECT_EQ(refused.message, "noninteractive sudo failed (status=exit status: 1): sudo: a password is required\n");

    fs::remove(dir_ / "flags" / "sudo-refuses");
    fs::remove(state() / "refresh-route.sh");
    // A directory in the copy's place makes writing it fail. Sudo accepts again by now and the
    // refused run kept no script, so a sudo-script file could only come from this second refresh.
    fs::create_directories(state() / "refresh-route.sh");
    const RouteRefreshResult unwritable = refresh_endpoint_route_linux();
    EXPECT_FALSE(unwritable.refreshed);
    EXPECT_EQ(unwritable.message, "write refresh script: Is a directory");
    EXPECT_FALSE(fs::exists(dir_ / "sudo-script")) << "nothing runs as root without its copy";
}

// The helper runs inside the path-work gate, so no other privileged path
// operation can run beside it; the command answers through the table.
TEST_F(Refresh, HelperRunsInsideThePathGateAndAnswersThroughTheTable) {
    write_file(priv_ / "iface.meta", kMeta);
    // The helper reports its start with one file and then waits for another, which holds the
    // refresh open while the test looks at the gate.
    write_exec(soft_ / "path-adapt.sh", "#!/bin/bash\ntouch " + (dir_ / "started").string() + "\nuntil [[ -e " +
                                            (dir_ / "go").string() + " ]]; do sleep 0.02; done\necho ok path-adapt\n");
    // Declared before the worker so that it is destroyed after it: the async future's destructor
    // waits for the thread, which uses this promise by reference.
    std::promise<Answer> answered;
    auto worker = std::async(std::launch::async, [&] {
        Invocation call{"refresh_endpoint_route", nlohmann::json::object(), AppHandle{},
                        [&](Answer a) { answered.set_value(std::move(a)); }};
        return dispatch(call);
    });
    while (!fs::exists(dir_ / "started")) {
        // An answer before the helper started ends the wait as a failure.
        ASSERT_NE(worker.wait_for(std::chrono::milliseconds(5)), std::future_status::ready);
    }
    {
        // The block lets go of the lock before "go" is written, so the test does not hold it while
        // the worker finishes.
        std::lock_guard lock(FLIGHT.lock);
        EXPECT_EQ(FLIGHT.value.running, FlightKind::PathWork);
    }
    write_file(dir_ / "go", "");
    ASSERT_TRUE(worker.get());
    const Answer a = answered.get_future().get();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value.dump(), R"({"refreshed":true,"gateway":"192.168.1.1","message":"ok path-adapt"})");
    // The worker has returned by now, so a kind still set here would mean that the gate was not
    // left.
    std::lock_guard lock(FLIGHT.lock);
    EXPECT_FALSE(FLIGHT.value.running.has_value());
}

}  // namespace
