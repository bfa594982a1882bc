/*
 * Checks how a tunnel configuration becomes JSON text, which texts are accepted back, and that the
 * saved file stays whole when the process ends during a save. One sample configuration feeds the
 * encoder, parser and file tests. The file tests use a scratch state directory, reached through
 * the same save and read calls the application uses. The last test changes process-wide flags and
 * memories, so its steps build on each other and must keep their order.
 */
#include "session/reconnect_wish.h"
#include "session/saved_config.h"
#include "session/watch_memory.h"

#include "scratch_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace scratch;

const std::string kPriv = "cPUpSgjZ5laKZMm2rjbBwzH34ltWXoW0Lq+uI13tRnc=";
const std::string kPub = "iOEYOxNowPmPA8oUHiO03jLKrvH7acxaKMzJImKKoVY=";

// The list and the optional texts are left unset, so the encoder test sees them as [] and "".
// Tests change peer_id to tell one configuration from another.
SavedTunnelConfig sample() {
    SavedTunnelConfig c;
    c.private_key = kPriv;
    c.address = "10.8.0.2/32";
    c.dns = "";
    c.server_public_key = kPub;
    c.endpoint = "vpn.example.net:51820";
    c.peer_id = "p1";
    return c;
}

// Comparing the whole text pins the key order, the lack of white space and the writing of empty
// fields. The byte 0xff cannot occur in UTF-8, so encoding it must return an error instead of
// text; only the error's prefix is compared.
TEST(SavedConfig, WrittenAsOneCompactObjectWithAllTwelveKeys) {
    EXPECT_EQ(encode_saved_config(sample()).value(),
              R"({"private_key":")" + kPriv + R"(","address":"10.8.0.2/32","dns":"","server_public_key":")" + kPub +
                  R"(","endpoint":"vpn.example.net:51820","allowed_ips":[],"peer_id":"p1","preshared_key":"",)"
                  R"("stealth_endpoint":"","stealth_path_prefix":"","endpoint_lan":"","endpoint_wan":""})");
    SavedTunnelConfig bad = sample();
    bad.peer_id = "\xff";
    auto refused = encode_saved_config(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("serialize last-config: ", 0), 0u);
}

TEST(SavedConfig, ReaderTakesGoodFilesAndRefusesDamagedOnes) {
    const std::string full = encode_saved_config(sample()).value();
    // Left without its closing brace so that a case can append further keys before ending the
    // object.
    const std::string required =
        R"({"private_key":"k","address":"a","dns":"","server_public_key":"s","endpoint":"e","allowed_ips":["10.0.0.0/8"],"peer_id":"p")";
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    // The array form gives the seven required values in field order. Missing optional keys and
    // unknown keys are accepted, but null is not the same as missing, and a repeated key is
    // refused even though both values are valid texts.
    const Case cases[] = {
        {"as written", full, true},
        {"with white space around", "\n " + full + " \n", true},
        {"without the optional keys", required + "}", true},
        {"with an unknown key", required + R"(,"later":{"x":1}})", true},
        {"the array form", R"(["k","a","","s","e",[],"p"])", true},
        {"without peer_id",
         R"({"private_key":"k","address":"a","dns":"","server_public_key":"s","endpoint":"e","allowed_ips":[]})", false},
        {"a key given twice", required + R"(,"dns":"1.1.1.1"})", false},
        {"text after the object", full + "x", false},
        {"a second object after it", full + "{}", false},
        {"cut short", full.substr(0, full.size() / 2), false},
        {"empty", "", false},
        {"null for an optional key", required + R"(,"endpoint_lan":null})", false},
        {"a number for a text", R"({"private_key":1,"address":"a","dns":"","server_public_key":"s","endpoint":"e","allowed_ips":[],"peer_id":"p"})", false},
        {"bytes that are not UTF-8", required + ",\"endpoint_wan\":\"\xff\"}", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(parse_saved_config(tc.text).ok(), tc.readable) << tc.what;

    const auto partial = parse_saved_config(required + "}").value();
    EXPECT_EQ(partial.allowed_ips, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(partial.endpoint_lan, "");
    // A repeated key inside a nested value is refused too.
    EXPECT_FALSE(parse_saved_config(required + R"(,"later":{"x":1,"x":2}})"));
}

class SavedConfigFiles : public Env {};

TEST_F(SavedConfigFiles, SaveAndReadBackThroughTheStateDirectory) {
    fs::create_directories(state());
    // The older content and mode 0644 show that saving neither leaves the old mode in place nor
    // depends on a fresh file.
    write_file(state() / "last-config.json", "an older, longer file with a wide mode");
    fs::permissions(state() / "last-config.json", fs::perms(0644));
    ASSERT_TRUE(save_last_config(sample()));
    EXPECT_EQ(mode_of(state() / "last-config.json"), 0600u);
    const auto back = read_last_config().value();
    EXPECT_EQ(back.private_key, kPriv);
    EXPECT_EQ(back.peer_id, "p1");

    fs::remove(state() / "last-config.json");
    EXPECT_FALSE(read_last_config());
    // Leading white space is accepted by the parser, so 307200 spaces before a valid object leave
    // the size as the reason for refusal.
    write_file(state() / "last-config.json", std::string(300 * 1024, ' ') + encode_saved_config(sample()).value());
    EXPECT_FALSE(read_last_config()) << "a file far larger than any configuration is not read";
}

// The process may end at any moment while a thread saves the
// configuration (a quit, a crash, a kill): the next start must find the old
// configuration or the new one, whole. Each run ends a child that saves in
// a loop after a number of saves of its own choosing, mostly mid-write.
TEST_F(SavedConfigFiles, AnEndDuringASaveLeavesTheOldOrTheNewFileWhole) {
    // The two configurations differ in peer_id and share no allowed address, so a file mixing them
    // can be recognized.
    SavedTunnelConfig first = sample();
    SavedTunnelConfig second = sample();
    second.peer_id = "p2";
    // Long enough that a write takes a while.
    for (size_t i = 0; i < kMaxAllowedIps; ++i) {
        first.allowed_ips.push_back("10." + std::to_string(i) + ".0.0/16");
        second.allowed_ips.push_back("172.16." + std::to_string(i) + ".0/24");
    }
    // Saved before the first child starts, so a whole file exists from the beginning and a failed
    // read in the loop counts as damage.
    ASSERT_TRUE(save_last_config(first));
    std::mt19937 pick(std::random_device{}());
    int empty_or_broken = 0;
    std::string seen;
    for (int run = 0; run < 200; ++run) {
        const int saves_before_end = std::uniform_int_distribution(1, 8)(pick);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<int> saves{0};
            std::thread saver([&] {
                // Even rounds save the second configuration and odd ones the first, so
                // neighbouring saves differ. The loop has no end, which is why the thread is
                // detached and not joined.
                for (int i = 0;; ++i) {
                    (void)save_last_config(i % 2 ? first : second);
                    saves.fetch_add(1);
                }
            });
            saver.detach();
            // Waits without sleeping, so that the end follows closely on the chosen save, when the
            // thread is likely to be busy with the next one.
            while (saves.load() < saves_before_end) {
            }
            // Ends the process at once, with the saver wherever it is, and runs no destructors or
            // exit handlers inherited from the test program.
            _exit(0);
        }
        int status = 0;
        // The child must be gone before the file is read, or its saver could still be changing it.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const auto back = read_last_config();
        // The peer_id read back selects the expected list: "p1" with 172.16 addresses is a mixture
        // and counts as broken, just like a file that cannot be read.
        if (!back || back->allowed_ips != (back->peer_id == "p1" ? first : second).allowed_ips) {
            ++empty_or_broken;
            if (seen.empty()) seen = back ? "a mixed file" : back.error();
        }
    }
    EXPECT_EQ(empty_or_broken, 0) << "of 200 ends, the first: " << seen;
}

TEST_F(SavedConfigFiles, TheReconnectWishAndTheWatchersMemories) {
    {
        // Each lock is held just for its own block, so none is held when clear_underlay_watch
        // runs.
        std::lock_guard lock(FOLLOW.lock);
        FOLLOW.value.gave_up = true;
        FOLLOW.value.attempts = 4;
        FOLLOW.value.pending_key = "up1";
    }
    {
        std::lock_guard lock(STALL.lock);
        // A default instant still counts as a set value, so the later check shows that the reset
        // emptied it.
        STALL.value.since = MonoInstant{};
        STALL.value.rx = 77;
        STALL.value.backoff = std::chrono::seconds(120);
    }
    UNDERLAY_RECONNECTING = true;
    TUNNEL_STALLED = true;
    clear_underlay_watch();
    {
        std::lock_guard lock(FOLLOW.lock);
        EXPECT_TRUE(FOLLOW.value.gave_up) << "a give-up survives the watch reset";
        EXPECT_EQ(FOLLOW.value.attempts, 0u);
        EXPECT_TRUE(FOLLOW.value.pending_key.empty());
    }
    {
        std::lock_guard lock(STALL.lock);
        EXPECT_FALSE(STALL.value.since);
        EXPECT_EQ(STALL.value.rx, 77u) << "the counters are kept";
        // The longer wait of 120 seconds falls back to 30, so a new stall does not inherit it.
        EXPECT_EQ(STALL.value.backoff, std::chrono::seconds(30));
    }
    EXPECT_FALSE(UNDERLAY_RECONNECTING.load());
    EXPECT_FALSE(TUNNEL_STALLED.load());

    UNDERLAY_GAVE_UP = true;
    set_underlay_notice("Tap to reconnect");
    // The wish clears the give-up that the watch reset kept, both in the flag and in the follow
    // memory, and lifts the user's hold.
    mark_reconnect_wanted();
    EXPECT_FALSE(USER_HOLD.load());
    EXPECT_FALSE(UNDERLAY_GAVE_UP.load());
    {
        std::lock_guard lock(FOLLOW.lock);
        EXPECT_FALSE(FOLLOW.value.gave_up);
    }
    EXPECT_EQ(read_file(state() / "reconnect-wanted"), "1\n");
    // Taking the notice also empties it, so the second call returns an empty text.
    EXPECT_EQ(take_underlay_notice(), "Tap to reconnect") << "the resets leave the notice alone";
    EXPECT_EQ(take_underlay_notice(), "") << "a notice is reported once";

    clear_reconnect_wanted();
    EXPECT_TRUE(USER_HOLD.load());
    EXPECT_FALSE(fs::exists(state() / "reconnect-wanted"));
    clear_reconnect_wanted();  // a missing file is fine
    EXPECT_TRUE(USER_HOLD.load());

    // Without a usable home the flags still change.
    setenv("HOME", "/proc/nonexistent-home", 1);
    // No directory can be created under /proc, so the wish cannot be stored there. The hold was
    // set just above, so seeing it lifted shows that the flag does not depend on the file.
    mark_reconnect_wanted();
    EXPECT_FALSE(USER_HOLD.load());
}

}  // namespace
