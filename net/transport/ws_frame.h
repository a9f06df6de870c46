// The bytes of one WebSocket frame as the endpoints write it themselves:
// its header in the shortest length form, the masking key that a client's
// frames carry, and the mask applied to a payload in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tamvix::net {

namespace ws_opcode {
constexpr uint8_t binary = 0x2;
constexpr uint8_t close = 0x8;
constexpr uint8_t pong = 0xA;
}  // namespace ws_opcode

// The longest header: two bytes, an eight-byte length and a masking key.
constexpr size_t kMaxFrameHeader = 14;

// The size of a final frame's header for `payload_size` bytes.
size_t frame_header_size(size_t payload_size, bool masked);

// Writes a final frame's header into `out` (frame_header_size bytes): the
// opcode, the length, and when `mask_key` is given the mask bit and that key.
void write_frame_header(uint8_t* out, uint8_t opcode, size_t payload_size, const uint8_t* mask_key);

// Four unpredictable bytes for a client frame.
void draw_mask_key(uint8_t* key);

// XORs `size` bytes with the four-byte `key`, the first byte with key[0].
void mask_payload(uint8_t* bytes, size_t size, const uint8_t* key);

}  // namespace Tamvix::net
