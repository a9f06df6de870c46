// The WebSocket frame codec: header forms and masking.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/transport/ws_frame.h"
#include "support/forked_draws.h"

namespace tamvix_test {
namespace {

TEST(WsFrame, FramesInTheShortestLengthForm) {
    struct Case {
        size_t size;
        bool masked;
        std::string header_start;
        size_t header_size;
    };
    const Case cases[] = {
        {5, false, "\x82\x05", 2},
        {125, false, "\x82\x7d", 2},
        {126, false, std::string("\x82\x7e\x00\x7e", 4), 4},
        {65535, true, "\x82\xfe\xff\xff", 8},
        {65536, false, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), 10},
    };
    const uint8_t key[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        const size_t size = Tamvix::net::frame_header_size(c.size, c.masked);
        EXPECT_EQ(size, c.header_size) << c.size;
        std::string header(Tamvix::net::kMaxFrameHeader, '\0');
        Tamvix::net::write_frame_header(reinterpret_cast<uint8_t*>(&header[0]), Tamvix::net::ws_opcode::binary, c.size,
                                        c.masked ? key : nullptr);
        EXPECT_EQ(header.substr(0, c.header_start.size()), c.header_start) << c.size;
        if (c.masked) EXPECT_EQ(header.substr(size - 4, 4), "\x01\x02\x03\x04") << c.size;
    }
}

// Word by word and byte by byte alike, whatever the length and alignment.
TEST(WsFrame, MaskingWordWiseMatchesTheKeyByteByByte) {
    const uint8_t key[4] = {0x12, 0x9a, 0xff, 0x01};
    for (size_t offset = 0; offset < 3; ++offset)
        for (size_t size = 0; size <= 40; ++size) {
            std::vector<uint8_t> bytes(offset + size);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
            std::vector<uint8_t> expected = bytes;
            for (size_t i = 0; i < size; ++i) expected[offset + i] ^= key[i & 3];
            Tamvix::net::mask_payload(bytes.data() + offset, size, key);
            EXPECT_EQ(bytes, expected) << offset << " " << size;
            Tamvix::net::mask_payload(bytes.data() + offset, size, key);
            for (size_t i = 0; i < size; ++i) expected[offset + i] ^= key[i & 3];
            EXPECT_EQ(bytes, expected) << "twice restores, " << size;
        }
}

// Masking keys come in batches too, and a child that sends (a worker made
// by fork()) must not mask with the keys its parent uses next.
TEST(WsFrame, ForkedChildDrawsOtherMaskKeys) {
    const auto next_keys = [](size_t bytes) {
        std::vector<uint8_t> keys(bytes);
        for (size_t at = 0; at < bytes; at += 4) Tamvix::net::draw_mask_key(keys.data() + at);
        return keys;
    };
    expect_children_draw_apart(4, 40, 5, next_keys);
}

}  // namespace
}  // namespace tamvix_test
