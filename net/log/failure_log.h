// FailureLog: every line an endpoint writes, limited in rate. A peer
// decides how many bad messages it sends, so past a small budget the
// lines are counted instead of written, and a later line, which takes
// from the budget like any other, says how many were left out. Lines
// caused by one source (on the server, a peer's address) take from that
// source's share as well as from the whole, so one address's flood leaves
// the others their lines.
//
// Threads: report and flush may be called from any thread; one lock of its
// own is held while a line is written, and the sink must take none of ours.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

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
    // The share of one source.
    static constexpr double source_burst_lines = 20.0;
    static constexpr double source_lines_per_second = 2.0;
    // Sources tracked at once; a full source forgets nothing it could
    // hold against a line, so only those are let go.
    static constexpr size_t max_sources = 4096;

    // Lines to standard error, through the writer that never blocks, timed
    // by the given clock or the steady one.
    FailureLog();
    explicit FailureLog(Clock clock);
    FailureLog(Clock clock, Sink sink);
    // Writes the count of lines still left out, whatever the budget.
    ~FailureLog();

    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // Writes the line, or counts it as left out when the budget is spent.
    // The count goes out, as its own line, before the next line written,
    // and takes its token too.
    void report(const std::string& line);
    // The same for a line that `source` caused.
    void report(const std::string& source, const std::string& line);
    // Writes the count of lines left out, if there are any and the budget
    // has a token for it, and what the writer still holds.
    void flush();

    // "N more message failures not shown" (left_out_line, line_writer.h).
    static std::string summary(uint64_t omitted);

    size_t source_count();

private:
    struct Budget {
        double tokens;
        int64_t refilled_ns;
    };
    static void refill(Budget& budget, int64_t now, double burst, double rate);
    Budget* source_budget(const std::string& source, int64_t now);  // under mutex_
    double tokens_for_next_line() const;                            // under mutex_
    void write(const std::string& line);                            // under mutex_
    void write_summary();                                           // under mutex_

    const Clock clock_;
    const Sink sink_;
    const bool to_standard_error_;
    std::mutex mutex_;  // the budgets and the count; held while a line is written, to keep the order
    Budget total_;
    std::unordered_map<std::string, Budget> sources_;
    uint64_t omitted_ = 0;
};

}  // namespace Tamvix::net
