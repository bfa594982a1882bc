#include "privileged/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

bool exited_successfully(int wait_status) {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string describe_exit_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        std::string text = "signal: " + std::to_string(sig);
        if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when the
// bytes there are not one. `consumed` is set to how many bytes form the
// longest valid prefix of a sequence (at least 1), so that one replacement
// character stands for a maximal invalid subpart.
size_t valid_sequence(const unsigned char* s, size_t n, size_t& consumed) {
    consumed = 1;
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (i >= n) return 0;
        const unsigned char lower = i == 1 ? lo : 0x80;
        const unsigned char upper = i == 1 ? hi : 0xBF;
        if (s[i] < lower || s[i] > upper) return 0;
        consumed = i + 1;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t consumed = 1;
        const size_t len = valid_sequence(s + i, bytes.size() - i, consumed);
        if (len > 0) {
            text.append(bytes, i, len);
            i += len;
        } else {
            text += "\xEF\xBF\xBD";
            i += consumed;
        }
    }
    return text;
}

void spawnattr_default_signals(posix_spawnattr_t* attr) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}
