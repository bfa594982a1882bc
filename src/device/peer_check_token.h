// The access token handed to a root helper for the length of one run, in
// the owner-only file peer-check.token of the per-user state directory.
#pragma once

#include <string_view>

inline constexpr std::string_view kPeerCheckTokenFile = "peer-check.token";

// What the root scripts accept: 1 to 4096 bytes, each an ASCII letter,
// digit, '.', '_' or '-'.
bool peer_check_token_fit(std::string_view token);

// Scoped: install writes the file when the store holds a fit access token;
// the end scrubs and removes the file, whether or not install wrote it (a
// file left by a run that crashed included). Neither ever fails or reports:
// without the file the helper merely skips its fresh read of the peer.
class PeerCheckTokenGuard {
public:
    static PeerCheckTokenGuard install();
    ~PeerCheckTokenGuard();
    PeerCheckTokenGuard(const PeerCheckTokenGuard&) = delete;
    PeerCheckTokenGuard& operator=(const PeerCheckTokenGuard&) = delete;

private:
    PeerCheckTokenGuard() = default;
};
