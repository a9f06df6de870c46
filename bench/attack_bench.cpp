// Attack program: what a hostile peer can make a server hold. Each attack
// runs against a fresh server in a child process, whose resident memory is
// read from /proc while it is attacked:
//   - an upgrade in the old WebSocket draft, then a text frame that never ends;
//   - the application sending to peers that never read;
//   - echo requests, within the message rate, from peers that never read:
//     large ones, and small ones for longer than the send deadline;
//   - streams opened and never ended;
//   - responses to requests the client never made, from its server: the
//     client's lines a minute;
//   - many silent TCP connections, during which a genuine client's request
//     latency and connection time are measured;
//   - 3,000 silent TCP connections from one host, renewed as the server ends
//     them, against a server limited to 1,024 descriptors, during which a
//     genuine client from another host connects and makes a request;
//   - connections that never reach a session, from a few hosts each within
//     its share, opened at a steady rate (1,500 a second by default) and
//     silent, or stopped halfway through the upgrade, or stopped after it,
//     while genuine clients 200 ms away (through a delay relay) connect and
//     make a request, a hundred times; at 1,024 descriptors and at the
//     default.
// Every attack is bounded in time; the whole run takes about five minutes.
//
//   attack_bench [--silent N] [--only ATTACK] [--flood-rate N] [--flood-rate-default N]
//                [--distance-ms N]
//                (ATTACK as named in main; the rates are the last attacks'
//                 connections a second, at 1,024 descriptors and at the
//                 default; the distance the genuine clients' round trip)
//
// The attacks from other hosts need the loopback addresses 127.0.0.2,
// 127.0.1.x and 127.0.2.1 (all of 127/8 is loopback on Linux).
#include "net/transport/asio_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/session.h"
#include "delay_relay.h"
#include "net/server/connection_record.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"
#include "pre_session_flood.h"
#include "process_stats.h"

#include <websocketpp/base64/base64.hpp>
#include <websocketpp/sha1/sha1.hpp>

using namespace Tamvix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t kEcho = 1;
constexpr uint16_t kFloodMe = 2;
constexpr uint16_t kStreamStart = 0xFFFD;
constexpr int kFloodMessages = 1000;
constexpr size_t kFloodBytes = 65000;

double seconds_since(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

// ---- The server, in a child process ----------------------------------------

Config relaxed_config(bool relax_message_rate) {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 1000000;
    config.rate_limit.handshake_attempts_per_minute = 1000000;
    if (relax_message_rate) {
        config.rate_limit.messages_per_second = 1000000;
        config.rate_limit.burst_size = 1000000;
    }
    return config;
}

// The application's part of the server: an echo request, and a request to
// be sent a thousand large messages from an application thread.
class ServerChild {
public:
    // With `descriptor_limit` the server's process may open that many
    // descriptors; otherwise as many as it may raise its limit to.
    ServerChild(const KeyPair& keys, bool relax_message_rate, rlim_t descriptor_limit = 0) {
        int commands[2], replies[2];
        if (pipe(commands) != 0 || pipe(replies) != 0) return;
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(commands[1]);
            close(replies[0]);
            std::FILE* log = std::tmpfile();
            if (log) dup2(fileno(log), 2);
            _exit(serve(keys, relaxed_config(relax_message_rate), descriptor_limit, commands[0], replies[1]));
        }
        close(commands[0]);
        close(replies[1]);
        commands_ = commands[1];
        replies_ = replies[0];
        const std::string line = ask('p');
        port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    ~ServerChild() {
        if (pid_ <= 0) return;
        ask('q');
        int status = 0;
        waitpid(pid_, &status, 0);
        close(commands_);
        close(replies_);
    }
    uint16_t port() const { return port_; }
    long resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    // "sent refused lines": the application's sends so far, and the
    // lines the server has written to standard error.
    std::string counts() { return ask('c'); }

private:
    std::string ask(char command) {
        if (write(commands_, &command, 1) != 1) return "";
        std::string line;
        char c;
        while (read(replies_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    static int serve(const KeyPair& keys, Config config, rlim_t descriptor_limit, int commands, int replies) {
        if (descriptor_limit == 0) {
            tamvix_bench::raise_fd_limit();
        } else {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = descriptor_limit;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        }
        net::WsServerWrapper server(keys, std::move(config));
        std::atomic<long> sent{0}, refused{0};
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<net::connection_hdl> floods;
        bool quit = false;
        server.register_anon_request_handler(
            kEcho, [](net::connection_hdl, PayloadReader& reader) { return Payload{kEcho, reader.remaining_bytes()}; });
        server.register_anon_op_handler(kFloodMe, [&](net::connection_hdl hdl, Payload) {
            std::lock_guard<std::mutex> lock(mutex);
            floods.push_back(hdl);
            wake.notify_all();
        });
        std::thread flooder([&] {
            const Payload big = PayloadBuilder(7).add_param(std::vector<uint8_t>(kFloodBytes, 0x5A)).build();
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                wake.wait(lock, [&] { return quit || !floods.empty(); });
                if (quit) return;
                const net::connection_hdl hdl = floods.front();
                floods.pop_front();
                lock.unlock();
                for (int i = 0; i < kFloodMessages; ++i) try {
                        server.send_anonymous(hdl, big);
                        ++sent;
                    } catch (const std::exception&) {
                        ++refused;
                    }
                lock.lock();
            }
        });
        server.run(0);
        for (char command; read(commands, &command, 1) == 1;) {
            std::string reply;
            if (command == 'p') reply = std::to_string(server.listening_port());
            if (command == 'c') {
                long lines = 0;
                char buffer[65536];
                off_t at = 0;
                for (ssize_t got; (got = pread(2, buffer, sizeof(buffer), at)) > 0; at += got)
                    lines += std::count(buffer, buffer + got, '\n');
                reply = std::to_string(sent.load()) + " " + std::to_string(refused.load()) + " " + std::to_string(lines);
            }
            if (command == 'q') break;
            reply += '\n';
            if (write(replies, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
        flooder.join();
        server.stop();
        const char done = '\n';
        (void)!write(replies, &done, 1);
        return 0;
    }

    pid_t pid_ = -1;
    int commands_ = -1, replies_ = -1;
    uint16_t port_ = 0;
};

// ---- Attacking peers ---------------------------------------------------------

// From `source` when given, another loopback address: another host to the server.
int tcp_connect(uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            close(fd);
            return -1;
        }
    }
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t put = send(fd, bytes, size, MSG_NOSIGNAL);
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool read_exactly(int fd, uint8_t* out, size_t size) {
    while (size > 0) {
        const ssize_t got = recv(fd, out, size, 0);
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The reply to an upgrade request: its status line.
std::string read_http_reply(int fd) {
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) reply += c;
    return reply.substr(0, reply.find("\r\n"));
}

// A WebSocket peer on a bare socket, so that it can stop reading: it reads
// the upgrade reply and the ServerHello and nothing after.
class RawPeer {
public:
    RawPeer(uint16_t port, const PublicKey& server_key) : session_(Role::CLIENT, pinned(server_key), {V1_1, V1_0}) {
        fd_ = tcp_connect(port, 4096);
        if (fd_ < 0) return;
        const std::string request =
            "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!write_all(fd_, request.data(), request.size()) || read_http_reply(fd_).rfind("HTTP/1.1 101", 0) != 0)
            return;
        if (!send_frame(session_.client_initiate_handshake().serialize())) return;
        const std::optional<Bytes> reply = read_frame();
        if (!reply) return;
        try {
            session_.client_finalize_handshake(ServerHello::deserialize(*reply));
            ready_ = session_.is_handshake_complete();
        } catch (const std::exception&) {
        }
    }
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    bool ready() const { return ready_; }
    bool send_payload(const Payload& payload) { return send_frame(session_.encrypt_payload(payload)); }
    // Masked pings of 125 bytes, never reading the pongs.
    bool pings(int count) {
        Bytes burst;
        for (int i = 0; i < count; ++i) {
            burst.insert(burst.end(), {0x89, 0x80 | 125, 0, 0, 0, 0});
            burst.insert(burst.end(), 125, 0x70);
        }
        return write_all(fd_, burst.data(), burst.size());
    }

private:
    static KeyPair pinned(const PublicKey& key) {
        KeyPair keys;
        keys.public_key = key;
        return keys;
    }
    // A masked binary frame; the mask is zero, which the server undoes all the same.
    bool send_frame(const Bytes& data) {
        Bytes frame{0x82};
        if (data.size() < 126) {
            frame.push_back(static_cast<uint8_t>(0x80 | data.size()));
        } else if (data.size() <= 0xFFFF) {
            frame.insert(frame.end(), {0x80 | 126, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
        } else {
            frame.push_back(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(data.size() >> shift));
        }
        frame.insert(frame.end(), 4, 0);
        frame.insert(frame.end(), data.begin(), data.end());
        return write_all(fd_, frame.data(), frame.size());
    }
    std::optional<Bytes> read_frame() {
        uint8_t head[2];
        if (!read_exactly(fd_, head, 2)) return std::nullopt;
        uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            uint8_t extended[8];
            const size_t width = size == 126 ? 2 : 8;
            if (!read_exactly(fd_, extended, width)) return std::nullopt;
            size = 0;
            for (size_t i = 0; i < width; ++i) size = size << 8 | extended[i];
        }
        Bytes data(size);
        if (!read_exactly(fd_, data.data(), data.size())) return std::nullopt;
        return data;
    }

    int fd_ = -1;
    Session session_;
    bool ready_ = false;
};

void report_growth(const char* attack, long before_kib, long peak_kib, int connections, const std::string& extra) {
    const double growth_mib = (peak_kib - before_kib) / 1024.0;
    std::printf("%-34s server RSS %+8.1f MiB, %+9.1f KiB per attacking connection (%d)%s\n", attack, growth_mib,
                (peak_kib - before_kib) / double(connections), connections, extra.c_str());
    std::fflush(stdout);
}

// Samples the server's memory until `done` or the time is up; the peak.
template <typename Done>
long watch_peak(const ServerChild& server, std::chrono::milliseconds limit, Done done) {
    long peak = server.resident_kib();
    const auto began = Clock::now();
    while (!done() && Clock::now() - began < limit) {
        peak = std::max(peak, server.resident_kib());
        std::this_thread::sleep_for(50ms);
    }
    return std::max(peak, server.resident_kib());
}

// ---- The attacks -------------------------------------------------------------

void legacy_upgrade(const KeyPair& keys) {
    ServerChild server(keys, false);
    const long before = server.resident_kib();
    const int fd = tcp_connect(server.port());
    const std::string request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
        "Origin: http://localhost\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U";
    write_all(fd, request.data(), request.size());
    const std::string status = read_http_reply(fd);
    // A text frame of the old draft: a zero byte, then text until a 0xFF byte that never comes.
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
        const std::string chunk = std::string(1, '\0') + std::string(1024 * 1024 - 1, 'a');
        const auto began = Clock::now();
        if (!write_all(fd, chunk.data(), chunk.size())) return;
        sent += chunk.size();
        const std::string more(1024 * 1024, 'a');
        while (seconds_since(began) < 3 && sent < 512u * 1024 * 1024 && write_all(fd, more.data(), more.size()))
            sent += more.size();
    });
    const long peak = watch_peak(server, 4s, [&] { return false; });
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    report_growth("old-draft upgrade, endless frame:", before, peak, 1,
                  ", reply \"" + status + "\", " + std::to_string(sent / (1024 * 1024)) + " MiB sent");
}

void sends_to_non_readers(const KeyPair& keys) {
    constexpr int kPeers = 4;
    ServerChild server(keys, false);
    const long before = server.resident_kib();
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<RawPeer>(server.port(), keys.public_key));
        if (peers.back()->ready()) peers.back()->send_payload(PayloadBuilder(kFloodMe).build());
    }
    auto attempted = [&] {
        long sent = 0, refused = 0;
        std::sscanf(server.counts().c_str(), "%ld %ld", &sent, &refused);
        return sent + refused;
    };
    const long peak = watch_peak(server, 10s, [&] { return attempted() >= long{kPeers} * kFloodMessages; });
    long sent = 0, refused = 0, lines = 0;
    std::sscanf(server.counts().c_str(), "%ld %ld %ld", &sent, &refused, &lines);
    report_growth("application sends, peer never reads:", before, peak, kPeers,
                  ", " + std::to_string(sent) + " sends accepted, " + std::to_string(refused) + " refused");
}

// Peers that send echo requests within the message rate and never read
// the replies, for at most `window`. Large replies fill a connection's send
// bound within seconds. Small ones, behind `opening` large ones that fill
// the socket's buffers, would take minutes to: the send deadline is what
// ends those.
void echoes_to_non_readers(const KeyPair& keys, const char* attack, size_t request_bytes, uint32_t opening,
                           std::chrono::seconds window) {
    constexpr int kPeers = 4;
    constexpr int kPerSecond = 90;  // within the default message rate
    constexpr size_t kLarge = 60000;
    ServerChild server(keys, false);
    const long before = server.resident_kib();
    std::atomic<bool> done{false};
    std::atomic<int> cut_off{0};
    std::atomic<long> requests{0};
    const auto began = Clock::now();
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.emplace_back([&] {
            RawPeer peer(server.port(), keys.public_key);
            if (!peer.ready()) return;
            const std::vector<uint8_t> large(kLarge, 0x33), data(request_bytes, 0x33);
            for (uint32_t n = 0; !done; ++n) {
                std::this_thread::sleep_until(began + n * std::chrono::microseconds(1000000 / kPerSecond));
                const std::vector<uint8_t>& echoed = n < opening ? large : data;
                if (!peer.send_payload(PayloadBuilder(kEcho).add_param(n).add_param(echoed).build())) {
                    ++cut_off;
                    return;
                }
                ++requests;
            }
        });
    const long peak = watch_peak(server, window, [&] { return cut_off == kPeers; });
    const double lasted = seconds_since(began);
    done = true;
    for (std::thread& peer : peers) peer.join();
    char timing[64];
    std::snprintf(timing, sizeof timing, " after %.1f s", lasted);
    report_growth(attack, before, peak, kPeers,
                  ", " + std::to_string(requests) + " requests, " + std::to_string(cut_off) + " peers cut off" +
                      timing);
}

void streams_never_ended(const KeyPair& keys) {
    constexpr uint32_t kStreams = 100000;
    ServerChild server(keys, true);
    const long before = server.resident_kib();
    RawPeer peer(server.port(), keys.public_key);
    std::atomic<uint32_t> opened{0};
    std::thread opener([&] {
        const auto began = Clock::now();
        for (uint32_t id = 0; peer.ready() && opened < kStreams && seconds_since(began) < 5; id += 2, ++opened)
            if (!peer.send_payload(PayloadBuilder(kStreamStart).add_param(id).build())) break;
    });
    const long peak = watch_peak(server, 6s, [&] { return opened >= kStreams; });
    opener.join();
    const long after = std::max(peak, watch_peak(server, 300ms, [] { return false; }));
    report_growth("streams opened, never ended:", before, after, 1,
                  ", " + std::to_string(opened) + " starts, " +
                      std::to_string(opened ? (after - before) * 1024.0 / opened : 0.0).substr(0, 6) +
                      " bytes per start");
}

// Holds `count` silent TCP connections, opening new ones for those the
// server ends (it ends each one that never upgrades after a while).
class SilentCrowd {
public:
    SilentCrowd(uint16_t port, size_t count, const char* source = nullptr) : port_(port), source_(source) {
        for (size_t i = 0; i < count; ++i) {
            const int fd = tcp_connect(port, 0, source_);
            if (fd >= 0) fds_.push_back(fd);
        }
        keeper_ = std::thread([this] { keep(); });
    }
    ~SilentCrowd() {
        stop_ = true;
        keeper_.join();
        for (int fd : fds_) close(fd);
    }
    size_t held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fds_.size();
    }
    long reopened() const { return reopened_; }

private:
    void keep() {
        while (!stop_) {
            std::vector<pollfd> watched;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (int fd : fds_) watched.push_back({fd, POLLIN, 0});
            }
            if (poll(watched.data(), watched.size(), 50) <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                close(fds_[i]);
                fds_[i] = tcp_connect(port_, 0, source_);
                ++reopened_;
            }
            fds_.erase(std::remove(fds_.begin(), fds_.end(), -1), fds_.end());
        }
    }

    uint16_t port_;
    const char* source_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread keeper_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

std::unique_ptr<net::WsClientWrapper> genuine_client(const PublicKey& key, uint16_t port) {
    KeyPair pinned;
    pinned.public_key = key;
    auto client = std::make_unique<net::WsClientWrapper>(std::move(pinned), relaxed_config(false));
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> is_ready = ready->get_future();
    client->set_on_ready_callback([ready] { ready->set_value(); });
    client->connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (is_ready.wait_for(5s) != std::future_status::ready) return nullptr;
    return client;
}

// A genuine client's connect and first request, again and again while an
// attack goes on.
struct Latency {
    std::vector<double> ms;
    int failed = 0;
};

Latency genuine_latency(const PublicKey& key, uint16_t port, double seconds) {
    Latency latency;
    const auto began = Clock::now();
    while (seconds_since(began) < seconds) {
        const auto asked = Clock::now();
        auto client = genuine_client(key, port);
        if (!client) {
            ++latency.failed;
            continue;
        }
        std::future<Payload> reply = client->async_request(PayloadBuilder(kEcho).add_param(uint32_t{1}).build());
        if (reply.wait_for(5s) == std::future_status::ready)
            latency.ms.push_back(seconds_since(asked) * 1000);
        else
            ++latency.failed;
        client->disconnect();
    }
    return latency;
}

std::string latency_text(const Latency& latency) {
    char text[160];
    std::snprintf(text, sizeof text, "; genuine connect-and-request p50 %.2f ms, p99 %.2f ms (%zu, %d failed)",
                  percentile(latency.ms, 0.5), percentile(latency.ms, 0.99), latency.ms.size(), latency.failed);
    return text;
}

long lines_written(ServerChild& server) {
    const std::string counts = server.counts();
    return std::atol(counts.substr(counts.rfind(' ') + 1).c_str());
}

// Runs the attackers (each until told it is done) while the server's peak
// memory and a genuine client's latency are measured.
struct Measured {
    long peak = 0;
    Latency latency;
};

template <typename Attacker>
Measured under_attack(ServerChild& server, const PublicKey& key, int attackers, Attacker attacker) {
    std::atomic<bool> done{false};
    std::vector<std::thread> peers;
    for (int i = 0; i < attackers; ++i) peers.emplace_back([&] { attacker(done); });
    Measured measured;
    std::thread genuine([&] { measured.latency = genuine_latency(key, server.port(), 5); });
    measured.peak = watch_peak(server, 6s, [] { return false; });
    genuine.join();
    done = true;
    for (std::thread& peer : peers) peer.join();
    return measured;
}

// Peers that ping without end and never read a pong.
void ping_flood(const KeyPair& keys) {
    constexpr int kPeers = 4;
    ServerChild server(keys, false);
    const long before = server.resident_kib();
    const long lines_before = lines_written(server);
    const Measured measured = under_attack(server, keys.public_key, kPeers, [&](const std::atomic<bool>& done) {
        RawPeer peer(server.port(), keys.public_key);
        while (peer.ready() && !done && peer.pings(1000)) {
        }
    });
    report_growth("pings, peer never reads:", before, measured.peak, kPeers,
                  ", " + std::to_string((lines_written(server) - lines_before) / kPeers) + " lines per peer" +
                      latency_text(measured.latency));
}

// Peers whose hello fails and who then send a thousand frames into the close.
void line_flood(const KeyPair& keys) {
    constexpr int kPeers = 4;
    ServerChild server(keys, false);
    const long before = server.resident_kib();
    const long lines_before = lines_written(server);
    std::atomic<long> connections{0};
    std::string flood =
        "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    flood += std::string("\x82\x81\0\0\0\0x", 7);
    for (int i = 0; i < 1000; ++i) flood += std::string("\x81\x80\0\0\0\0", 6);
    const Measured measured = under_attack(server, keys.public_key, kPeers, [&](const std::atomic<bool>& done) {
        while (!done) {
            const int fd = tcp_connect(server.port());
            if (fd < 0) continue;
            write_all(fd, flood.data(), flood.size());
            char sink[4096];
            while (read(fd, sink, sizeof sink) > 0) {
            }
            close(fd);
            ++connections;
        }
    });
    const long lines = lines_written(server) - lines_before;
    report_growth("bad hello, then frames while closing:", before, measured.peak, static_cast<int>(connections.load()),
                  ", " + std::to_string(lines) + " lines, " +
                      std::to_string(static_cast<double>(lines) / std::max<long>(1, connections)).substr(0, 6) +
                      " per connection" + latency_text(measured.latency));
}

long own_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A server of our own that answers the upgrade, then pings the client for
// five seconds and never reads: the client's memory.
void ping_flood_client() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 1) != 0) return;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const long before = own_resident_kib();
    std::thread hostile([&] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char c;
        while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) request += c;
        const size_t at = request.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos) return;
        const size_t start = at + 19;
        const std::string key = request.substr(start, request.find("\r\n", start) - start) +
                                "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[20];
        websocketpp::sha1::calc(key.data(), key.size(), digest);
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " +
                                  websocketpp::base64_encode(digest, sizeof digest) + "\r\n\r\n";
        write_all(fd, reply.data(), reply.size());
        Bytes burst;
        for (int i = 0; i < 1000; ++i) {
            burst.insert(burst.end(), {0x89, 125});
            burst.insert(burst.end(), 125, 0x70);
        }
        const auto began = Clock::now();
        while (seconds_since(began) < 5 && write_all(fd, burst.data(), burst.size())) {
        }
        close(fd);
    });
    KeyPair pinned;
    pinned.public_key = Crypto::generate_sign_keypair().public_key;
    Config config = relaxed_config(false);
    config.timeouts.enabled = false;  // the flood, not the handshake timeout, is measured
    long peak = before;
    {
        net::WsClientWrapper client(std::move(pinned), config);
        client.connect("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
        const auto began = Clock::now();
        while (seconds_since(began) < 5.5) {
            peak = std::max(peak, own_resident_kib());
            std::this_thread::sleep_for(50ms);
        }
        hostile.join();
        client.disconnect();
    }
    close(listener);
    std::printf("%-34s client RSS %+8.1f MiB (one hostile server)\n", "pings from the server, never read:",
                (peak - before) / 1024.0);
    std::fflush(stdout);
}

// A server that answers requests nobody made, as fast as the client takes
// them, for twenty seconds: the lines the client writes, counted from its
// standard error (this process's, sent to a file meanwhile).
void unasked_responses_to_client(const KeyPair& keys) {
    constexpr auto kFlood = 20s;
    net::WsServerWrapper server(keys, relaxed_config(true));
    std::atomic<bool> asked{false};
    std::promise<net::connection_hdl> asker;
    server.register_anon_op_handler(kFloodMe, [&](net::connection_hdl hdl, Payload) {
        if (!asked.exchange(true)) asker.set_value(hdl);
    });
    server.run(0);
    std::fflush(stderr);
    const int saved = dup(2);
    std::FILE* log = std::tmpfile();
    if (saved < 0 || log == nullptr) return;
    dup2(fileno(log), 2);
    long responses = 0;
    double lasted = 0;
    {
        KeyPair pinned;
        pinned.public_key = keys.public_key;
        net::WsClientWrapper client(std::move(pinned), relaxed_config(true));
        std::promise<void> ready;
        client.set_on_ready_callback([&ready] { ready.set_value(); });
        client.connect("ws://127.0.0.1:" + std::to_string(server.listening_port()) + "/");
        if (ready.get_future().wait_for(5s) == std::future_status::ready) {
            client.send(PayloadBuilder(kFloodMe).build());
            std::future<net::connection_hdl> hdl = asker.get_future();
            if (hdl.wait_for(5s) == std::future_status::ready) {
                const net::connection_hdl connection = hdl.get();
                const Payload inner = PayloadBuilder(0x31).add_param(std::string("unasked")).build();
                const auto began = Clock::now();
                for (uint32_t id = 1000000; Clock::now() - began < kFlood; ++id) try {
                        server.send_response(connection, id, inner);
                        ++responses;
                    } catch (const std::exception&) {
                        std::this_thread::sleep_for(1ms);  // the send queue is full: the client is behind
                    }
                lasted = seconds_since(began);
            }
        }
        client.disconnect();
    }
    server.stop();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    long lines = 0;
    std::rewind(log);
    for (int c; (c = std::fgetc(log)) != EOF;) lines += c == '\n';
    std::fclose(log);
    std::printf("%-34s client wrote %ld lines in %.0f s (%.0f a minute, counts of lines left out included), "
                "%ld responses\n",
                "responses to nothing asked:", lines, lasted, lasted > 0 ? lines * 60 / lasted : 0.0, responses);
    std::fflush(stdout);
}

void silent_crowd(const KeyPair& keys, size_t count) {
    ServerChild server(keys, false);
    const long before = server.resident_kib();
    const auto began = Clock::now();
    SilentCrowd crowd(server.port(), count);
    const double opened_in = seconds_since(began);
    std::this_thread::sleep_for(500ms);
    const long held_kib = server.resident_kib();
    report_growth("silent TCP connections:", before, held_kib, static_cast<int>(crowd.held()),
                  ", opened in " + std::to_string(opened_in).substr(0, 4) + " s");

    // Genuine clients while the crowd is held, over the crowd's renewal.
    std::vector<double> connect_ms, request_ms;
    int failed_connects = 0, failed_requests = 0;
    const auto measuring = Clock::now();
    while (seconds_since(measuring) < 8) {
        const auto connecting = Clock::now();
        auto client = genuine_client(keys.public_key, server.port());
        if (!client) {
            ++failed_connects;
            continue;
        }
        connect_ms.push_back(seconds_since(connecting) * 1000);
        for (uint32_t i = 0; i < 100 && seconds_since(measuring) < 8; ++i) {
            const auto asked = Clock::now();
            std::future<Payload> reply = client->async_request(PayloadBuilder(kEcho).add_param(i).build());
            if (reply.wait_for(5s) != std::future_status::ready) {
                ++failed_requests;
                break;
            }
            try {
                reply.get();
                request_ms.push_back(seconds_since(asked) * 1000);
            } catch (const std::exception&) {
                ++failed_requests;
            }
        }
        client->disconnect();
    }
    std::printf("genuine client with %zu silent held (%ld renewed): request p50 %.3f ms, p99 %.3f ms (%zu requests, "
                "%d failed); connect p50 %.1f ms, p99 %.1f ms (%zu, %d failed)\n",
                crowd.held(), crowd.reopened(), percentile(request_ms, 0.5), percentile(request_ms, 0.99),
                request_ms.size(), failed_requests, percentile(connect_ms, 0.5), percentile(connect_ms, 0.99),
                connect_ms.size(), failed_connects);
    std::fflush(stdout);
}

// The crowd comes from 127.0.0.2 and is renewed as the server ends its
// connections; the genuine client comes from 127.0.0.1 and connects and
// makes one request, again and again, for a few seconds.
void silent_crowd_at_descriptor_limit(const KeyPair& keys) {
    constexpr size_t kSilent = 3000;
    constexpr rlim_t kDescriptors = 1024;
    constexpr double kMeasureSeconds = 8;
    ServerChild server(keys, false, kDescriptors);
    const long before = server.resident_kib();
    SilentCrowd crowd(server.port(), kSilent, "127.0.0.2");
    std::this_thread::sleep_for(500ms);
    long peak = server.resident_kib();
    std::vector<double> served_ms;
    int failed = 0;
    const auto measuring = Clock::now();
    while (seconds_since(measuring) < kMeasureSeconds) {
        const auto asked = Clock::now();
        bool served = false;
        if (auto client = genuine_client(keys.public_key, server.port())) {
            std::future<Payload> reply = client->async_request(PayloadBuilder(kEcho).add_param(uint32_t{1}).build());
            if (reply.wait_for(5s) == std::future_status::ready) try {
                    reply.get();
                    served = true;
                } catch (const std::exception&) {
                }
            client->disconnect();
        }
        if (served)
            served_ms.push_back(seconds_since(asked) * 1000);
        else
            ++failed;
        peak = std::max(peak, server.resident_kib());
    }
    report_growth("3,000 silent at 1,024 descriptors:", before, peak, static_cast<int>(crowd.held()),
                  ", " + std::to_string(crowd.reopened()) + " renewed");
    std::printf("genuine client beside them: connect-and-request p50 %.2f ms, p99 %.2f ms (%zu served, %d failed)\n",
                percentile(served_ms, 0.5), percentile(served_ms, 0.99), served_ms.size(), failed);
    std::fflush(stdout);
}

// ---- Distant clients beside a flood of connections without a session -------

// A genuine client far away (200 ms by default: 100 ms each way through a
// relay, from a loopback address of its own) connects, makes one request and
// disconnects, again and again, four at a time, while a flood of
// connections that never reach a session goes on from a few hosts, each
// within its share. The connect time runs from connect() to ready.
struct DistantAttempts {
    std::vector<double> connect_ms;
    int served = 0;
    int failed = 0;
};

// The round trip of a distant client, --distance-ms.
std::chrono::milliseconds distance = 200ms;

DistantAttempts distant_clients(const PublicKey& key, uint16_t port, int attempts) {
    constexpr int kAtOnce = 4;
    tamvix_bench::DelayRelay relay(port, distance / 2, "127.0.2.1");
    std::mutex mutex;
    DistantAttempts result;
    std::vector<std::thread> clients;
    for (int c = 0; c < kAtOnce; ++c)
        clients.emplace_back([&, c] {
            for (int i = c; i < attempts; i += kAtOnce) {
                KeyPair pinned;
                pinned.public_key = key;
                net::WsClientWrapper client(std::move(pinned), relaxed_config(false));
                auto ready = std::make_shared<std::promise<void>>();
                std::future<void> is_ready = ready->get_future();
                client.set_on_ready_callback([ready] { ready->set_value(); });
                const auto began = Clock::now();
                client.connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/");
                bool served = false;
                double connect_ms = 0;
                if (is_ready.wait_for(5s) == std::future_status::ready) {
                    connect_ms = seconds_since(began) * 1000;
                    std::future<Payload> reply = client.async_request(PayloadBuilder(kEcho).add_param(uint32_t{1}).build());
                    if (reply.wait_for(5s) == std::future_status::ready) try {
                            reply.get();
                            served = true;
                        } catch (const std::exception&) {
                        }
                }
                client.disconnect();
                std::lock_guard<std::mutex> lock(mutex);
                if (served) {
                    ++result.served;
                    result.connect_ms.push_back(connect_ms);
                } else {
                    ++result.failed;
                }
            }
        });
    for (std::thread& client : clients) client.join();
    return result;
}

void distant_clients_beside_a_flood(const KeyPair& keys, const char* limit_name, rlim_t descriptors,
                                    tamvix_bench::PreSessionFlood::Shape shape, const char* shape_name, int hosts,
                                    double per_second) {
    constexpr int kAttempts = 100;
    const net::PreSessionBounds bounds = net::PreSessionBounds::for_descriptor_limit(
        descriptors != 0 ? descriptors : static_cast<rlim_t>(tamvix_bench::raise_fd_limit()));
    ServerChild server(keys, false, descriptors);
    const long lines_before = lines_written(server);
    const auto began = Clock::now();
    tamvix_bench::PreSessionFlood flood(server.port(), shape, hosts, bounds.per_address - 1, per_second);
    std::this_thread::sleep_for(1s);  // the crowd fills its share
    const DistantAttempts attempts = distant_clients(keys.public_key, server.port(), kAttempts);
    const double lasted = seconds_since(began);
    const double flood_rate = flood.opened() / lasted;
    const long lines = lines_written(server) - lines_before;
    std::printf("%-14s %-22s %2d hosts at %5.0f/s, clients %ld ms away: served %3d of %d, connect p50 %4.0f ms, "
                "p99 %4.0f ms; %5.1f lines a minute (%.0f s)\n",
                limit_name, shape_name, hosts, flood_rate, static_cast<long>(distance.count()), attempts.served,
                kAttempts,
                percentile(attempts.connect_ms, 0.5), percentile(attempts.connect_ms, 0.99), lines * 60 / lasted,
                lasted);
    std::fflush(stdout);
}

// At 1,024 descriptors five hosts fill the bound; at the default, enough
// hosts, each within its share, to fill it.
void distant_clients_beside_floods(const KeyPair& keys, rlim_t descriptors, double per_second) {
    using Shape = tamvix_bench::PreSessionFlood::Shape;
    const net::PreSessionBounds bounds = net::PreSessionBounds::for_descriptor_limit(
        descriptors != 0 ? descriptors : static_cast<rlim_t>(tamvix_bench::raise_fd_limit()));
    const int hosts = static_cast<int>(bounds.total / (bounds.per_address - 1)) + 1;
    const char* limit_name = descriptors != 0 ? "1,024 fds:" : "default fds:";
    const struct {
        Shape shape;
        const char* name;
    } shapes[] = {{Shape::silent, "silent TCP"}, {Shape::half_done, "half-done upgrades"}};
    for (const auto& each : shapes)
        distant_clients_beside_a_flood(keys, limit_name, descriptors, each.shape, each.name, hosts, per_second);
    // Past max_total (1,000) those that opened would be refused for it.
    if (bounds.total < 1000)
        distant_clients_beside_a_flood(keys, limit_name, descriptors, Shape::upgraded, "upgraded, no hello", hosts,
                                       per_second);
}

// The attacks to run: every one, or the one named by --only.
const char* only_attack = nullptr;

template <typename Attack>
void run_attack(const char* name, Attack attack) {
    if (only_attack != nullptr && std::strcmp(only_attack, name) != 0) return;
    try {
        attack();
    } catch (const std::exception& error) {
        std::printf("%s: failed: %s\n", name, error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t silent = 5000;
    double flood_rate_at_1024 = 1500, flood_rate_at_default = 1500;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--silent") == 0)
            silent = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--only") == 0)
            only_attack = argv[i + 1];
        else if (std::strcmp(argv[i], "--flood-rate") == 0)
            flood_rate_at_1024 = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--flood-rate-default") == 0)
            flood_rate_at_default = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--distance-ms") == 0)
            distance = std::chrono::milliseconds(std::strtol(argv[i + 1], nullptr, 10));
    if (Crypto::init() != 0) return 1;
    tamvix_bench::raise_fd_limit();
    const KeyPair keys = Crypto::generate_sign_keypair();
    const auto began = Clock::now();
    run_attack("legacy upgrade", [&] { legacy_upgrade(keys); });
    run_attack("application sends", [&] { sends_to_non_readers(keys); });
    run_attack("echo requests", [&] {
        echoes_to_non_readers(keys, "echo requests, peer never reads:", 60000, 0, 5s);
    });
    run_attack("small echo requests", [&] {
        echoes_to_non_readers(keys, "small echoes, peer never reads:", 16, 80, 45s);
    });
    run_attack("streams", [&] { streams_never_ended(keys); });
    run_attack("pings", [&] { ping_flood(keys); });
    run_attack("pings to the client", [] { ping_flood_client(); });
    run_attack("lines", [&] { line_flood(keys); });
    run_attack("responses to the client", [&] { unasked_responses_to_client(keys); });
    run_attack("silent connections", [&] { silent_crowd(keys, silent); });
    run_attack("silent connections at the descriptor limit", [&] { silent_crowd_at_descriptor_limit(keys); });
    run_attack("distant clients beside a flood at 1,024 descriptors",
               [&] { distant_clients_beside_floods(keys, 1024, flood_rate_at_1024); });
    run_attack("distant clients beside a flood at the default descriptors",
               [&] { distant_clients_beside_floods(keys, 0, flood_rate_at_default); });
    std::printf("total %.1f s\n", seconds_since(began));
    return 0;
}
