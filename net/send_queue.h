// SendQueue: the sealed messages of one connection on their way to the
// socket. Any thread may queue; only the network thread hands messages to
// the WebSocket library, so a send never races the library's own changes
// of the connection's state. Every byte from queuing until the library has
// written (or dropped) the message counts against one bound, so a peer
// that stops reading cannot make the endpoint buffer without end.
//
// Threads: reserve, push and unwritten_bytes may be called from any thread;
// take from the network thread alone. The queue's lock calls nothing out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <system_error>

#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/config/core.hpp>

#include "core/exceptions.h"

namespace Tamvix::net {

// The bytes a connection may have queued and unwritten: eight of the
// largest WebSocket messages the default limits accept.
constexpr size_t kSendQueueBytes = 8u << 20;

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
    explicit SendQueue(size_t limit);

    // A binary message with room for `payload_size` bytes, framed and
    // ready for the library, whose bytes count until it is released.
    // Throws SendQueueFull, counting nothing, when they would pass the bound.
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

    size_t unwritten_bytes() const { return counted_->load(); }

private:
    enum class Masking { unmasked, masked };
    MessagePtr reserve_framed(size_t payload_size, Masking masking);

    const size_t limit_;
    std::shared_ptr<std::atomic<size_t>> counted_;  // shared with the messages it counts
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

}  // namespace Tamvix::net
