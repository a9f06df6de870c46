// NonReadingPeer: a client that speaks the protocol over a plain socket,
// with a small receive buffer, and reads only when told to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/payload.h"
#include "core/session.h"
#include "support/raw_frames.h"

namespace tamvix_test {

// A peer that speaks the protocol over a plain socket and reads nothing
// after the hello unless told to: its small receive buffer makes the
// server's queue fill soon.
class NonReadingPeer {
public:
    NonReadingPeer(uint16_t port, const Tamvix::PublicKey& server_key)
        : session_(Tamvix::Role::CLIENT, pinned(server_key), {Tamvix::V1_1, Tamvix::V1_0}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        const timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        write_all(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string response;
        while (response.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) return;
            response.push_back(c);
        }
        if (response.compare(0, 12, "HTTP/1.1 101") != 0) return;
        const std::vector<uint8_t> hello = session_.client_initiate_handshake().serialize();
        write_frame(std::string(hello.begin(), hello.end()));
        const std::string server_hello = read_frame();
        session_.client_finalize_handshake(
            Tamvix::ServerHello::deserialize(std::vector<uint8_t>(server_hello.begin(), server_hello.end())));
        ready_ = session_.is_handshake_complete();
    }
    ~NonReadingPeer() { ::close(fd_); }

    bool ready() const { return ready_; }
    int fd() const { return fd_; }

    // A ping, masked as a client's frames are.
    bool ping(const std::string& payload) { return write_all(raw_frame(0x9, payload, true)); }

    bool send_payload(const Tamvix::Payload& payload) {
        std::string packet(Tamvix::Crypto::packet_size(payload), '\0');
        session_.encrypt_payload_into(payload, reinterpret_cast<uint8_t*>(&packet[0]));
        return write_frame(packet);
    }

    // Reads until the server ends the connection: the code of its close
    // frame, or 0 when the connection ended without one. Nothing when the
    // connection is still open after the socket's time limit.
    std::optional<uint16_t> read_until_ended() {
        for (;;) {
            uint8_t opcode = 0;
            const std::string body = read_frame(&opcode);
            if (opcode == 0) return ended_ ? std::optional<uint16_t>(0) : std::nullopt;
            if (opcode == 8)
                return body.size() >= 2 ? static_cast<uint16_t>((uint8_t(body[0]) << 8) | uint8_t(body[1])) : 0;
        }
    }

private:
    static Tamvix::KeyPair pinned(const Tamvix::PublicKey& key) {
        Tamvix::KeyPair pair;
        pair.public_key = key;
        return pair;
    }

    bool write_all(const std::string& bytes) { return tamvix_test::write_all(fd_, bytes); }

    // A masked binary frame with an all-zero key, so the payload goes as it is.
    bool write_frame(const std::string& payload) {
        std::string frame("\x82", 1);
        if (payload.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | payload.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(payload.size() >> 8));
            frame.push_back(static_cast<char>(payload.size()));
        }
        frame.append(4, '\0');
        return write_all(frame + payload);
    }

    bool read_exact(void* out, size_t size) {
        auto* bytes = static_cast<char*>(out);
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd_, bytes + got, size - got, 0);
            ended_ = n == 0 || (n < 0 && errno == ECONNRESET);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    std::string read_frame(uint8_t* opcode = nullptr) {
        uint8_t head[2];
        if (!read_exact(head, 2)) return {};
        uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            uint8_t extended[8];
            const size_t width = size == 126 ? 2 : 8;
            if (!read_exact(extended, width)) return {};
            size = 0;
            for (size_t i = 0; i < width; ++i) size = (size << 8) | extended[i];
        }
        std::string body(size, '\0');
        if (size != 0 && !read_exact(&body[0], size)) return {};
        if (opcode) *opcode = head[0] & 0x0F;
        return body;
    }

    int fd_ = -1;
    bool ready_ = false;
    bool ended_ = false;
    Tamvix::Session session_;
};

}  // namespace tamvix_test
