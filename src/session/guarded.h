// A value and the mutex that guards it, for the process-wide state of the
// tunnel and the network-change follower. Hold the lock only for a few
// reads and writes, never across a command or a script run.
#pragma once

#include <mutex>

template <class T>
struct Guarded {
    std::mutex lock;
    T value{};
};
