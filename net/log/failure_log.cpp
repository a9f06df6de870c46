#include "net/log/failure_log.h"

#include <algorithm>
#include <utility>

#include "core/steady_clock.h"
#include "net/log/line_writer.h"

namespace Tamvix::net {

FailureLog::FailureLog() : FailureLog(steady_ns) {}

FailureLog::FailureLog(Clock clock)
    : clock_(std::move(clock)), to_standard_error_(true), total_{burst_lines, clock_()} {}

FailureLog::FailureLog(Clock clock, Sink sink)
    : clock_(std::move(clock)), sink_(std::move(sink)), to_standard_error_(false), total_{burst_lines, clock_()} {}

// The last count is written whatever the budget: once per log, and nothing
// would write it later.
FailureLog::~FailureLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_summary();
    if (to_standard_error_) LineWriter::standard_error().drain();
}

std::string FailureLog::summary(uint64_t omitted) { return left_out_line(omitted); }

void FailureLog::refill(Budget& budget, int64_t now, double burst, double rate) {
    const double elapsed = static_cast<double>(now - budget.refilled_ns) / 1e9;
    budget.refilled_ns = now;
    budget.tokens = std::min(burst, budget.tokens + rate * elapsed);
}

// A count of lines left out is a line as well: it goes out just before the
// next line written, and the two are written only when the budget holds
// both. Written alone it would leave no token for a line, and a flood
// would show only counts.
double FailureLog::tokens_for_next_line() const { return omitted_ == 0 ? 1.0 : 2.0; }

void FailureLog::report(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    refill(total_, clock_(), burst_lines, lines_per_second);
    const double needed = tokens_for_next_line();
    if (total_.tokens < needed) {
        ++omitted_;
        return;
    }
    total_.tokens -= needed;
    write_summary();
    write(line);
}

void FailureLog::report(const std::string& source, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    refill(total_, now, burst_lines, lines_per_second);
    Budget* own = source_budget(source, now);
    // The count is no source's line: it takes from the whole alone.
    const double needed = tokens_for_next_line();
    if (own == nullptr || own->tokens < 1.0 || total_.tokens < needed) {
        ++omitted_;
        return;
    }
    own->tokens -= 1.0;
    total_.tokens -= needed;
    write_summary();
    write(line);
}

// A source whose share has filled again is as good as one never seen:
// those are forgotten when the table is full. Null when every tracked
// source still owes, the line then being left out.
FailureLog::Budget* FailureLog::source_budget(const std::string& source, int64_t now) {
    auto entry = sources_.find(source);
    if (entry == sources_.end()) {
        if (sources_.size() >= max_sources) {
            for (auto it = sources_.begin(); it != sources_.end();) {
                refill(it->second, now, source_burst_lines, source_lines_per_second);
                it = it->second.tokens >= source_burst_lines ? sources_.erase(it) : std::next(it);
            }
            if (sources_.size() >= max_sources) return nullptr;
        }
        entry = sources_.emplace(source, Budget{source_burst_lines, now}).first;
    }
    refill(entry->second, now, source_burst_lines, source_lines_per_second);
    return &entry->second;
}

// The count waits for a token like any line; a flood that goes on gets it
// written with its next line.
void FailureLog::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    refill(total_, clock_(), burst_lines, lines_per_second);
    if (omitted_ != 0 && total_.tokens >= 1.0) {
        total_.tokens -= 1.0;
        write_summary();
    }
    if (to_standard_error_) LineWriter::standard_error().drain();
}

size_t FailureLog::source_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.size();
}

void FailureLog::write(const std::string& line) {
    if (to_standard_error_)
        LineWriter::standard_error().write(line);
    else
        sink_(line);
}

void FailureLog::write_summary() {
    if (omitted_ == 0) return;
    write(summary(omitted_));
    omitted_ = 0;
}

}  // namespace Tamvix::net
