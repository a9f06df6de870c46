// RawServer: a listening socket on loopback that answers one client by
// hand, byte by byte, as a hostile or broken server would.
#pragma once

#include "net/transport/asio_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <websocketpp/base64/base64.hpp>
#include <websocketpp/sha1/sha1.hpp>

#include "core/crypto.h"
#include "core/handshake.h"
#include "support/raw_frames.h"

namespace tamvix_test {

class RawServer {
public:
    // `receive_buffer`, when not 0, keeps what the client may send ahead small.
    explicit RawServer(int receive_buffer = 0) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer != 0)
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 4);
        socklen_t size = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~RawServer() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }

    uint16_t port() const { return port_; }
    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Accepts the client and reads its upgrade request; false when none comes.
    bool accept_upgrade(int timeout_ms = 5000) {
        pollfd ready{listen_fd_, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) != 1) return false;
        fd_ = ::accept(listen_fd_, nullptr, nullptr);
        if (fd_ < 0) return false;
        reader_.emplace(fd_);
        const std::optional<std::string> head = reader_->head(timeout_ms);
        if (!head) return false;
        request_ = *head;
        return true;
    }
    const std::string& request() const { return request_; }

    // A 101 that completes the upgrade, with `extra` header lines (each ending in CRLF).
    bool answer_upgrade(const std::string& extra = "") {
        return write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     accept_key() + "\r\n" + extra + "\r\n");
    }
    // Reads the client's hello and answers it as a server with `signing`
    // would; the session keys are not kept: nothing the client sends is read.
    bool answer_hello(const Tamvix::KeyPair& signing) {
        const std::optional<RawFrame> frame = reader_->next(5000);
        if (!frame || frame->opcode != 0x2) return false;
        const Tamvix::ClientHello request =
            Tamvix::ClientHello::deserialize(std::vector<uint8_t>(frame->payload.begin(), frame->payload.end()));
        const Tamvix::KeyPair ephemeral = Tamvix::Crypto::generate_kx_keypair();
        Tamvix::ServerHello reply;
        reply.selected_version = request.supported_versions.front();
        reply.ephemeral_pk = ephemeral.public_key;
        reply.signature = Tamvix::Crypto::sign(ephemeral.public_key.data, signing.private_key);
        const std::vector<uint8_t> hello = reply.serialize();
        return send_frame(0x2, std::string(hello.begin(), hello.end()));
    }
    bool write(const std::string& bytes) { return write_all(fd_, bytes); }
    // Ends the accepted connection.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send_frame(uint8_t opcode, const std::string& payload) { return write(raw_frame(opcode, payload, false)); }
    FrameReader& reader() { return *reader_; }

    // The Sec-WebSocket-Accept that answers the client's key.
    std::string accept_key() const {
        const std::string name = "Sec-WebSocket-Key: ";
        const size_t at = request_.find(name);
        if (at == std::string::npos) return "";
        const size_t start = at + name.size();
        const std::string key = request_.substr(start, request_.find("\r\n", start) - start);
        unsigned char digest[20];
        const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        websocketpp::sha1::calc(joined.data(), joined.size(), digest);
        return websocketpp::base64_encode(digest, sizeof digest);
    }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string request_;
    std::optional<FrameReader> reader_;
};

}  // namespace tamvix_test
