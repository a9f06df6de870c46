// The monotonic clock in nanoseconds: the default clock of the parts that
// measure rates, which tests replace with their own.
#pragma once

#include <chrono>
#include <cstdint>

namespace Tamvix {

inline int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace Tamvix
