#include "device/peer_check_token.h"

#include "core/result.h"
#include "device/credentials.h"

#include <sodium.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxTokenBytes = 4096;
constexpr off_t kScrubAtLeast = 32;
// No token is longer; a bigger file was not written by us, and zeroing it
// whole would hold the caller for as long as that takes.
constexpr off_t kScrubAtMost = static_cast<off_t>(kMaxTokenBytes);

// The per-user state directory ~/.tesmoravpn, created if needed and kept
// owner-only.
Result<std::string> state_dir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty()) return Result<std::string>::fail("Could not resolve home directory");
    const std::string dir = (std::filesystem::path(home) / ".tesmoravpn").string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Result<std::string>::fail("create config dir: " + ec.message());
    if (chmod(dir.c_str(), 0700) != 0) return Result<std::string>::fail("secure config dir: " + std::string(strerror(errno)));
    return dir;
}

// Never through a link someone put in the file's place, and never blocking
// on a FIFO; only a regular file of ours with this one name is written. A
// hard link would carry the token into, or zero, a file somewhere else.
int open_regular(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* data, size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

void write_token(const std::string& path, const std::string& token) {
    // Truncated only once it is known to be ours alone.
    const int fd = open_regular(path, O_CREAT);
    if (fd < 0) return;
    // An existing file with a wider mode is narrowed before the token lands.
    if (ftruncate(fd, 0) == 0 && fchmod(fd, 0600) == 0) write_all(fd, token.data(), token.size(), 0);
    close(fd);
}

// Zeroes the file up to a token's greatest length, and at least its first
// 32 bytes, so that no part of a token stays in the freed blocks.
void scrub(const std::string& path) {
    const int fd = open_regular(path, 0);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        const std::vector<char> zeros(4096, 0);
        const off_t length = std::clamp<off_t>(st.st_size, kScrubAtLeast, kScrubAtMost);
        for (off_t at = 0; at < length;) {
            const size_t chunk = static_cast<size_t>(std::min<off_t>(length - at, static_cast<off_t>(zeros.size())));
            if (!write_all(fd, zeros.data(), chunk, at)) break;
            at += static_cast<off_t>(chunk);
        }
    }
    close(fd);
}

std::string token_path(const std::string& dir) { return dir + "/" + std::string(kPeerCheckTokenFile); }

}  // namespace

bool peer_check_token_fit(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenBytes) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

PeerCheckTokenGuard PeerCheckTokenGuard::install() {
    auto stored = secure_credential_get(kAccessTokenName);
    if (!stored || !stored.value()) return PeerCheckTokenGuard{};
    std::string token = *std::move(stored).value();
    if (peer_check_token_fit(token)) {
        if (auto dir = state_dir()) write_token(token_path(dir.value()), token);
    }
    sodium_memzero(token.data(), token.size());
    return PeerCheckTokenGuard{};
}

PeerCheckTokenGuard::~PeerCheckTokenGuard() {
    auto dir = state_dir();
    if (!dir) return;
    const std::string path = token_path(dir.value());
    scrub(path);
    unlink(path.c_str());
}
