// SendQueue: the sealed messages of one connection on their way to the
// socket. Any thread may queue; only the network thread hands messages to
// the WebSocket library, so a send never races the library's own changes
// of the connection's state. Every message costs its bytes and a fixed
// overhead from queuing until the library has written (or dropped) it,
// against one bound, so a peer that stops reading cannot make the endpoint
// buffer without end; and a queue that writes nothing for too long tells
// its endpoint to close the connection.
//
// Threads: reserve, reserve_masked, push, unwritten_bytes and stalled may
// be called from any thread; take from the network thread alone. The
// queue's lock calls nothing out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include <system_error>

#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/config/core.hpp>

#include "core/exceptions.h"
#include "core/steady_clock.h"

namespace Tamvix::net {

// The bytes a connection may have queued and unwritten: eight of the
// largest WebSocket messages the default limits accept.
constexpr size_t kSendQueueBytes = 8u << 20;

// What a queued message costs besides its bytes: the message object, its
// header and the bookkeeping of the WebSocket library's queue. Small
// replies would otherwise hold several times what the bound says.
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

// Server and client configurations share this message type.
using Message = websocketpp::config::core::message_type;
using MessagePtr = Message::ptr;

class SendQueue {
public:
    // `clock` times the stall deadline; the server passes its own.
    explicit SendQueue(size_t limit, MonotonicClock clock = steady_ns);

    // A binary message with room for `payload_size` bytes, framed and
    // ready for the library, whose cost (its bytes and the overhead)
    // counts until it is released. Throws SendQueueFull, counting nothing,
    // when that would pass the bound.
    MessagePtr reserve(size_t payload_size) { return reserve_framed(payload_size, Masking::unmasked); }
    // The same for a client, whose frames are masked: the key is applied
    // by apply_mask() once the payload is written.
    MessagePtr reserve_masked(size_t payload_size) { return reserve_framed(payload_size, Masking::masked); }

    // Queues a message made by reserve(); true when the caller must have
    // the network thread call take(), none being due yet: dropped, the
    // message would wait for a take that nobody asks for.
    [[nodiscard]] bool push(MessagePtr message);

    // On the network thread: everything queued, oldest first.
    std::vector<MessagePtr> take();

    // The cost of what is queued and unwritten.
    size_t unwritten_bytes() const { return counted_->bytes.load(); }

    // Whether messages are waiting and none has been written (or dropped)
    // for more than `deadline_ms`, at `now_ms` of the queue's clock.
    bool stalled(int64_t now_ms, int64_t deadline_ms = kSendStallMs) const;

private:
    enum class Masking { unmasked, masked };
    MessagePtr reserve_framed(size_t payload_size, Masking masking);
    // Shared with the messages it counts, which give their cost back.
    struct Count {
        explicit Count(MonotonicClock clock) : clock(std::move(clock)) {}
        int64_t now_ms() const { return clock() / 1000000; }
        const MonotonicClock clock;
        std::atomic<size_t> bytes{0};
        // When the queue last wrote a message, or last became non-empty.
        std::atomic<int64_t> progress_ms{0};
    };

    const size_t limit_;
    std::shared_ptr<Count> counted_;
    std::mutex mutex_;                              // waiting_, take_due_
    std::vector<MessagePtr> waiting_;
    bool take_due_ = false;
};

// Where the payload of a message made by SendQueue::reserve() starts.
inline uint8_t* payload_bytes(Message& message) {
    return reinterpret_cast<uint8_t*>(&message.get_raw_payload()[0]);
}

// Applies a masked message's key to its payload, once it is written.
void apply_mask(Message& message);

// On the network thread: hands everything queued to the connection of
// `hdl`, oldest first. The first error ends it and is returned; the rest
// are dropped with the connection that is gone or closing, as its peer
// could no longer read them.
template <typename Endpoint>
std::error_code write_queued_messages(Endpoint& endpoint, const websocketpp::connection_hdl& hdl, SendQueue& queue) {
    const std::vector<MessagePtr> messages = queue.take();
    std::error_code error;
    if (messages.empty()) return error;
    const auto connection = endpoint.get_con_from_hdl(hdl, error);
    for (const MessagePtr& message : messages) {
        if (!error) error = connection->send(message);
        if (error) break;
    }
    return error;
}

// A pong carrying `payload` (at most 125 bytes, as a ping's), framed and
// masked when `masked`; `on_release` runs once the library lets go of it.
MessagePtr pong_message(const std::string& payload, bool masked, std::function<void()> on_release);

}  // namespace Tamvix::net
