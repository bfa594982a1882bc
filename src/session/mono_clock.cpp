/*
 * Reads time through one atomic function pointer, so a test clock can be swapped in while other
 * threads read; with none set, steady_clock answers.
 */
#include "session/mono_clock.h"

#include <atomic>

namespace {

std::atomic<MonoClockFn> test_clock{nullptr};

}  // namespace

MonoInstant mono_now() {
    if (const MonoClockFn clock = test_clock.load()) return clock();
    return std::chrono::steady_clock::now();
}

uint64_t whole_seconds_between(MonoInstant then, MonoInstant now) {
    if (now <= then) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

void set_mono_clock_for_tests(MonoClockFn clock) { test_clock.store(clock); }
