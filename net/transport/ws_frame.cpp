#include "net/transport/ws_frame.h"

#include <cstring>

#include "core/fork_wiped_batch.h"

namespace Tamvix::net {

size_t frame_header_size(size_t payload_size, bool masked) {
    const size_t length_bytes = payload_size < 126 ? 0 : payload_size <= 0xFFFF ? 2 : 8;
    return 2 + length_bytes + (masked ? 4 : 0);
}

void write_frame_header(uint8_t* out, uint8_t opcode, size_t payload_size, const uint8_t* mask_key) {
    *out++ = static_cast<uint8_t>(0x80 | opcode);
    const uint8_t mask_bit = mask_key != nullptr ? 0x80 : 0x00;
    if (payload_size < 126) {
        *out++ = static_cast<uint8_t>(mask_bit | payload_size);
    } else if (payload_size <= 0xFFFF) {
        *out++ = static_cast<uint8_t>(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) *out++ = static_cast<uint8_t>(payload_size >> shift);
    } else {
        *out++ = static_cast<uint8_t>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            *out++ = static_cast<uint8_t>(static_cast<uint64_t>(payload_size) >> shift);
    }
    if (mask_key != nullptr) std::memcpy(out, mask_key, 4);
}

// Masking keys only keep intermediaries from reading meaning into client
// frames, but they must still be unpredictable, also in a child process
// that goes on sending; drawing them in batches saves a system call per
// message.
void draw_mask_key(uint8_t* key) {
    thread_local ForkWipedBatch batch(1024);
    batch.take(key, 4);
}

// A word at a time: the key repeats every four bytes, so an eight-byte word
// of it twice over masks eight payload bytes with one XOR.
void mask_payload(uint8_t* bytes, size_t size, const uint8_t* key) {
    uint8_t doubled[8];
    std::memcpy(doubled, key, 4);
    std::memcpy(doubled + 4, key, 4);
    uint64_t word_key;
    std::memcpy(&word_key, doubled, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        word ^= word_key;
        std::memcpy(bytes + i, &word, 8);
    }
    for (; i < size; ++i) bytes[i] ^= key[i & 3];
}

}  // namespace Tamvix::net
