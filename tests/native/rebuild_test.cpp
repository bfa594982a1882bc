// The watcher's rebuild and release against stand-ins on PATH: the replay
// of the stored reconnect.sh through `timeout … sudo -n`, a rebuild whose
// saved configuration no longer matches the stored helper, and a release
// without an application handle.
#include "network_switch/decision_step.h"
#include "privileged/runner.h"
#include "session/connect_guard.h"
#include "session/flight_gate.h"
#include "session/saved_config.h"
#include "session/state_paths.h"
#include "shell/runtime.h"
#include "tunnel/connect.h"
#include "tunnel/soft_helpers.h"

#include "scratch_env.h"
#include "step_world.h"

namespace {

using namespace scratch;

WgTunnelConfig plain_config() {
    WgTunnelConfig c;
    c.private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    c.address = "10.8.0.2";
    c.dns = "10.8.0.1";
    c.server_public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
    c.endpoint = "198.51.100.7:51820";
    c.allowed_ips = {"0.0.0.0/0"};
    c.peer_id = "peer-1";
    return c;
}

class Rebuild : public step_world::StepTest {
protected:
    void SetUp() override {
        StepTest::SetUp();
        runtime_ensure();
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        had_bus_ = bus != nullptr;
        old_bus_ = bus ? bus : "";
        // No credential store: the token guard finds nothing, at once.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
        soft_ = dir_ / "soft";
        fs::create_directories(soft_);
        set_privileged_places_for_tests({soft_, dir_ / "sudoers", dir_ / "cleanup.sh"});
        res_ = dir_ / "app";
        fs::create_directories(res_ / "bin");
        write_exec(res_ / "bin" / "wireguard-go", "#!/bin/sh\n");

        const std::string head = "#!/bin/bash\nREC=" + dir_.string() + "\nprintf '%s\\n' \"${0##*/} $*\" >>\"$REC/calls\"\n";
        write_exec(bin_ / "timeout", head + "[[ $1 == -k ]] && shift 2\nshift\nexec \"$@\"\n");
        write_exec(bin_ / "sudo", head + "[[ $1 == -n ]] || exit 99\nshift\nexec \"$@\"\n");
        // The interactive bring-up: the script is kept, never run.
        write_exec(bin_ / "pkexec", head + "cat >\"$REC/pkexec-script\"\n");
        SOFT_ELEVATED.store(false);
    }
    void TearDown() override {
        set_privileged_places_for_tests({});
        if (had_bus_)
            setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        StepTest::TearDown();
    }

    // The stored helper: logs, finds the token file as the replay sees it,
    // and fails when asked to.
    void install_helper() {
        write_exec(soft_ / "reconnect.sh",
                   "#!/bin/bash\nprintf '%s\\n' \"reconnect.sh $*\" >>'" + (dir_ / "calls").string() +
                       "'\n[[ -e '" + (dir_ / "helper-fails").string() + "' ]] && exit 1\nexit 0\n");
    }
    std::string calls() const { return read_file(dir_ / "calls"); }
    AppHandle app() const { return AppHandle{res_.string()}; }

    fs::path soft_, res_;
    bool had_bus_ = false;
    std::string old_bus_;
};

TEST_F(Rebuild, TheStoredReconnectHelperRunsThroughSudoWithoutAPrompt) {
    EXPECT_EQ(run_saved_reconnect_helper().error(), "reconnect helper is not installed");
    EXPECT_EQ(calls(), "") << "nothing runs";
    EXPECT_FALSE(fs::exists(state() / "peer-check.token"));
    fs::create_directories(soft_ / "reconnect.sh");
    EXPECT_EQ(run_saved_reconnect_helper().error(), "reconnect helper is not installed") << "a directory is not one";
    fs::remove(soft_ / "reconnect.sh");

    install_helper();
    // A token file a crashed run left behind goes when the replay ends.
    write_file(state() / "peer-check.token", "stale");
    EXPECT_TRUE(run_saved_reconnect_helper().ok());
    EXPECT_EQ(calls(), "timeout -k 2 45 sudo -n " + (soft_ / "reconnect.sh").string() + "\nsudo -n " +
                           (soft_ / "reconnect.sh").string() + "\nreconnect.sh \n");
    EXPECT_FALSE(fs::exists(state() / "peer-check.token"));

    write_file(dir_ / "helper-fails", "");
    write_file(state() / "peer-check.token", "stale");
    EXPECT_EQ(run_saved_reconnect_helper().error(), "reconnect helper failed");
    EXPECT_FALSE(fs::exists(state() / "peer-check.token"));
}

// The replay brings up what root stored at the last interactive bring-up;
// a saved configuration that renders another script must not be replayed
// as if it were that one.
TEST_F(Rebuild, ASavedConfigurationTheStoredHelperWasNotMadeForFails) {
    install_helper();
    const auto interactive = bring_up_wireguard(app(), plain_config());
    ASSERT_TRUE(interactive.ok()) << interactive.error();
    fs::remove(state() / "uapi.txt");  // the bring-up removes it as it ends
    fs::remove(dir_ / "calls");

    // The same configuration replays.
    ASSERT_TRUE(save_last_config(plain_config()).ok());
    auto rebuilt = rebuild_from_saved_config(app());
    EXPECT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_NE(calls().find("reconnect.sh \n"), std::string::npos);
    EXPECT_TRUE(fs::exists(state() / "uapi.txt"));

    // Another address (a swap saved it, say): refused before any file is written.
    fs::remove(state() / "uapi.txt");
    fs::remove(dir_ / "calls");
    const std::string copy_before = read_file(state() / "bringup.sh");
    auto other = plain_config();
    other.address = "10.8.0.9";
    ASSERT_TRUE(save_last_config(other).ok());
    rebuilt = rebuild_from_saved_config(app());
    EXPECT_EQ(rebuilt.error(), "the stored reconnect helper was made for another configuration");
    EXPECT_EQ(calls(), "") << "nothing replayed";
    EXPECT_FALSE(fs::exists(state() / "uapi.txt"));
    EXPECT_EQ(read_file(state() / "bringup.sh"), copy_before);

    // The step counts it as a failed rebuild.
    step_world::Machine m;
    m.tunnel = false;
    StepWorld world = step_world::world_of(m);
    world.rebuild = [this] { return rebuild_from_saved_config(app()); };
    auto r = recover_network_switch_with(world);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->action, "rebuild_failed");
    EXPECT_EQ(r->message, std::string(kReconnectingNotice));
    std::lock_guard follow(FOLLOW.lock);
    EXPECT_EQ(FOLLOW.value.attempts, 1u);
}

TEST_F(Rebuild, ARebuildNeedsAReadableValidConfigurationAndAHandle) {
    install_helper();
    EXPECT_FALSE(rebuild_from_saved_config(app()).ok()) << "no last-config.json";
    write_file(state() / "last-config.json", "{\"private_key\":1}");
    EXPECT_FALSE(rebuild_from_saved_config(app()).ok());
    auto bad = plain_config();
    bad.endpoint = "no port";
    ASSERT_TRUE(save_last_config(bad).ok());
    EXPECT_FALSE(rebuild_from_saved_config(app()).ok());
    ASSERT_TRUE(save_last_config(plain_config()).ok());
    EXPECT_FALSE(rebuild_from_saved_config(std::nullopt).ok());
    EXPECT_FALSE(rebuild_from_saved_config(app()).ok()) << "no copy of an interactive bring-up";
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(SOFT_ELEVATED.load());
}

// The release keeps the machine blocked: only the installed teardown, asked
// to hold the block, ever runs; never a prompt, never the rendered teardown
// that would lift the kill switch.
TEST_F(Rebuild, AReleaseRunsTheInstalledTeardownHoldingTheBlock) {
    auto admitted = FlightGuard::enter(FlightKind::PathWork);
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(release_tunnel(app(), *admitted)) << "no installed teardown";
    EXPECT_EQ(calls(), "") << "nothing runs in its place";

    const auto helper = (soft_ / "teardown.sh").string();
    write_exec(soft_ / "teardown.sh", "#!/bin/bash\nprintf '%s\\n' \"teardown.sh $*\" >>'" + (dir_ / "calls").string() +
                                          "'\n[[ -e '" + (dir_ / "helper-fails").string() + "' ]] && exit 1\necho ok\n");
    EXPECT_TRUE(release_tunnel(app(), *admitted));
    EXPECT_EQ(calls(), "timeout -k 2 20 sudo -n " + helper + " --hold\nsudo -n " + helper + " --hold\nteardown.sh --hold\n");
    EXPECT_FALSE(SOFT_ELEVATED.load());

    fs::remove(dir_ / "calls");
    write_file(dir_ / "helper-fails", "");
    EXPECT_FALSE(release_tunnel(app(), *admitted)) << "a failed teardown is no clean release";
    EXPECT_EQ(calls(), "timeout -k 2 20 sudo -n " + helper + " --hold\nsudo -n " + helper + " --hold\nteardown.sh --hold\n");
}

TEST_F(Rebuild, AReleaseWithoutAHandleTearsNothingDownAndIsNotClean) {
    auto admitted = FlightGuard::enter(FlightKind::PathWork);
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(release_tunnel(std::nullopt, *admitted));
    EXPECT_EQ(calls(), "");
}

}  // namespace
