/*
 * Checks which access tokens may be written to the peer-check file, and what PeerCheckTokenGuard
 * does to that file over its lifetime. A test puts a token in the credential store, calls install,
 * looks at the file while the guard lives, and looks again once the scope has closed. The end of
 * the guard zeroes a bounded stretch of a file it may touch and then removes the name. Further
 * tests plant wide, large, linked or foreign files at the path first, to show what is left alone.
 */
#include "peer_check_token.h"

#include "credentials.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(PeerCheckToken, OnlyTheScriptsCharacterSetAndLengthAreFit) {
    for (const std::string& token : std::vector<std::string>{"a", "abc.DEF_123-xyz", "eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl", std::string(4096, 'Z')})
        EXPECT_TRUE(peer_check_token_fit(token)) << token.substr(0, 40);
    // The length limit sits between 4096 and 4097 characters. The NUL case passes an explicit
    // length of 3, since a plain literal would stop at "a" and count as fit.
    for (const std::string& token : std::vector<std::string>{"", "a+b", "a/b", "a=b", "a b", "tab\there", "line\n", "ü", std::string("a\0b", 3),
                                    std::string(4097, 'Z')})
        EXPECT_FALSE(peer_check_token_fit(token)) << token.substr(0, 40);
}

// The guard reads the real store, so these run only inside
// tests/secret_service/run.sh, which also gives the process a throwaway HOME.
class SecretServiceTokenGuard : public ::testing::Test {
protected:
    void SetUp() override {
        const char* kind = std::getenv("TESMORA_TEST_SECRET_STORE");
        // This must come before remove_all below, which would otherwise wipe the token directory
        // of whoever runs the tests by hand.
        if (!kind || std::string(kind) != "keyring")
            GTEST_SKIP() << "no test keyring announced (run tests/secret_service/run.sh)";
        dir = fs::path(std::getenv("HOME")) / ".tesmoravpn";
        file = dir / "peer-check.token";
        fs::remove_all(dir);
        // Starts each test without a stored token; the test with the stale file relies on that, as
        // it stores none itself.
        ASSERT_TRUE(secure_credential_delete(kAccessTokenName));
    }
    void store(const std::string& token) { ASSERT_TRUE(secure_credential_set(kAccessTokenName, token)); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t mode_of(const fs::path& p) {
        // lstat reports on the name itself rather than a link's target. The mask keeps the setuid,
        // setgid and sticky bits, so comparing with 0600 also shows those are clear.
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path dir, file;
};

TEST_F(SecretServiceTokenGuard, WritesTheTokenOwnerOnlyForTheLengthOfTheScope) {
    fs::create_directories(dir);
    // Begins wider than wanted, so the 0700 seen below can only come from install.
    fs::permissions(dir, fs::perms(0755));
    store("abc.DEF_123-xyz");
    {
        const auto guard = PeerCheckTokenGuard::install();
        EXPECT_EQ(read(file), "abc.DEF_123-xyz");
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(dir), 0700u);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST_F(SecretServiceTokenGuard, AWiderExistingFileIsNarrowedBeforeTheTokenLands) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the mode is changed.
    std::ofstream(file) << "an older, longer content";
    fs::permissions(file, fs::perms(0644));
    store(std::string(4096, 'k'));
    const auto guard = PeerCheckTokenGuard::install();
    EXPECT_EQ(read(file), std::string(4096, 'k'));
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(SecretServiceTokenGuard, UnfitTokensAreNeverWritten) {
    for (const std::string& token : std::vector<std::string>{"with+plus", "with/slash", "with=equals", "with blank", std::string(4097, 'a')}) {
        store(token);
        {
            const auto guard = PeerCheckTokenGuard::install();
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << token.substr(0, 20);
        }
    }
}

// A descriptor held open shows what the end of the guard left in the file's
// blocks after its name was removed.
std::string left_in(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so the same
        // descriptor can be read from the start again later. End of file and an error both end the
        // loop.
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

TEST_F(SecretServiceTokenGuard, TheEndZeroesUpToATokensLengthThenRemovesIt) {
    struct Case {
        size_t token_bytes;
        size_t zeroed;
    };
    // The zeroed stretch has a floor of 32 bytes: a 10-byte token leaves 32 zero bytes, so the
    // file grows, while 500 and 4096 keep their own length.
    for (const Case c : {Case{10, 32}, Case{500, 500}, Case{4096, 4096}}) {
        store(std::string(c.token_bytes, 't'));
        int fd = -1;
        {
            const auto guard = PeerCheckTokenGuard::install();
            ASSERT_EQ(read(file).size(), c.token_bytes);
            // Opened while the name still exists; the descriptor keeps the blocks readable after
            // the guard has removed it.
            fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
        }
        const std::string left = left_in(fd);
        close(fd);
        EXPECT_EQ(left.size(), c.zeroed) << c.token_bytes;
        EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos) << "token bytes left: " << c.token_bytes;
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    }
}

// A big file in the token's place was not written by us: zeroing it whole
// would hold the caller (the main thread) for seconds.
TEST_F(SecretServiceTokenGuard, ABigFileIsZeroedOnlyForATokensLength) {
    fs::create_directories(dir);
    std::ofstream(file) << std::string(1 << 20, 'A');
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    { const auto guard = PeerCheckTokenGuard::install(); }
    const std::string left = left_in(fd);
    close(fd);
    ASSERT_EQ(left.size(), size_t{1} << 20);
    // The first 4096 bytes are zero and byte 4096 is still 'A'. The unchanged size above shows the
    // file was not truncated either.
    EXPECT_EQ(left.find_first_not_of('\0'), 4096u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

// A second name for another file, or a file of another owner, in the
// token's place is neither written nor zeroed; only its name goes.
TEST_F(SecretServiceTokenGuard, AHardLinkOrAForeignFileIsNeverWrittenOrZeroed) {
    const fs::path victim = fs::path(std::getenv("HOME")) / "victim";
    // The first round plants a hard link to the victim, the second a copy given to another owner.
    // The directory is rebuilt each time so that nothing carries over.
    for (const bool foreign_owner : {false, true}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::remove(victim);
        std::ofstream(victim) << "precious";
        if (foreign_owner) {
            if (geteuid() != 0) continue;  // only root can give a file away
            fs::copy_file(victim, file);
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        } else {
            fs::create_hard_link(victim, file);
        }
        // Opened before install, so it stays on the planted file whatever happens to the name. In
        // the hard link round that is the victim's own data; in the other round it is the separate
        // copy.
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        store("abc.def");
        {
            const auto guard = PeerCheckTokenGuard::install();
            EXPECT_EQ(left_in(fd), "precious") << "foreign owner: " << foreign_owner;
        }
        EXPECT_EQ(left_in(fd), "precious") << "the end must not zero it; foreign owner: " << foreign_owner;
        close(fd);
        EXPECT_EQ(read(victim), "precious");
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the name itself is removed";
    }
}

TEST_F(SecretServiceTokenGuard, AFileLeftByAnEarlierRunGoesAtTheEndEvenWithoutAToken) {
    fs::create_directories(dir);
    std::ofstream(file) << "stale.token";
    {
        const auto guard = PeerCheckTokenGuard::install();
        EXPECT_EQ(read(file), "stale.token") << "nothing to write: the old file stays until the end";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST_F(SecretServiceTokenGuard, ALinkInTheFilesPlaceIsNeverFollowed) {
    fs::create_directories(dir);
    const fs::path victim = fs::path(std::getenv("HOME")) / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, file);
    store("abc.def");
    {
        const auto guard = PeerCheckTokenGuard::install();
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
        EXPECT_EQ(read(victim), "precious");
    }
    EXPECT_EQ(read(victim), "precious") << "the end must not zero the link's target";
    // symlink_status looks at the link itself; a plain exists would follow it to the victim, which
    // is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the link itself is removed";
}

}  // namespace
