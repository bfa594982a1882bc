/*
 * Writes each event to stdout under a UTC time stamp; the stamp is left empty if the time cannot
 * be converted.
 */
#include "event_log.h"

#include <cstdio>
#include <ctime>

namespace wst {

void log_event(const std::string& line) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(stdout, "%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
}

}  // namespace wst
