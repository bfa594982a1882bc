// One line per event on standard output, flushed at once: the root scripts
// send it to a log file that is read while the program runs. Callers never
// pass secrets (the token, keys) into these lines.
#pragma once

#include <string>

namespace wst {

void log_event(const std::string& line);

}  // namespace wst
