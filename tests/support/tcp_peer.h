// TcpPeer: a plain TCP peer that never speaks WebSocket, or only begins to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tamvix_test {

class TcpPeer {
public:
    // From `source` when given: another loopback address (127.0.0.2) is
    // another host to the server.
    TcpPeer(const std::string& host, uint16_t port, const std::string& source = "") {
        const bool v6 = host.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (!source.empty() && !v6) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return;
        }
        sockaddr_storage address{};
        socklen_t size = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
            size = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
            size = sizeof(*a);
        }
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
        const timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    ~TcpPeer() { ::close(fd_); }
    bool connected() const { return connected_; }
    // False once the connection refuses more (ended, reset, or full for 5 s).
    bool write(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Whether the server has sent something, or ended the connection.
    bool answered() {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    // What the server sent until it ended the connection (or for 5 s).
    std::string read_to_end() {
        std::string received;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) received.append(buffer, got);
        return received;
    }
    // The head of the server's answer, up to its blank line (or what came
    // in 5 s).
    std::string read_head() {
        std::string received;
        char c;
        while (received.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) received += c;
        return received;
    }
    // True once the server has ended the connection (end of stream or reset).
    bool ended_by_server() {
        char buffer[256];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got == 0) return true;
            if (got < 0) return errno == ECONNRESET;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace tamvix_test
