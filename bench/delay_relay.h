// DelayRelay: a TCP relay on loopback that holds every byte, both ways, for
// a fixed time before passing it on, so that a client on this machine
// looks to the server like one far away. It connects to the server only
// when the client's first bytes are due there, from a loopback address of
// its own (another host to the server), as a distant client's connection
// arrives with its first bytes.
//
// Threads: one accepts, and one runs each relayed connection; the public
// members are for the thread that made the relay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamvix_bench {

class DelayRelay {
public:
    using Clock = std::chrono::steady_clock;

    // Relays to the server at 127.0.0.1:`server_port`, each way after
    // `one_way`, connecting from `source`.
    DelayRelay(uint16_t server_port, std::chrono::milliseconds one_way, std::string source)
        : server_port_(server_port), one_way_(one_way), source_(std::move(source)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0, "127.0.0.1");
        socklen_t size = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 64) != 0)
            return;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DelayRelay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& pipe : pipes_) pipe.join();
    }

    // Where clients connect: ws://127.0.0.1:port()/.
    uint16_t port() const { return port_; }

private:
    // Bytes due on the far side at a time; an empty chunk is the end of
    // the stream, passed on as a shutdown.
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    struct Direction {
        std::deque<Chunk> waiting;
        bool read_ended = false;
        bool written_end = false;
    };

    static sockaddr_in loopback(uint16_t port, const std::string& address) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &result.sin_addr);
        return result;
    }

    void accept_loop() {
        while (!stop_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            pipes_.emplace_back([this, client] { relay(client); });
        }
    }

    int connect_to_server() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = loopback(0, source_);
        sockaddr_in to = loopback(server_port_, "127.0.0.1");
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Reads what `from` has into `direction`, due one way later.
    void take_in(int from, Direction& direction) {
        char buffer[65536];
        const ssize_t got = ::recv(from, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
            direction.waiting.push_back({Clock::now() + one_way_, std::string(buffer, static_cast<size_t>(got))});
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            direction.read_ended = true;
            direction.waiting.push_back({Clock::now() + one_way_, std::string()});
        }
    }

    // Writes what is due to `to`; false when `to` refuses it.
    static bool pass_on(int to, Direction& direction) {
        while (!direction.waiting.empty() && direction.waiting.front().due <= Clock::now()) {
            Chunk& chunk = direction.waiting.front();
            if (chunk.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                direction.written_end = true;
                direction.waiting.pop_front();
                continue;
            }
            const ssize_t put = ::send(to, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL);
            if (put <= 0) return false;
            chunk.bytes.erase(0, static_cast<size_t>(put));
            if (chunk.bytes.empty()) direction.waiting.pop_front();
        }
        return true;
    }

    void relay(int client) {
        int server = -1;
        Direction up, down;  // client to server, server to client
        while (!stop_ && !(up.written_end && down.written_end)) {
            if (server < 0 && !up.waiting.empty() && up.waiting.front().due <= Clock::now()) {
                server = connect_to_server();
                if (server < 0) break;
            }
            if (server >= 0 && !pass_on(server, up)) break;
            if (!pass_on(client, down)) break;
            pollfd watched[2] = {{client, static_cast<short>(up.read_ended ? 0 : POLLIN), 0},
                                 {server, static_cast<short>(down.read_ended ? 0 : POLLIN), 0}};
            if (::poll(watched, server >= 0 ? 2 : 1, wait_ms(up, down)) < 0 && errno != EINTR) break;
            if (watched[0].revents != 0 && !up.read_ended) take_in(client, up);
            if (server >= 0 && watched[1].revents != 0 && !down.read_ended) take_in(server, down);
        }
        ::close(client);
        if (server >= 0) ::close(server);
    }

    // Until the next chunk is due, and at most 50 ms so that a stop is seen.
    static int wait_ms(const Direction& up, const Direction& down) {
        auto next = Clock::now() + std::chrono::milliseconds(50);
        for (const Direction* direction : {&up, &down})
            if (!direction->waiting.empty()) next = std::min(next, direction->waiting.front().due);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::max<long>(0, left + 1));
    }

    const uint16_t server_port_;
    const std::chrono::milliseconds one_way_;
    const std::string source_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pipes_;
};

}  // namespace tamvix_bench
