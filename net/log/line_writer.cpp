#include "net/log/line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace Tamvix::net {

std::string left_out_line(uint64_t omitted) { return std::to_string(omitted) + " more message failures not shown"; }

namespace {

LineWriter* made = nullptr;

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {}

LineWriter& LineWriter::standard_error() {
    // Never destroyed: endpoints and their threads may write until the
    // process is gone. The lock is held across fork(), so that a child
    // never inherits it taken by a thread it does not have.
    static LineWriter* const writer = [] {
        made = new LineWriter(STDERR_FILENO);
        pthread_atfork([] { made->mutex_.lock(); }, [] { made->mutex_.unlock(); }, [] { made->mutex_.unlock(); });
        return made;
    }();
    return *writer;
}

void LineWriter::write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropped_ != 0) {
        const std::string count = left_out_line(dropped_) + '\n';
        if (waiting_.size() + count.size() > capacity) {
            ++dropped_;
            ++dropped_total_;
            return;
        }
        waiting_ += count;
        dropped_ = 0;
    }
    if (waiting_.size() + line.size() + 1 > capacity) {
        ++dropped_;
        ++dropped_total_;
        return;
    }
    waiting_ += line;
    waiting_ += '\n';
    drain_locked();
}

void LineWriter::drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
}

uint64_t LineWriter::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_total_;
}

// A pipe or socket that polls writable takes PIPE_BUF bytes without
// waiting; a file or terminal always polls writable.
void LineWriter::drain_locked() {
    while (!waiting_.empty()) {
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
        const ssize_t written = ::write(fd_, waiting_.data(), std::min<size_t>(waiting_.size(), PIPE_BUF));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A descriptor that fails (closed, or an error) takes nothing more.
            if (written < 0 && errno != EAGAIN) waiting_.clear();
            return;
        }
        waiting_.erase(0, static_cast<size_t>(written));
    }
}

}  // namespace Tamvix::net
