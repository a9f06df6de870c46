// LineWriter: the one way the endpoints write their lines to standard
// error. A network thread must never wait for a reader of standard error
// that is slow or gone, so a line goes into a bounded buffer, which is
// written only as far as the descriptor takes it at once; a line that does
// not fit is dropped and counted, and the count goes out as a line of its
// own once there is room again.
//
// Threads: every member may be called from any thread; the writer's lock
// is held only while a line is queued and written as far as it goes at
// once, and nothing else is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Tamvix::net {

// "N more message failures not shown": the line that stands for `omitted`
// lines left out, by the writer or by the endpoints' budgets above it.
std::string left_out_line(uint64_t omitted);

class LineWriter {
public:
    // What may wait for standard error, newlines included.
    static constexpr size_t capacity = 64 * 1024;

    // The process's writer for standard error; it lives until the process ends.
    static LineWriter& standard_error();

    // Queues the line and its newline and writes what can go at once.
    void write(const std::string& line);
    // Writes what waits, as far as the descriptor takes it at once.
    void drain();

    uint64_t dropped() const;

private:
    explicit LineWriter(int fd);
    void drain_locked();

    const int fd_;
    mutable std::mutex mutex_;  // never held while waiting: every write is one that cannot block
    std::string waiting_;
    uint64_t dropped_ = 0;  // lines left out since the last count written
    uint64_t dropped_total_ = 0;
};

}  // namespace Tamvix::net
