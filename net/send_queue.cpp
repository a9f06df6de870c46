/*
 * Frames outgoing messages and charges their cost to a shared atomic Count. reserve_framed adds
 * the cost with a compare-and-swap and gives the message a deleter that refunds it and records
 * progress; push and take pass messages under a mutex from any thread to the network thread, and
 * stalled compares the last progress time with the clock. frame_header writes RFC 6455 headers and
 * draws masking keys from a per-thread batch of random bytes.
 */
#include "net/send_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sodium.h>

#include "core/steady_clock.h"

namespace Tamvix::net {

// For example, 16 MiB messages give a 64 MiB limit, while 1 MiB messages give 4 MiB, below the 8
// MiB floor, so 8 MiB.
size_t send_queue_limit(size_t max_message_size) { return std::max(kSendQueueBytes, 4 * max_message_size); }

SendQueueFull::SendQueueFull() : RuntimeError("The connection's send queue is full.") {}
SendQueueFull::~SendQueueFull() = default;

namespace {

// Masking keys only keep intermediaries from reading meaning into client
// frames, but they must still be unpredictable; drawing them in batches
// saves a system call per message.
void draw_mask_key(uint8_t* key) {
    // used starts at the batch size, so the first call fills it; 64 bytes give 16 keys per
    // randombytes_buf call, and thread_local needs no lock.
    thread_local struct {
        uint8_t bytes[64];
        size_t used = sizeof bytes;
    } batch;
    if (batch.used == sizeof batch.bytes) {
        randombytes_buf(batch.bytes, sizeof batch.bytes);
        batch.used = 0;
    }
    std::memcpy(key, batch.bytes + batch.used, 4);
    batch.used += 4;
}

// A final frame's header: opcode, the length in the shortest of its three
// forms, and the masking key when there is one.
std::string frame_header(uint8_t opcode, size_t payload_size, bool masked) {
    std::string header;
    header.reserve(14);
    // 0x80 is the FIN bit: every frame is final, so messages are never fragmented.
    header.push_back(static_cast<char>(0x80 | opcode));
    const uint8_t mask_bit = masked ? 0x80 : 0x00;
    // Example: 125 bytes take one length byte; 300 take 126 then 0x01 0x2C big-endian; over 65535
    // take 127 then eight bytes. With the key the header peaks at 2 + 8 + 4 = 14 bytes, the size
    // reserved.
    if (payload_size < 126) {
        header.push_back(static_cast<char>(mask_bit | payload_size));
    } else if (payload_size <= 0xFFFF) {
        header.push_back(static_cast<char>(mask_bit | 126));
        for (int shift = 8; shift >= 0; shift -= 8) header.push_back(static_cast<char>(payload_size >> shift));
    } else {
        header.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>(static_cast<uint64_t>(payload_size) >> shift));
    }
    if (masked) {
        uint8_t key[4];
        draw_mask_key(key);
        header.append(reinterpret_cast<const char*>(key), 4);
    }
    return header;
}

}  // namespace

SendQueue::SendQueue(size_t limit, MonotonicClock clock)
    : limit_(limit), counted_(std::make_shared<Count>(std::move(clock))) {}

MessagePtr SendQueue::reserve_framed(size_t payload_size, Masking masking) {
    const bool masked = masking == Masking::masked;
    const size_t cost = payload_size + kSendMessageOverhead;
    size_t counted = counted_->bytes.load();
    do {
        // Comparing against limit_ - cost cannot overflow. With an 8 MiB limit, 7.5 MiB counted
        // and a 1 MiB message, 7.5 MiB > 7 MiB - 256 throws. A failed exchange reloads `counted`
        // and checks again.
        if (cost > limit_ || counted > limit_ - cost) throw SendQueueFull();
    } while (!counted_->bytes.compare_exchange_weak(counted, counted + cost));
    // An empty queue has nothing it failed to write: its time starts now.
    if (counted == 0) counted_->progress_ms = counted_->now_ms();
    // The message gives its cost back when the library lets go of it,
    // written or dropped with its connection.
    MessagePtr message(new Message(nullptr, websocketpp::frame::opcode::binary, payload_size),
                       [counted = counted_, cost](Message* gone) {
                           // Any release, written or dropped, counts as progress and restarts the
                           // stall clock.
                           counted->progress_ms = counted->now_ms();
                           counted->bytes.fetch_sub(cost);
                           delete gone;
                       });
    // The payload is sized now so callers write into it in place through payload_bytes.
    message->get_raw_payload().resize(payload_size);
    message->set_header(frame_header(websocketpp::frame::opcode::binary, payload_size, masked));
    message->set_prepared(true);
    return message;
}

void apply_mask(Message& message) {
    const std::string& header = message.get_header();
    // The mask bit is the top bit of the second header byte; the key is the header's last four
    // bytes, where frame_header appends it.
    if ((static_cast<uint8_t>(header[1]) & 0x80) == 0) return;
    const uint8_t* key = reinterpret_cast<const uint8_t*>(header.data() + header.size() - 4);
    std::string& payload = message.get_raw_payload();
    // i & 3 cycles through the four key bytes.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
}

MessagePtr pong_message(const std::string& payload, bool masked, std::function<void()> on_release) {
    MessagePtr message(new Message(nullptr, websocketpp::frame::opcode::pong, payload.size()),
                       [on_release = std::move(on_release)](Message* gone) {
                           // The message is freed before on_release runs, which may queue the next
                           // pong.
                           delete gone;
                           on_release();
                       });
    message->get_raw_payload() = payload;
    message->set_header(frame_header(websocketpp::frame::opcode::pong, payload.size(), masked));
    message->set_prepared(true);
    apply_mask(*message);
    return message;
}

bool SendQueue::stalled(int64_t now, int64_t deadline_ms) const {
    // An empty queue is never stalled, however old progress_ms is. Example: progress at 1000, now
    // 31001, deadline 30000: 30001 > 30000, stalled.
    return counted_->bytes.load() != 0 && now - counted_->progress_ms.load() > deadline_ms;
}

bool SendQueue::push(MessagePtr message) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(message));
    // Only the first push after a take returns true; take clears take_due_ again.
    return !std::exchange(take_due_, true);
}

std::vector<MessagePtr> SendQueue::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    take_due_ = false;
    return std::exchange(waiting_, {});
}

}  // namespace Tamvix::net
