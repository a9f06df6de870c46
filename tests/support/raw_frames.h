// Raw WebSocket frames over a plain socket, for peers that break the rules
// the WebSocket library would keep: pinging without reading, answering an
// upgrade with headers nobody asked for, or saying nothing at all.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace tamvix_test {

struct RawFrame {
    uint8_t opcode = 0;
    std::string payload;
};

// One frame; a client's is masked (with an all-zero key, so the payload
// goes as it is).
inline std::string raw_frame(uint8_t opcode, const std::string& payload, bool masked) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
    } else {
        frame.push_back(static_cast<char>(mask_bit | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size()));
    }
    if (masked) frame.append(4, '\0');
    return frame + payload;
}

inline bool write_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads frames from a socket; a frame counts once whole. Nothing once the
// peer has been quiet for `quiet_ms`, or has ended the connection.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    std::optional<RawFrame> next(int quiet_ms) {
        for (;;) {
            if (std::optional<RawFrame> frame = parse()) return frame;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, quiet_ms) != 1) return std::nullopt;
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    bool ended() const { return ended_; }
    // What came before the first frame: an HTTP head, up to its blank line.
    std::optional<std::string> head(int quiet_ms) {
        for (;;) {
            const size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end + 4);
                buffer_.erase(0, end + 4);
                return text;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, quiet_ms) != 1) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    std::optional<RawFrame> parse() {
        if (buffer_.size() < 2) return std::nullopt;
        const auto at = [&](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
        size_t offset = 2;
        uint64_t size = at(1) & 0x7F;
        if (size >= 126) {
            const size_t width = size == 126 ? 2 : 8;
            if (buffer_.size() < offset + width) return std::nullopt;
            size = 0;
            for (size_t i = 0; i < width; ++i) size = (size << 8) | at(offset + i);
            offset += width;
        }
        const bool masked = (at(1) & 0x80) != 0;
        const size_t key_at = offset;
        if (masked) offset += 4;
        if (buffer_.size() < offset + size) return std::nullopt;
        RawFrame frame{static_cast<uint8_t>(at(0) & 0x0F), buffer_.substr(offset, size)};
        if (masked)
            for (size_t i = 0; i < frame.payload.size(); ++i)
                frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer_[key_at + (i & 3)]);
        buffer_.erase(0, offset + size);
        return frame;
    }

    int fd_;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace tamvix_test
