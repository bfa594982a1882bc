#include "session/state_paths.h"

#include "scratch_env.h"

#include <functional>
#include <iterator>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace scratch;

class StatePaths : public Env {};

TEST_F(StatePaths, StateDirIsCreatedAndKeptPrivate) {
    ASSERT_EQ(state_dir().value(), state());
    EXPECT_EQ(mode_of(state()), 0700u);
    // Widens the directory by hand, so the next call meets one that exists with the wrong mode. A
    // function that set the mode just at creation would pass the check above and fail the one
    // below.
    fs::permissions(state(), fs::perms(0755));
    ASSERT_TRUE(state_dir());
    EXPECT_EQ(mode_of(state()), 0700u) << "an existing directory is narrowed on every call";

    // Missing parents are created too.
    setenv("HOME", (dir_ / "new" / "home").c_str(), 1);
    // Neither new nor new/home exists yet. The call also has to read HOME afresh, since it changed
    // after the earlier calls.
    ASSERT_TRUE(state_dir());
    EXPECT_TRUE(fs::is_directory(dir_ / "new" / "home" / ".tesmoravpn"));

    // Something else in the way is the creation's error.
    setenv("HOME", (dir_ / "blocked").c_str(), 1);
    // The parent is there and writable, which leaves the plain file named .tesmoravpn as the one
    // obstacle.
    fs::create_directories(dir_ / "blocked");
    write_file(dir_ / "blocked" / ".tesmoravpn", "x");
    const auto blocked = state_dir();
    ASSERT_FALSE(blocked);
    // rfind with position 0 matches at the start of the text only, so this is a prefix test; the
    // system's wording after the prefix is left open.
    EXPECT_EQ(blocked.error().rfind("create config dir: ", 0), 0u) << blocked.error();
}

TEST_F(StatePaths, AnEmptyHomeFallsBackToThePasswordDatabase) {
    setenv("HOME", "", 1);
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    auto dir = state_dir();
    // This directory lies in the account's real home, not under dir_, so whether it can be created
    // depends on the machine. A failure there skips the test instead of failing it.
    if (!dir) GTEST_SKIP() << "the password database's home is not usable here: " << dir.error();
    EXPECT_EQ(*dir, fs::path(me->pw_dir) / ".tesmoravpn");
}

TEST_F(StatePaths, PrivilegedDirFromTheIdProgram) {
    struct Case {
        const char* script;
        std::string answer;
    };
    // The output is trimmed and must then be digits alone: ' 42 ' with two line feeds gives 42,
    // while -1, 10a and no output are refused. The exit is judged before the output, so 'echo
    // 1000; exit 1' fails although it printed a usable number, and so does a program ended by a
    // signal.
    const Case cases[] = {
        {"echo 1000", "/var/lib/tesmoravpn/state/1000"},
        {"printf ' 42 \\n\\n'", "/var/lib/tesmoravpn/state/42"},
        {"echo -1", "invalid runtime uid"},
        {"echo 10a", "invalid runtime uid"},
        {"true", "invalid runtime uid"},
        {"echo 1000; exit 1", "resolve runtime uid failed"},
        {"kill -9 $$", "resolve runtime uid failed"},
    };
    for (const auto& tc : cases) {
        // The first script line exits with 3 unless the single argument is -u, so a call with
        // other arguments would turn the good rows into failures.
        write_exec(bin_ / "id", std::string("#!/bin/bash\n[[ $1 == -u && $# == 1 ]] || exit 3\n") + tc.script + "\n");
        auto dir = privileged_state_dir_with((bin_ / "id").string());
        // Folds value and error into one string, which lets a single column hold the expected
        // answer of both kinds.
        EXPECT_EQ(dir ? dir->string() : dir.error(), tc.answer) << tc.script;
    }
    // A program that cannot be started is reported with the system's reason, unlike one that
    // starts and then fails.
    auto missing = privileged_state_dir_with((dir_ / "no-such-id").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "resolve runtime uid: No such file or directory");
    EXPECT_EQ(privileged_state_dir().value(), fs::path("/var/lib/tesmoravpn/state") / std::to_string(getuid()));
}

TEST_F(StatePaths, SecretFilesAreNarrowedBeforeTheSecretGoesIn) {
    const fs::path f = dir_ / "uapi.txt";
    // The old text is longer on purpose: writing over it without cutting it off would leave its
    // tail behind "new".
    write_file(f, "old text that is longer than the new one");
    fs::permissions(f, fs::perms(0644));
    ASSERT_TRUE(write_secret_file(f, "new"));
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_EQ(read_file(f), "new");

    const fs::path fresh = dir_ / "fresh";
    // With a umask of 0 nothing is filtered from the mode asked for at creation, so a file created
    // wider and left so would show it here. The old mask goes back before the check, as it is
    // shared by the whole process.
    const mode_t old_mask = umask(0);
    ASSERT_TRUE(write_secret_file(fresh, "k"));
    umask(old_mask);
    EXPECT_EQ(mode_of(fresh), 0600u) << "created 0600 whatever the umask";

    auto into_dir = write_secret_file(dir_, "x");
    ASSERT_FALSE(into_dir);
    EXPECT_EQ(into_dir.error(), "Is a directory");
}

// Each write replaces the name: whatever stood there (an older file, a
// link, a file of a wider mode) and whatever the write does, no temporary
// file stays beside it.
TEST_F(StatePaths, WritesReplaceTheNameAndLeaveNothingBeside) {
    const fs::path place = dir_ / "state";
    const fs::path elsewhere = dir_ / "elsewhere";
    // before puts something, or nothing, at the name to be written; mode is what the file must
    // have afterwards.
    struct Case {
        const char* what;
        bool secret;
        std::function<void(const fs::path&)> before;
        unsigned mode;
    };
    // The two writers treat an old mode differently. A plain write keeps it, here 0700, and
    // otherwise takes 0666 less the umask 022, which is 0644. A secret write ends at 0600 even
    // over 0666. A dangling link has no file behind it whose mode could be kept, so it counts as
    // new.
    const Case cases[] = {
        {"a new plain file", false, [](const fs::path&) {}, 0644},
        {"a plain file keeps the mode it had", false,
         [](const fs::path& f) {
             write_file(f, "old, longer than the new text");
             fs::permissions(f, fs::perms(0700));
         },
         0700},
        {"a secret over a wide file", true,
         [](const fs::path& f) {
             write_file(f, "old");
             fs::permissions(f, fs::perms(0666));
         },
         0600},
        {"a link in the name's place is replaced, not followed", true,
         [&](const fs::path& f) {
             write_file(elsewhere, "not ours to write");
             fs::create_symlink(elsewhere, f);
         },
         0600},
        {"a dangling link", false, [&](const fs::path& f) { fs::create_symlink(dir_ / "nowhere", f); }, 0644},
    };
    // Fixes the umask so that the expected 0644 does not depend on the shell that started the
    // tests.
    const mode_t old_mask = umask(022);
    for (const auto& tc : cases) {
        // Clears what the previous case left. elsewhere has to go too, because its existence later
        // marks the case that links to it; removing a missing file is no error.
        fs::remove_all(place);
        fs::remove(elsewhere);
        fs::create_directories(place);
        const fs::path f = place / "file";
        tc.before(f);
        const auto written = tc.secret ? write_secret_file(f, "new") : write_plain_file(f, "new");
        ASSERT_TRUE(written) << tc.what << ": " << written.error();
        // Looks at the name itself, whereas read_file and mode_of follow links and would be
        // satisfied by a write that went through one.
        EXPECT_FALSE(fs::is_symlink(f)) << tc.what;
        EXPECT_EQ(read_file(f), "new") << tc.what;
        EXPECT_EQ(mode_of(f), tc.mode) << tc.what;
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere), "not ours to write") << tc.what;
        }
        // One entry means the file alone; a temporary left behind would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(place), fs::directory_iterator()), 1) << tc.what;
    }
    umask(old_mask);

    // A write that fails leaves the old file as it was and no temporary.
    fs::create_directories(place / "a directory");
    write_file(place / "a directory" / "inside", "x");
    auto refused = write_plain_file(place / "a directory", "new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Is a directory");
    // The two entries are "file" from the last case of the loop and "a directory"; a leftover
    // temporary would be the third.
    EXPECT_EQ(std::distance(fs::directory_iterator(place), fs::directory_iterator()), 2);
    // The writer does not create missing parents, unlike state_dir.
    auto nowhere = write_plain_file(dir_ / "no such dir" / "file", "new");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "No such file or directory");
}

TEST_F(StatePaths, EnginesAreFoundBesideTheExecutable) {
    const fs::path res = dir_ / "app";
    const AppHandle app{res.string()};
    fs::create_directories(res / "resources" / "bin");
    EXPECT_FALSE(wireguard_available(app));
    auto none = resolve_wireguard_go(app);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Bundled WireGuard engine missing from the app");
    EXPECT_EQ(resolve_wstunnel(app).error(), "Bundled stealth engine (wstunnel) missing from the app");

    // An empty file without an execute bit is enough: the lookup asks whether the name exists, not
    // whether it can run. wireguard_available then turns true although wstunnel is still missing.
    write_file(res / "resources" / "bin" / "wireguard-go", "");
    EXPECT_EQ(resolve_wireguard_go(app).value(), res / "resources" / "bin" / "wireguard-go");
    EXPECT_TRUE(wireguard_available(app));

    // bin/ comes first, and a directory there counts.
    fs::create_directories(res / "bin" / "wireguard-go");
    EXPECT_EQ(resolve_wireguard_go(app).value(), res / "bin" / "wireguard-go");

    // A link counts by what it points at.
    fs::create_symlink(dir_ / "nowhere", res / "bin" / "wstunnel");
    // The link exists as a name, but its target does not, so the engine counts as missing.
    EXPECT_FALSE(resolve_wstunnel(app));
    write_file(dir_ / "nowhere", "");
    // The answer is the path of the link, not of the file it leads to.
    EXPECT_EQ(resolve_wstunnel(app).value(), res / "bin" / "wstunnel");
}

// The executable's place decides where the engines are looked up: the
// package's layout (the client in <prefix>/bin, the engines under
// <prefix>/lib/tesmoravpn/resources/bin, wireguard-go a relative link to
// <prefix>/bin/wireguard-go) and the build tree's (the engines in bin/
// beside the client).
TEST_F(StatePaths, EnginesAreFoundFromWhereTheExecutableLives) {
    const fs::path usr = dir_ / "usr";
    fs::create_directories(usr / "bin");
    write_file(usr / "bin" / "wireguard-go", "");
    const fs::path build = dir_ / "build";
    fs::create_directories(build / "bin");
    write_file(build / "bin" / "wireguard-go", "");
    write_file(build / "bin" / "wstunnel", "");

    // Before the package's own directory exists, <prefix>/bin is an ordinary
    // directory: nothing is looked up in <prefix>/lib.
    EXPECT_EQ(resource_dir_for((usr / "bin").string()), (usr / "bin").string());
    fs::create_directories(usr / "lib");
    write_file(usr / "lib" / "tesmoravpn", "");
    EXPECT_EQ(resource_dir_for((usr / "bin").string()), (usr / "bin").string()) << "a file there is no package";
    // The plain file has to go, or the directories below could not be created through its name.
    fs::remove(usr / "lib" / "tesmoravpn");

    const fs::path engines = usr / "lib" / "tesmoravpn" / "resources" / "bin";
    fs::create_directories(engines);
    // A relative link is resolved from the directory that holds it. Four steps up from
    // usr/lib/tesmoravpn/resources/bin lead through resources, tesmoravpn and lib to usr, and from
    // there to bin/wireguard-go.
    fs::create_symlink("../../../../bin/wireguard-go", engines / "wireguard-go");
    write_file(engines / "wstunnel", "");

    struct Case {
        fs::path executable_dir;
        fs::path resources, wireguard_go, wstunnel;
    };
    // The second row adds an empty component, which gives the path a trailing slash and must not
    // change the answer. In the last row the lookup starts at build/bin itself, so it would need
    // build/bin/bin or build/bin/resources/bin; neither exists, and both engines are expected as
    // empty paths.
    const Case cases[] = {
        {usr / "bin", usr / "lib" / "tesmoravpn", engines / "wireguard-go", engines / "wstunnel"},
        {usr / "bin" / "", usr / "lib" / "tesmoravpn", engines / "wireguard-go", engines / "wstunnel"},
        {build, build, build / "bin" / "wireguard-go", build / "bin" / "wstunnel"},
        // A program in the build tree's engine directory is no installed client.
        {build / "bin", build / "bin", {}, {}},
    };
    for (const auto& tc : cases) {
        // Joins the two halves: the directory chosen from the executable's place becomes the root
        // under which the resolvers search.
        const AppHandle app{resource_dir_for(tc.executable_dir.string())};
        EXPECT_EQ(fs::path(app.resource_dir), tc.resources) << tc.executable_dir;
        auto wg = resolve_wireguard_go(app);
        auto ws = resolve_wstunnel(app);
        // A failed lookup becomes an empty path, which is how the table writes "not found".
        EXPECT_EQ(wg ? *wg : fs::path(), tc.wireguard_go) << tc.executable_dir;
        EXPECT_EQ(ws ? *ws : fs::path(), tc.wstunnel) << tc.executable_dir;
        EXPECT_EQ(wireguard_available(app), !tc.wireguard_go.empty()) << tc.executable_dir;
    }
}

}  // namespace
