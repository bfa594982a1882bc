#include "network_switch/recovery.h"

// The recovery helper and its exception are not built yet: nothing can be
// open, so there is nothing to close.
void close_recovery_exception_quiet() {}

// Only the watcher's rebuild comes here, and there is no watcher yet.
// Until the replay exists it says so rather than report a tunnel that
// was never brought up.
Result<bool> run_saved_reconnect_helper() { return Result<bool>::fail("reconnect helper is not installed"); }
