// The connect command against a stand-in pkexec that keeps the script it
// was handed: the runtime files, the rendered values, and what a success,
// a dismissed prompt or a refused request leave behind.
#include "app/commands.h"
#include "session/connect_guard.h"
#include "session/flight_gate.h"
#include "session/reconnect_wish.h"
#include "session/saved_config.h"
#include "session/watcher_arm.h"
#include "shell/runtime.h"
#include "tunnel/connect.h"

#include "scratch_env.h"

#include <future>
#include <sstream>

namespace {

using namespace scratch;

const fs::path kFixtures = fs::path(TESMORA_NATIVE_FIXTURES) / "connect";

nlohmann::json fixture_request(const std::string& name) {
    return nlohmann::json::parse(read_file(kFixtures / name / "request.json"));
}

// Gives each test an app directory with placeholder engines and a fake pkexec in place of the real
// prompt. The connect guard and the watcher flag belong to the process, not to the fixture, so
// they are reset by hand; otherwise one test's connect would show up in the next.
class Connect : public Env {
protected:
    void SetUp() override {
        // The base class goes first, because the scratch directories used below come from it.
        Env::SetUp();
        runtime_ensure();
        connect_guard_reset_for_tests();
        network_switch_watcher_flag()->store(false);
        res_ = dir_ / "app";
        fs::create_directories(res_ / "bin");
        write_exec(res_ / "bin" / "wireguard-go", "#!/bin/sh\n");
        write_exec(res_ / "bin" / "wstunnel", "#!/bin/sh\n");
        // A dismissed prompt exits 126 without reading; otherwise the
        // script is kept and "runs" successfully.
        write_exec(bin_ / "pkexec", "#!/bin/bash\nREC=" + dir_.string() +
                                        "\nprintf '%s\\n' \"$*\" >>\"$REC/pkexec.calls\"\n"
                                        "[[ -e $REC/dismiss ]] && { echo 'Request dismissed' >&2; exit 126; }\n"
                                        "cat >\"$REC/script\"\n");
    }
    void TearDown() override {
        connect_guard_reset_for_tests();
        Env::TearDown();
    }

    // Runs the command body directly on the calling thread. A refused connect is still an ok
    // answer whose record says success false, so the expectation holds for failures as well. The
    // dump and parse turn the ordered record into plain JSON, so comparisons don't depend on key
    // order.
    nlohmann::json connect(const nlohmann::json& config) {
        Answer answer = connect_wireguard_body({{"config", config}}, app());
        EXPECT_TRUE(answer.ok) << answer.error;
        return nlohmann::json::parse(answer.value.dump());
    }
    // Built from res_ on each call, so a test that changes res_ gives its next connect a different
    // app directory.
    AppHandle app() const { return AppHandle{res_.string()}; }
    bool called_pkexec() const { return fs::exists(dir_ / "pkexec.calls"); }

    fs::path res_;
};

TEST_F(Connect, FixtureRequestsGiveTheirRuntimeFilesByteForByte) {
    for (const std::string name : {"plain", "preshared", "stealth"}) {
        SCOPED_TRACE(name);
        const auto request = fixture_request(name);
        const auto answer = connect(request);
        EXPECT_EQ(answer["success"], true);
        // The stored message file ends with a newline that the answer doesn't have.
        EXPECT_EQ(answer["message"].get<std::string>() + "\n", read_file(kFixtures / name / "message"));
        EXPECT_EQ(answer["mode"], "wireguard");
        // A request may be an object or a positional array, in which the peer id is element 6.
        const std::string peer_id = request.is_array() ? request[6] : request["peer_id"];
        EXPECT_EQ(answer["peer_id"], peer_id) << "the request's peer id as received";

        for (const char* file : {"uapi.txt", "wg.conf", "tesmora.conf", "peer_id"})
            EXPECT_EQ(read_file(state() / file), read_file(kFixtures / name / file)) << file;
        EXPECT_EQ(mode_of(state() / "uapi.txt"), 0600u);
        EXPECT_EQ(mode_of(state() / "wg.conf"), 0600u);
        EXPECT_EQ(mode_of(state() / "bringup.sh"), 0700u);
        EXPECT_EQ(mode_of(state()), 0700u);

        // What ran is the wrapped copy of bringup.sh, with the values in it.
        const std::string script = read_file(dir_ / "script");
        const std::string copy = read_file(state() / "bringup.sh");
        EXPECT_NE(script.find(copy), std::string::npos);
        std::istringstream lines(read_file(kFixtures / name / "script-lines"));
        // Searching with a newline on both sides matches whole lines only, so a value that is
        // merely the beginning of a longer one doesn't pass.
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(copy.find("\n" + line + "\n"), std::string::npos) << line;
        EXPECT_NE(copy.find("\nWG_GO='" + (res_ / "bin" / "wireguard-go").string() + "'\n"), std::string::npos);
        // The transport is handed over for plain tunnels too, so that a
        // switch to Stealth can swap the running session in place.
        EXPECT_NE(copy.find("\nWSTUNNEL='" + (res_ / "bin" / "wstunnel").string() + "'\n"), std::string::npos);
        // Without this, a later fixture whose connect never reached pkexec would be compared with
        // the previous script.
        fs::remove(dir_ / "script");
    }
}

TEST_F(Connect, ASuccessSavesTheRequestAndArmsTheWatcher) {
    const auto request = fixture_request("plain");
    ASSERT_EQ(connect(request)["success"], true);
    const auto saved = read_last_config().value();
    EXPECT_EQ(saved.address, "10.8.0.2/32") << "saved with the completed address";
    // The spaces around the id survive saving, so it is stored as received and not trimmed.
    EXPECT_EQ(saved.peer_id, " peer-1 ");
    EXPECT_EQ(mode_of(state() / "last-config.json"), 0600u);
    EXPECT_EQ(read_file(state() / "reconnect-wanted"), "1\n");
    EXPECT_FALSE(USER_HOLD.load());
    EXPECT_TRUE(network_switch_watcher_flag()->load());
    EXPECT_TRUE(network_switch_watcher_started());
    EXPECT_TRUE(connect_holds_tunnel()) << "for five seconds after the end";
    EXPECT_FALSE(CONNECT_IN_FLIGHT.load());

    const auto kept = app_handle_for_recover();
    ASSERT_TRUE(kept);
    // The second app directory has no wstunnel, which a plain connect doesn't need in order to
    // succeed. The engine can be an empty file because the fake pkexec stores the script and runs
    // nothing from it.
    res_ = dir_ / "second-app";
    fs::create_directories(res_ / "bin");
    write_file(res_ / "bin" / "wireguard-go", "");
    ASSERT_EQ(connect(request)["success"], true);
    EXPECT_EQ(app_handle_for_recover()->resource_dir, kept->resource_dir) << "the first handle stays";
}

TEST_F(Connect, TheLocalNetworkChoiceReachesTheBringUpAndIsKeptForTheRebuild) {
    auto request = fixture_request("plain");
    request["allow_lan"] = true;
    ASSERT_EQ(connect(request)["success"], true);
    EXPECT_NE(read_file(state() / "bringup.sh").find("\nALLOW_LAN='1'\n"), std::string::npos);
    EXPECT_TRUE(read_last_config().value().allow_lan);
    // The second request leaves the choice off, and both the script and the saved configuration go
    // back to it. A setting carried over from the first connect would show here.
    ASSERT_EQ(connect(fixture_request("plain"))["success"], true);
    EXPECT_NE(read_file(state() / "bringup.sh").find("\nALLOW_LAN='0'\n"), std::string::npos);
    EXPECT_FALSE(read_last_config().value().allow_lan);
}

TEST_F(Connect, ADismissedPromptChangesNothingTheLiveTunnelDependsOn) {
    ASSERT_EQ(connect(fixture_request("plain"))["success"], true);
    const std::string saved_before = read_file(state() / "last-config.json");
    // Wipes the marks of the first success, so that if either is present afterwards, the dismissed
    // connect must have put it there.
    fs::remove(state() / "reconnect-wanted");
    network_switch_watcher_flag()->store(false);

    write_file(dir_ / "dismiss", "");
    const auto answer = connect(fixture_request("preshared"));
    EXPECT_EQ(answer["success"], false);
    // The text is what the fake pkexec wrote to stderr, with its line break kept.
    EXPECT_EQ(answer["message"], "privilege operation failed: Request dismissed\n");
    EXPECT_EQ(answer["peer_id"], "peer-2");
    EXPECT_EQ(read_file(state() / "last-config.json"), saved_before) << "the live tunnel's configuration stays";
    EXPECT_FALSE(fs::exists(state() / "reconnect-wanted"));
    EXPECT_FALSE(network_switch_watcher_flag()->load()) << "the watcher is armed only after a success";
    EXPECT_FALSE(CONNECT_IN_FLIGHT.load());
}

// The bring-up deletes uapi.txt when it ends; a second connect must not
// have written its files before the first one's script has finished.
TEST_F(Connect, TwoConnectsAtOnceBringUpOneAfterTheOther) {
    // This pkexec fails if uapi.txt is missing and deletes it after 0.3 seconds. Were the two
    // connects to overlap, the second could write its file during that pause, lose it to the first
    // script's rm and then fail. Only when each connect waits for the whole of the one before do
    // both report success.
    write_exec(bin_ / "pkexec", "#!/bin/bash\ncat >/dev/null\nf=\"$HOME/.tesmoravpn/uapi.txt\"\n"
                                "[[ -f $f ]] || { echo 'failed to configure userspace WireGuard' >&2; exit 1; }\n"
                                "sleep 0.3; rm -f \"$f\"\n");
    const auto request = fixture_request("plain");
    std::vector<std::future<nlohmann::json>> answers;
    // The explicit launch policy starts real threads; the default would allow both calls to be
    // deferred and run in turn, which would prove nothing. Both lambdas refer to request, which
    // stays alive until the answers are collected.
    for (int i = 0; i < 2; ++i) answers.push_back(std::async(std::launch::async, [&] { return connect(request); }));
    for (auto& a : answers) EXPECT_EQ(a.get()["message"], "WireGuard connected");
}

TEST_F(Connect, AnInvalidRequestWritesNothingAndRunsNothing) {
    auto request = fixture_request("plain");
    // A line break in a value could start a new line in a generated file or script, so the request
    // is refused before anything is written. The answer still returns the id exactly as it was
    // sent.
    request["peer_id"] = "peer-1\nrm -rf /";
    const auto answer = connect(request);
    EXPECT_EQ(answer, nlohmann::json::parse(R"({"success":false,"message":"peer id contains a control character",
                                                "mode":"wireguard","peer_id":"peer-1\nrm -rf /"})"));
    EXPECT_FALSE(fs::exists(state() / "uapi.txt"));
    EXPECT_FALSE(fs::exists(state() / "last-config.json"));
    EXPECT_FALSE(called_pkexec());
    EXPECT_TRUE(connect_holds_tunnel()) << "the guard counts from the refusal";

    request = fixture_request("stealth");
    // The stealth fixture is a positional array, and element 9 is its path prefix. A prefix made
    // only of spaces is refused like an invalid one.
    request[9] = "  ";
    EXPECT_EQ(connect(request)["message"], "invalid stealth path prefix");
}

TEST_F(Connect, EngineAndBringUpFailuresAnswerTheirTexts) {
    fs::remove(res_ / "bin" / "wstunnel");
    EXPECT_EQ(connect(fixture_request("stealth"))["message"], "Bundled stealth engine (wstunnel) missing from the app");
    // The order of removal matters: the transport goes first while the engine is still there, so
    // the stealth error can't be mistaken for the missing engine.
    fs::remove(res_ / "bin" / "wireguard-go");
    EXPECT_FALSE(wireguard_available_body({}, app()).value.get<bool>());
    EXPECT_EQ(connect(fixture_request("plain"))["message"], "Bundled WireGuard engine missing from the app");
    EXPECT_FALSE(fs::exists(state() / "uapi.txt")) << "nothing written before the engine is found";
    EXPECT_FALSE(called_pkexec());

    write_file(res_ / "bin" / "wireguard-go", "");
    EXPECT_TRUE(wireguard_available_body({}, app()).value.get<bool>());
    auto config = tunnel_config_from_json(fixture_request("stealth")).value();
    // An empty prefix is given straight to bring_up_wireguard, past the connect command, so the
    // text that comes back is the bring-up's own.
    config.stealth_path_prefix = "";
    EXPECT_EQ(bring_up_wireguard(app(), config).error(), "Stealth mode enabled but server did not provide a path prefix");

    // HOME becomes a regular file, so no directory can be created beneath it, whatever rights the
    // test runs with.
    setenv("HOME", (dir_ / "file-home").c_str(), 1);
    write_file(dir_ / "file-home", "");
    const auto no_home = connect(fixture_request("plain"));
    // Searching backwards from position 0 makes this a test for the prefix; the rest is the
    // system's own error text.
    EXPECT_EQ(no_home["message"].get<std::string>().rfind("create config dir: ", 0), 0u) << no_home;
}

TEST_F(Connect, TheBridgeRefusesAConfigItCannotTake) {
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    const Case cases[] = {
        {nlohmann::json::object(),
         "invalid args `config` for command `connect_wireguard`: command connect_wireguard missing required key config"},
        {{{"config", "x"}},
         "invalid args `config` for command `connect_wireguard`: invalid type: string \"x\", expected struct "
         "WgTunnelConfig"},
        {{{"config", {{"private_key", "k"}}}},
         "invalid args `config` for command `connect_wireguard`: missing field `address`"},
    };
    for (const auto& tc : cases) {
        std::promise<Answer> replied;
        // Goes through dispatch rather than the body, so the refusal takes the same path as a call
        // from the page. The command runs as a task and its reply refers to the local promise, so
        // the wait below also keeps that promise alive until the answer is in.
        Invocation call{"connect_wireguard", tc.args, app(), [&](Answer a) { replied.set_value(std::move(a)); }};
        ASSERT_TRUE(dispatch(call));
        // Taking the future after dispatch is fine, since the promise keeps a value that was set
        // earlier.
        auto answer = replied.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Answer a = answer.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, tc.error);
    }
    EXPECT_FALSE(called_pkexec());
}

}  // namespace
