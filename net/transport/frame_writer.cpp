#include "net/transport/frame_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Tamvix::net {

size_t send_queue_limit(size_t max_message_size) { return std::max(kSendQueueBytes, 4 * max_message_size); }

SendQueueFull::SendQueueFull() : RuntimeError("The connection's send queue is full.") {}
SendQueueFull::~SendQueueFull() = default;

namespace {

// A send holds the writer's lock: one call writes at most this much, so
// that a thread queuing behind it never waits long.
constexpr size_t kSendChunk = 1u << 20;

}  // namespace

FrameWriter::FrameWriter(Side side) : masked_(side == Side::client) {}

void FrameWriter::configure(size_t limit, MonotonicClock clock) {
    std::lock_guard<BriefMutex> lock(mutex_);
    limit_ = limit;
    clock_ = std::move(clock);
}

void FrameWriter::reserve_cost(size_t cost) {
    if (cost > limit_ || cost_ > limit_ - cost) throw SendQueueFull();
    // An empty queue has nothing it failed to write: its time starts now.
    if (cost_ == 0) progress_ms_ = clock_() / 1000000;
    cost_ += cost;
}

uint8_t* FrameWriter::start_frame(uint8_t opcode, size_t payload_size, uint8_t* mask_key) {
    if (masked_) draw_mask_key(mask_key);
    const size_t header_size = frame_header_size(payload_size, masked_);
    uint8_t* header = queued_.extend(header_size + payload_size);
    write_frame_header(header, opcode, payload_size, masked_ ? mask_key : nullptr);
    return header + header_size;
}

void FrameWriter::append_pong(const char* payload, size_t size) {
    uint8_t key[4];
    uint8_t* body = start_frame(ws_opcode::pong, size, key);
    std::memcpy(body, payload, size);
    if (masked_) mask_payload(body, size, key);
    appended_ += frame_header_size(size, masked_) + size;
    pong_waiting_ = true;
    pong_end_ = appended_;
}

void FrameWriter::flush() {
    bool kick = false;
    // Set and cleared under the lock: a frame queued before it was cleared
    // is the network thread's, one after it sees it clear.
    if (scheduled_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<BriefMutex> lock(mutex_);
        if (scheduled_.load(std::memory_order_relaxed) || fd_ < 0 || queued_.empty()) return;
        const Sent sent = burst_ ? Sent::blocked : send_queued();
        // The rest, a failure and the library's completions are the
        // network thread's.
        if (sent != Sent::all || (!library_.empty() && library_.front().end <= written_)) kick = kick_due();
    }
    if (kick) kick_();
}

// Under the lock: whether the caller must kick the network thread.
bool FrameWriter::kick_due() {
    if (scheduled_.load(std::memory_order_relaxed) || !kick_) return false;
    scheduled_.store(true, std::memory_order_relaxed);
    return true;
}

// Sends from the front of `bytes` until it is empty, the socket is full or
// `budget` is spent; `sent` counts what went.
FrameWriter::Sent FrameWriter::send_some(int fd, ByteBuffer& bytes, size_t& budget, size_t& sent) {
    while (!bytes.empty() && budget != 0) {
        const size_t size = std::min({bytes.size(), kSendChunk, budget});
        const ssize_t n = ::send(fd, bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::blocked;
            return Sent::failed;
        }
        bytes.consume(static_cast<size_t>(n));
        sent += static_cast<size_t>(n);
        budget -= static_cast<size_t>(n);
    }
    // A budget spent leaves the rest for later, like a full socket.
    return bytes.empty() ? Sent::all : Sent::blocked;
}

// Under the lock: the bytes written since, with what they complete.
void FrameWriter::note_written(size_t sent) {
    written_ += sent;
    settle_written();
}

// Under the lock, by a thread that writes while nothing else does. A pong
// answered meanwhile is queued behind and written in the same go.
FrameWriter::Sent FrameWriter::send_queued() {
    if (failed_) return Sent::failed;
    size_t budget = 4 * kSendChunk;
    Sent result = Sent::all;
    while (result == Sent::all && !queued_.empty() && budget != 0) {
        size_t sent = 0;
        result = send_some(fd_, queued_, budget, sent);
        note_written(sent);
    }
    if (result == Sent::failed) {
        failed_ = closed_ = true;
        drop_queued();
    }
    return queued_.empty() || result == Sent::failed ? result : Sent::blocked;
}

// Under the lock: what the written bytes complete. A pong written lets the
// latest ping since be answered.
void FrameWriter::settle_written() {
    bool progressed = false;
    while (counted_head_ != counted_.size() && counted_[counted_head_].end <= written_) {
        cost_ -= counted_[counted_head_].cost;
        ++counted_head_;
        progressed = true;
    }
    if (counted_head_ == counted_.size()) {
        counted_.clear();
        counted_head_ = 0;
    } else if (counted_head_ > 1024 && counted_head_ * 2 > counted_.size()) {
        counted_.erase(counted_.begin(), counted_.begin() + static_cast<std::ptrdiff_t>(counted_head_));
        counted_head_ = 0;
    }
    if (progressed) progress_ms_ = clock_() / 1000000;
    if (pong_waiting_ && pong_end_ <= written_) {
        pong_waiting_ = false;
        if (ping_owed_ && !closed_) {
            ping_owed_ = false;
            append_pong(owed_payload_.data(), owed_payload_.size());
        }
    }
}

// Under the lock: nothing queued will be written.
void FrameWriter::drop_queued() {
    queued_.clear();
    in_flight_.clear();
    written_ = appended_;
    counted_.clear();
    counted_head_ = 0;
    cost_ = 0;
    pong_waiting_ = ping_owed_ = false;
}

size_t FrameWriter::unwritten_bytes() const {
    std::lock_guard<BriefMutex> lock(mutex_);
    return cost_;
}

bool FrameWriter::stalled(int64_t now_ms, int64_t deadline_ms) const {
    std::lock_guard<BriefMutex> lock(mutex_);
    return cost_ != 0 && now_ms - progress_ms_ > deadline_ms;
}

void FrameWriter::attach(int fd, std::function<void()> kick) {
    std::lock_guard<BriefMutex> lock(mutex_);
    if (detached_ || fd_ >= 0) return;
    fd_ = fd;
    kick_ = std::move(kick);
}

bool FrameWriter::attached() const {
    std::lock_guard<BriefMutex> lock(mutex_);
    return fd_ >= 0;
}

bool FrameWriter::library_write(const Bytes* parts, size_t count, LibraryBytes kind, Completion done) {
    const bool framed = kind == LibraryBytes::frames;
    std::lock_guard<BriefMutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
        const Bytes& part = parts[i];
        if (framed && i % 2 == 0 && part.size != 0 && (static_cast<uint8_t>(part.data[0]) & 0x0F) == ws_opcode::close)
            closed_ = true;
        if (failed_ || part.size == 0) continue;
        std::memcpy(queued_.extend(part.size), part.data, part.size);
        appended_ += part.size;
    }
    if (failed_) written_ = appended_;
    // Its completion never runs here: the library does not expect it
    // inside its own call.
    library_.push_back({appended_, std::move(done)});
    if (scheduled_.load(std::memory_order_relaxed)) return false;
    scheduled_.store(true, std::memory_order_relaxed);
    return true;
}

void FrameWriter::answer_ping(const std::string& payload) {
    {
        std::lock_guard<BriefMutex> lock(mutex_);
        if (closed_) return;
        if (pong_waiting_) {
            ping_owed_ = true;
            owed_payload_.assign(payload);
            return;
        }
        append_pong(payload.data(), payload.size());
        burst_ = false;  // a pong goes out at once
    }
    flush();
}

// The network thread writes each batch without our lock, so that threads
// queuing meanwhile never wait for its send: they add to the next batch.
// In a burst that next batch waits for the next pass, after kLingerNs:
// picking up each frame as it comes would cost a system call per frame.
FrameWriter::Resumed FrameWriter::resume() {
    Resumed resumed;
    std::unique_lock<BriefMutex> lock(mutex_);
    bool wrote = false, full = false;
    size_t budget = 4 * kSendChunk;
    while (fd_ >= 0 && !failed_ && budget != 0 && !(in_flight_.empty() && queued_.empty())) {
        if (in_flight_.empty()) {
            if (wrote && (lingering_ || burst_)) break;
            in_flight_.swap(queued_);
        }
        const int fd = fd_;
        lock.unlock();
        size_t sent = 0;
        const Sent result = send_some(fd, in_flight_, budget, sent);
        lock.lock();
        wrote = true;
        note_written(sent);
        if (result == Sent::failed) {
            failed_ = closed_ = true;
            drop_queued();
        }
        if (result != Sent::all) {
            full = result == Sent::blocked;
            break;
        }
    }
    const bool live = !failed_ && fd_ >= 0;
    // A pass that wrote frames of a burst still going on keeps the writes
    // for the next pass; one that found nothing ends the linger.
    resumed.linger = live && wrote && !full && !closed_ && (lingering_ || burst_);
    lingering_ = resumed.linger;
    resumed.blocked = live && !resumed.linger && !(in_flight_.empty() && queued_.empty());
    while (!library_.empty() && library_.front().end <= written_ && !failed_) {
        resumed.written.push_back(std::move(library_.front().done));
        library_.pop_front();
    }
    if (failed_) {
        for (LibraryWrite& write : library_) resumed.failed.push_back(std::move(write.done));
        library_.clear();
    }
    if (!resumed.blocked && !resumed.linger) scheduled_.store(false, std::memory_order_relaxed);
    return resumed;
}

void FrameWriter::abandon() {
    std::lock_guard<BriefMutex> lock(mutex_);
    failed_ = closed_ = true;
    drop_queued();
}

void FrameWriter::shut_down() {
    std::deque<Completion> dropped;
    {
        std::lock_guard<BriefMutex> lock(mutex_);
        failed_ = closed_ = true;
        drop_queued();
        for (LibraryWrite& write : library_) dropped.push_back(std::move(write.done));
        library_.clear();
    }
}

std::deque<FrameWriter::Completion> FrameWriter::drop_library_writes() {
    std::deque<Completion> dropped;
    std::lock_guard<BriefMutex> lock(mutex_);
    for (LibraryWrite& write : library_) dropped.push_back(std::move(write.done));
    library_.clear();
    return dropped;
}

void FrameWriter::detach() {
    std::lock_guard<BriefMutex> lock(mutex_);
    detached_ = failed_ = closed_ = true;
    fd_ = -1;
    drop_queued();
}

}  // namespace Tamvix::net
