// The WebSocket library's messages, kept for reuse: the library asks for a
// new message for every frame it reads, and a fresh large buffer costs page
// faults each time once the allocator has handed the memory back to the
// system. A released message goes back to a small pool of the thread that
// releases it (a connection's messages are released on its network thread)
// with its payload's capacity, and the next frame read there takes it.
//
// Bounded whatever peers send: a message whose payload grew past kLargest
// is freed at once, and a thread keeps at most kCount messages and kBytes
// of payload capacity, so idle connections hold none of it.
#pragma once

#include "net/transport/asio_setup.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

namespace Tamvix::net {

template <typename Message>
class MessagePool {
public:
    static constexpr size_t kLargest = 256u << 10;
    static constexpr size_t kCount = 16;
    static constexpr size_t kBytes = 1u << 20;

    // An empty message, kept or new, that comes back here once released.
    static std::shared_ptr<Message> take() {
        Message* message = nullptr;
        if (!gone()) message = local().pop();
        if (message == nullptr) message = new Message(nullptr);
        return std::shared_ptr<Message>(message, [](Message* released) { give_back(released); });
    }

    // What the calling thread keeps, for tests.
    static size_t kept_count() { return gone() ? 0 : local().free_.size(); }
    static size_t kept_bytes() { return gone() ? 0 : local().bytes_; }

private:
    ~MessagePool() {
        gone() = true;
        for (Message* message : free_) delete message;
    }

    static MessagePool& local() {
        static thread_local MessagePool pool;
        return pool;
    }
    // Set once the thread's pool is destroyed: a message released after
    // that (by another thread-local's destructor) is simply freed.
    static bool& gone() {
        static thread_local bool destroyed = false;
        return destroyed;
    }

    static void give_back(Message* message) {
        if (gone() || !local().push(message)) delete message;
    }

    Message* pop() {
        if (free_.empty()) return nullptr;
        Message* message = free_.back();
        free_.pop_back();
        bytes_ -= message->get_payload().capacity();
        return message;
    }

    bool push(Message* message) {
        const size_t capacity = message->get_payload().capacity();
        if (capacity > kLargest || free_.size() >= kCount || bytes_ + capacity > kBytes) return false;
        if (free_.capacity() < kCount) free_.reserve(kCount);
        // As the library's own constructor leaves a message, with the
        // payload's block kept.
        message->get_raw_payload().clear();
        message->set_header(std::string());
        message->set_prepared(false);
        message->set_fin(true);
        message->set_terminal(false);
        message->set_compressed(false);
        free_.push_back(message);
        bytes_ += capacity;
        return true;
    }

    std::vector<Message*> free_;
    size_t bytes_ = 0;
};

// The library's connection message manager, drawing on that pool.
template <typename Message>
class PooledMessages : public std::enable_shared_from_this<PooledMessages<Message>> {
public:
    using type = PooledMessages<Message>;
    using ptr = std::shared_ptr<type>;
    using weak_ptr = std::weak_ptr<type>;
    using message_ptr = typename Message::ptr;

    message_ptr get_message() { return MessagePool<Message>::take(); }
    // A message of `op` with room for `size` bytes (the size its frame
    // announces, which the library has checked against its limit).
    message_ptr get_message(websocketpp::frame::opcode::value op, size_t size) {
        message_ptr message = MessagePool<Message>::take();
        message->set_opcode(op);
        message->get_raw_payload().reserve(size);
        return message;
    }
    // The library never calls this; the pool takes messages back on release.
    bool recycle(Message*) { return false; }
};

// The configuration types that select them.
struct PooledMessageTypes {
    using message_type = websocketpp::message_buffer::message<PooledMessages>;
    using con_msg_manager_type = PooledMessages<message_type>;
    using endpoint_msg_manager_type = websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
};

}  // namespace Tamvix::net
