// The monotonic clock that the flight gate, the path lease and the
// connect guard count ages on, in whole seconds. Tests can replace it.
#pragma once

#include <chrono>
#include <cstdint>

using MonoInstant = std::chrono::steady_clock::time_point;

MonoInstant mono_now();

// Whole seconds from `then` to `now` (the elapsed time truncated); 0 when
// `now` is not after `then`.
uint64_t whole_seconds_between(MonoInstant then, MonoInstant now);

// Replaces the clock; nullptr restores the real one.
using MonoClockFn = MonoInstant (*)();
void set_mono_clock_for_tests(MonoClockFn clock);
