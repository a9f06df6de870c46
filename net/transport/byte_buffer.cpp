/*
 * Manages the single block behind ByteBuffer: extend either slides the unwritten bytes to the
 * front or copies them into a larger block, and consume empties the buffer once everything is
 * written.
 */
#include "net/transport/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace Tamvix::net {

uint8_t* ByteBuffer::extend(size_t count) {
    if (capacity_ - end_ < count) {
        const size_t held = size();
        if (capacity_ - held >= count && head_ >= held) {
            // The written front makes room, and the move cannot overlap much.
            std::memmove(bytes_.get(), data(), held);
        } else {
            // Example: capacity 1024, 900 held, 300 requested gives max(2048, 1200, 1024) = 2048.
            const size_t grown = std::max({capacity_ * 2, held + count, kFirstBlock});
            std::unique_ptr<uint8_t[]> larger(new uint8_t[grown]);
            if (held != 0) std::memcpy(larger.get(), data(), held);
            bytes_ = std::move(larger);
            capacity_ = grown;
        }
        head_ = 0;
        end_ = held;
    }
    uint8_t* room = bytes_.get() + end_;
    end_ += count;
    return room;
}

void ByteBuffer::consume(size_t count) {
    head_ += count;
    if (head_ == end_) clear();
}

void ByteBuffer::clear() {
    head_ = end_ = 0;
    if (capacity_ > kKept) {
        bytes_.reset();
        capacity_ = 0;
    }
}

}  // namespace Tamvix::net
