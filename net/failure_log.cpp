/*
 * Limits lines by a token bucket kept under one lock: each report refills tokens for the time
 * since the previous call, writes the line when a whole token is left and otherwise only counts
 * it; the count goes out as its own line before the next one written, or on flush and destruction.
 */
#include "net/failure_log.h"

#include <algorithm>
#include <utility>

#include "core/diagnostic.h"
#include "core/steady_clock.h"

namespace Tamvix::net {

FailureLog::FailureLog() : FailureLog(steady_ns, diagnostic) {}

FailureLog::FailureLog(Clock clock, Sink sink)
    : clock_(std::move(clock)), sink_(std::move(sink)), last_refill_ns_(clock_()) {}

FailureLog::~FailureLog() { flush(); }

std::string FailureLog::summary(uint64_t omitted) {
    return std::to_string(omitted) + " more message failures not shown";
}

void FailureLog::report(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    const double elapsed = static_cast<double>(now - last_refill_ns_) / 1e9;
    last_refill_ns_ = now;
    // For example, 0.2 tokens and 2 s later give 0.2 + 5 × 2 = 10.2; the cap stops a long quiet
    // spell from banking more than 30 lines.
    tokens_ = std::min(burst_lines, tokens_ + lines_per_second * elapsed);
    if (tokens_ < 1.0) {
        ++omitted_;
        return;
    }
    tokens_ -= 1.0;
    write_summary();
    sink_(line);
}

void FailureLog::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_summary();
}

void FailureLog::write_summary() {
    if (omitted_ == 0) return;
    sink_(summary(omitted_));
    omitted_ = 0;
}

}  // namespace Tamvix::net
