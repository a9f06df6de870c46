// ByteBuffer: the bytes a connection has queued for its socket, appended
// at the back and written from the front, in one block that keeps its size
// between batches so the steady path allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Tamvix::net {

class ByteBuffer {
public:
    // Room for `count` more bytes at the back; the pointer is good until
    // the next call that changes the buffer.
    uint8_t* extend(size_t count);
    // Takes back the last `count` bytes appended.
    void drop_back(size_t count) { end_ -= count; }
    // Takes `count` bytes off the front: they are written.
    void consume(size_t count);
    // Drops everything, and the block once it has grown past what a
    // connection needs between bursts.
    void clear();

    void swap(ByteBuffer& other) noexcept {
        bytes_.swap(other.bytes_);
        std::swap(head_, other.head_);
        std::swap(end_, other.end_);
        std::swap(capacity_, other.capacity_);
    }

    const uint8_t* data() const { return bytes_.get() + head_; }
    uint8_t* back(size_t count) { return bytes_.get() + end_ - count; }
    size_t size() const { return end_ - head_; }
    bool empty() const { return end_ == head_; }
    size_t capacity() const { return capacity_; }

private:
    // The first block: room for the upgrade and a hello, and small, since
    // every idle connection keeps its blocks (one for the senders, one for
    // the network thread's batch).
    static constexpr size_t kFirstBlock = 1024;
    // A burst larger than this leaves no block behind once it is written.
    static constexpr size_t kKept = 256u << 10;

    std::unique_ptr<uint8_t[]> bytes_;
    size_t head_ = 0;
    size_t end_ = 0;
    size_t capacity_ = 0;
};

}  // namespace Tamvix::net
