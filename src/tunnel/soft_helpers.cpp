#include "tunnel/soft_helpers.h"

#include "device/peer_check_token.h"
#include "privileged/runner.h"
#include "session/state_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

// No flight gate and no lease: a left-over exception goes at start-up and
// before a connect, whoever opened it.
void close_recovery_exception_quiet() {
    if (soft_dropin_installed()) (void)run_recover_helper("close", 8);
}

Result<bool> run_saved_reconnect_helper() {
    const auto helper = installed_helper_path("reconnect.sh");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(helper, ec)) return Result<bool>::fail("reconnect helper is not installed");
    // The replay's fresh read of the peer needs the access token; it lies
    // on disk only while the helper runs.
    const auto token = PeerCheckTokenGuard::install();
    if (!command_succeeded("timeout", {"-k", "2", "45", "sudo", "-n", helper.string()}))
        return Result<bool>::fail("reconnect helper failed");
    return true;
}

bool soft_dropin_installed() {
    std::error_code ec;
    return std::filesystem::is_regular_file(privileged_places().sudoers_dropin, ec);
}

bool run_recover_helper(std::string_view op, uint64_t limit_secs) {
    const auto helper = installed_helper_path("recover-swap.sh");
    struct stat st{};
    if (::stat(helper.c_str(), &st) != 0) return false;
    const uint64_t limit = std::clamp<uint64_t>(limit_secs, 1, 25);
    return command_succeeded("timeout", {std::to_string(limit), "sudo", "-n", helper.string(), std::string(op)});
}
