// FrameWriter: the one writer of a connection's socket. Every byte the
// connection sends passes through it in order: the endpoint's own binary
// frames, sealed straight into its buffer, its pongs, and what the
// WebSocket library writes (the upgrade, close frames). A thread that
// queues a frame while nothing is being written writes it itself, with a
// non-blocking send; what the socket does not take then, and everything
// queued meanwhile, the network thread writes as one batch once the socket
// has room. The bound on what is queued, the send deadline and the one
// pong a connection may have waiting are kept here.
//
// Threads: append_data, flush, unwritten_bytes and stalled may be called
// from any thread; the rest from the network thread (the transport). One
// mutex guards everything; it calls nothing out but the socket's send and
// the fill function of append_data, and the library's completions run
// after it is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/steady_clock.h"
#include "net/transport/brief_mutex.h"
#include "net/transport/byte_buffer.h"
#include "net/transport/ws_frame.h"

namespace Tamvix::net {

// The bytes a connection may have queued and unwritten: eight of the
// largest WebSocket messages the default limits accept.
constexpr size_t kSendQueueBytes = 8u << 20;

// What a queued message costs besides its bytes: bookkeeping, and the
// margin that keeps a flood of tiny replies from holding several times
// what the bound says.
constexpr size_t kSendMessageOverhead = 256;

// A connection whose queue holds messages and has written none of them for
// this long is closed: its peer has stopped reading.
constexpr int64_t kSendStallMs = 30000;

// The limit for a configuration whose largest accepted message is
// `max_message_size`: never less than four such messages.
size_t send_queue_limit(size_t max_message_size);

// What a send meets when the bound would be passed; it queued nothing.
class SendQueueFull : public RuntimeError {
public:
    SendQueueFull();
    ~SendQueueFull() override;
};

class FrameWriter {
public:
    // What the library hears once its bytes are written, or not.
    using Completion = std::function<void(const std::error_code&)>;
    struct Bytes {
        const char* data;
        size_t size;
    };

    // Which end of the connection writes: a client masks its frames.
    enum class Side { server, client };
    // What the library hands over: bytes as they stand (the upgrade), or
    // frames, header and payload in turn.
    enum class LibraryBytes { raw, frames };

    explicit FrameWriter(Side side);
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // The bound and the clock of the stall deadline, set by the endpoint
    // before its first frame on the connection.
    void configure(size_t limit, MonotonicClock clock);

    // Queues one binary frame whose `payload_size` bytes `fill(uint8_t*)`
    // writes, under the writer's lock, so frames leave in the order they
    // are queued. Throws SendQueueFull past the bound; false, queuing
    // nothing, once the connection takes no more data (it closes).
    template <typename Fill>
    bool append_data(size_t payload_size, Fill&& fill);
    // The same for a frame of the `size` bytes at `bytes`.
    bool append_bytes(const uint8_t* bytes, size_t size) {
        return append_data(size, [&](uint8_t* out) { std::memcpy(out, bytes, size); });
    }

    // Writes what is queued when no write is under way: the caller's own
    // non-blocking send. The rest is left to the network thread, and so is
    // a frame that follows the one before within kBurstNs: a thread that
    // sends in a burst would otherwise pay a system call per frame, where
    // the network thread writes the whole burst at once. While a burst
    // lasts the network thread keeps the writes (see Resumed::linger), so
    // its sender pays no system call at all.
    void flush();

    // The cost of what is queued and unwritten: bytes and overhead.
    size_t unwritten_bytes() const;
    // Whether messages are waiting and none has been written whole for
    // more than `deadline_ms`, at `now_ms` of the writer's clock.
    bool stalled(int64_t now_ms, int64_t deadline_ms = kSendStallMs) const;

    // ---- The network thread's side ----

    // The socket, once it is open, and how to have the network thread
    // resume(): `kick` may be called from any thread, without our lock.
    void attach(int fd, std::function<void()> kick);
    bool attached() const;
    // The library's bytes; a close frame among its frames ends the data.
    // `done` runs from resume() once they are written. True when the
    // caller must have resume() run.
    [[nodiscard]] bool library_write(const Bytes* parts, size_t count, LibraryBytes kind, Completion done);
    // A ping's answer: a pong with its payload, unless one is waiting, in
    // which case the latest ping is answered once that one is written.
    void answer_ping(const std::string& payload);

    struct Resumed {
        std::vector<Completion> written;  // to call with success
        std::vector<Completion> failed;   // to call with an error
        bool blocked = false;             // the socket is full: resume() again once it has room
        // A burst goes on: resume() again after kLingerNs, which writes
        // what gathered meanwhile in one go. Until then nobody else writes.
        bool linger = false;
    };
    // How long the network thread lets a burst gather before it writes
    // again: the most a frame queued meanwhile waits. A sender whose frames
    // come a few microseconds apart fills a batch of some dozen frames.
    static constexpr int64_t kLingerNs = 50000;
    // Writes on; gives back the library's completions that are due.
    Resumed resume();
    // The socket failed or its wait was cancelled: nothing more is written.
    void abandon();
    // The library shuts the socket down: what is queued is dropped.
    void shut_down();
    // A resume that will never run: the library's completions go unheard.
    std::deque<Completion> drop_library_writes();
    // The socket closes with its connection: nothing may touch it after.
    void detach();

private:
    enum class Sent { all, blocked, failed };
    struct Counted {
        uint64_t end;  // the stream offset just past the message
        size_t cost;
    };
    struct LibraryWrite {
        uint64_t end;
        Completion done;
    };

    void reserve_cost(size_t cost);
    uint8_t* start_frame(uint8_t opcode, size_t payload_size, uint8_t* mask_key);
    void append_pong(const char* payload, size_t size);
    Sent send_queued();
    static Sent send_some(int fd, ByteBuffer& bytes, size_t& budget, size_t& sent);
    void note_written(size_t sent);
    void settle_written();
    void drop_queued();
    bool kick_due();

    // Frames closer than this together are a burst. A Python sender's
    // calls come some microseconds apart, more than a C++ loop's; a round
    // trip on loopback takes about three times as long, so requests and
    // their replies are still written at once.
    static constexpr int64_t kBurstNs = 20000;

    mutable BriefMutex mutex_;
    const bool masked_;
    size_t limit_ = kSendQueueBytes;
    MonotonicClock clock_ = steady_ns;
    int fd_ = -1;
    bool detached_ = false;
    // Set once, under the lock, before anything can call it.
    std::function<void()> kick_;
    // The network thread owns the next write: a resume is posted, waits
    // for room or lingers, and until it has run nobody else writes.
    // Read without the lock by flush() alone.
    std::atomic<bool> scheduled_{false};
    bool closed_ = false;  // a close frame is queued, or the socket ended: no more data
    bool failed_ = false;  // nothing more can be written
    ByteBuffer queued_;
    // The batch the network thread writes without our lock, ahead of
    // queued_: it is the network thread's alone, and empty unless a resume
    // is due (scheduled_), so a direct send never passes it.
    ByteBuffer in_flight_;
    int64_t last_data_ns_ = 0;  // when the last frame was queued, on the writer's clock
    bool burst_ = false;        // and it followed the one before within kBurstNs
    // The network thread keeps the writes between the passes of a burst;
    // what is queued meanwhile waits for its next pass whenever it comes,
    // so nobody reads the clock for it. Its frames are the burst's.
    bool lingering_ = false;
    uint64_t appended_ = 0;  // stream offsets: every byte ever queued,
    uint64_t written_ = 0;   // and every byte written
    // The endpoint's messages not yet written whole, oldest first.
    std::vector<Counted> counted_;
    size_t counted_head_ = 0;
    size_t cost_ = 0;
    int64_t progress_ms_ = 0;  // the last message written whole, or the first queued
    // The one pong waiting, and the latest ping that came meanwhile.
    bool pong_waiting_ = false;
    uint64_t pong_end_ = 0;
    bool ping_owed_ = false;
    std::string owed_payload_;
    std::deque<LibraryWrite> library_;
};

template <typename Fill>
bool FrameWriter::append_data(size_t payload_size, Fill&& fill) {
    std::lock_guard<BriefMutex> lock(mutex_);
    if (closed_) return false;
    const size_t cost = payload_size + kSendMessageOverhead;
    reserve_cost(cost);
    uint8_t key[4];
    uint8_t* payload = start_frame(ws_opcode::binary, payload_size, key);
    const size_t frame_size = frame_header_size(payload_size, masked_) + payload_size;
    try {
        fill(payload);
    } catch (...) {
        queued_.drop_back(frame_size);
        cost_ -= cost;
        throw;
    }
    if (masked_) mask_payload(payload, payload_size, key);
    if (!lingering_) {
        const int64_t now_ns = clock_();
        burst_ = now_ns - last_data_ns_ < kBurstNs;
        last_data_ns_ = now_ns;
    }
    appended_ += frame_size;
    counted_.push_back({appended_, cost});
    return true;
}

}  // namespace Tamvix::net
