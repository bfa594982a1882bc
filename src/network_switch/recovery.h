// The recovery exception's native side, as far as the connect needs it.
#pragma once

#include "app/result.h"

// Closes a recovery exception left open, quietly: nothing is answered.
void close_recovery_exception_quiet();

// Replays the reconnect.sh stored by the last interactive bring-up
// through sudo -n (the watcher's rebuild).
Result<bool> run_saved_reconnect_helper();
