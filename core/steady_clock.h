// The monotonic clock in nanoseconds, and the type of the clocks that the
// parts measuring time take: the server's timeouts, the rate limiter and
// the failure log read one of them, which tests replace with their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace Tamvix {

inline int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds of a monotonic clock. Called from any thread: a replacement
// must be safe to call from several at once.
using MonotonicClock = std::function<int64_t()>;

}  // namespace Tamvix
