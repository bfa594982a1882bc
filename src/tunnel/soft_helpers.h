// The recovery exception's native side, as far as connect and disconnect
// need it.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <string_view>

// Closes a recovery exception left open, quietly: nothing is answered.
void close_recovery_exception_quiet();

// Replays the reconnect.sh stored by the last interactive bring-up
// through sudo -n (the watcher's rebuild).
Result<bool> run_saved_reconnect_helper();

// Whether the sudoers drop-in is a regular file (links followed): only
// then can the installed helpers run without a password.
bool soft_dropin_installed();

// Runs the installed recover-swap.sh with OP ("open", "close", "apply")
// through `timeout LIMIT sudo -n`, the limit clamped to 1..25 seconds.
// True exactly when it exited with status 0; false also when the helper
// is not installed.
bool run_recover_helper(std::string_view op, uint64_t limit_secs);
