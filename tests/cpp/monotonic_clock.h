// Shared by the tests and the lk_peer helper: the clock a peer stamps its
// "sent" lines with, so a test can compare them with its own readings.
#pragma once

#include <time.h>

namespace lktest {

// Nanoseconds on CLOCK_MONOTONIC, which every process on the machine shares.
inline long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace lktest
