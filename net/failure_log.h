// FailureLog: the diagnostic lines of messages an endpoint could not
// handle, limited in rate. A peer decides how many bad messages it sends,
// so past a small budget the lines are counted instead of written, and a
// later line says how many were left out.
//
// Threads: report and flush may be called from any thread; one lock of its
// own is held while a line is written, and the sink must take none of ours.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/steady_clock.h"

namespace Tamvix::net {

class FailureLog {
public:
    // Nanoseconds of a monotonic clock, and where lines go; tests pass their own.
    using Clock = MonotonicClock;
    using Sink = std::function<void(const std::string&)>;

    // A burst of this many lines is written whole, so that a few failures
    // in a row are all seen; after it, lines come at the steady rate.
    static constexpr double burst_lines = 30.0;
    static constexpr double lines_per_second = 5.0;

    FailureLog();
    FailureLog(Clock clock, Sink sink);
    // Writes the count of lines still left out.
    ~FailureLog();

    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // Writes the line, or counts it as left out when the budget is spent.
    // The count goes out, as its own line, before the next line written.
    void report(const std::string& line);
    // Writes the count of lines left out, if there are any.
    void flush();

    // "N more message failures not shown".
    static std::string summary(uint64_t omitted);

private:
    void write_summary();  // under mutex_

    const Clock clock_;
    const Sink sink_;
    std::mutex mutex_;  // the budget and the count; held while a line is written, to keep the order
    double tokens_ = burst_lines;
    int64_t last_refill_ns_;
    uint64_t omitted_ = 0;
};

}  // namespace Tamvix::net
