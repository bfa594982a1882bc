/*
 * Interprets raw wait statuses and prepares the signal state that spawned programs start with.
 */
#include "privileged/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

bool exited_successfully(int wait_status) {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string describe_exit_status(int wait_status) {
    // Tested first because WEXITSTATUS means something only after a normal exit.
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        std::string text = "signal: " + std::to_string(sig);
        // The abbreviation comes without its SIG prefix and is null for an unknown number; signal
        // 9 gives "signal: 9 (SIGKILL)".
        if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

void spawnattr_default_signals(posix_spawnattr_t* attr) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setsigmask(attr, &none);
    // Without these flags posix_spawn ignores both sets stored above.
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}
