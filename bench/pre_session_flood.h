// PreSessionFlood: connections that never reach a session, opened at a
// steady rate from a few loopback addresses (each another host to the
// server), each host keeping just under the server's bound per address by
// ending its own oldest first: what a crowd does that tries to push a
// genuine client out of the server's connections without a session.
//
// Threads: it opens its connections on threads of its own; the public
// members are for the thread that made it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace tamvix_bench {

class PreSessionFlood {
public:
    enum class Shape {
        silent,      // a TCP connection that never sends a byte
        half_done,   // the start of an upgrade request that never ends
        upgraded,    // a whole upgrade request, and then never a hello
    };

    // `hosts` addresses from 127.0.1.1 on, each holding at most `per_host`
    // connections; `per_second` new connections in all, on `threads`
    // threads that share the hosts.
    PreSessionFlood(uint16_t port, Shape shape, int hosts, size_t per_host, double per_second, int threads = 2)
        : port_(port), shape_(shape), per_host_(per_host) {
        const auto began = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([=] {
                std::vector<std::deque<int>> held;
                std::vector<std::string> sources;
                for (int h = t; h < hosts; h += threads) {
                    held.emplace_back();
                    sources.push_back("127.0.1." + std::to_string(1 + h));
                }
                const auto every = std::chrono::duration<double>(threads / per_second);
                for (long n = 0; !stop_ && !sources.empty(); ++n) {
                    std::this_thread::sleep_until(began + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              every * static_cast<double>(n)));
                    const size_t host = static_cast<size_t>(n) % sources.size();
                    open_one(sources[host], held[host]);
                }
                for (auto& host : held)
                    for (int fd : host) ::close(fd);
            });
    }
    ~PreSessionFlood() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

    long opened() const { return opened_; }
    long failed() const { return failed_; }

private:
    void open_one(const std::string& source, std::deque<int>& held) {
        if (held.size() >= per_host_) {
            ::close(held.front());
            held.pop_front();
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A full listening queue must not hold the flood up for long, and
        // ends without a wait leave no port waiting to be used again.
        const timeval limit{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        const linger at_once{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof(at_once));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            ::close(fd);
            ++failed_;
            return;
        }
        static const std::string kStart = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
        static const std::string kWhole =
            kStart + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (shape_ == Shape::half_done) (void)!::send(fd, kStart.data(), kStart.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (shape_ == Shape::upgraded) (void)!::send(fd, kWhole.data(), kWhole.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        held.push_back(fd);
        ++opened_;
    }

    const uint16_t port_;
    const Shape shape_;
    const size_t per_host_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0}, failed_{0};
    std::vector<std::thread> threads_;
};

}  // namespace tamvix_bench
