// A running server on a free loopback port, with a signing key pair and a
// configuration whose limits suit tests, and the small tools the server
// suites share: waiting for what the network thread reports, reading the
// diagnostic lines, and a round trip that proves the server has handled
// everything a client sent before it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/payload.h"
#include "support/raw_client.h"
#include "net/ws_server_wrapper.h"

namespace tamvix_test {

// The reserved op codes of the default configuration.
inline constexpr uint16_t kResponse = 0xFFFF;
inline constexpr uint16_t kStreamStart = 0xFFFD;
inline constexpr uint16_t kStreamData = 0xFFFC;
inline constexpr uint16_t kStreamEnd = 0xFFFB;
inline constexpr uint16_t kStreamCancel = 0xFFFA;
// The fixture's round-trip request, served for both kinds of session.
inline constexpr uint16_t kPing = 0x7F00;

// Generous admission limits: tests open many connections from one host.
inline Tamvix::Config test_config() {
    Tamvix::Config config = Tamvix::Config::with_defaults();
    config.rate_limit.connections_per_minute = 100000;
    config.rate_limit.handshake_attempts_per_minute = 100000;
    return config;
}

// The same for tests that send far more than a peer may send a second.
inline Tamvix::Config busy_config() {
    Tamvix::Config config = test_config();
    config.rate_limit.messages_per_second = 1000000;
    config.rate_limit.burst_size = 1000000;
    return config;
}

// Values reported by another thread, waited for with a time limit.
template <typename T>
class Recorder {
public:
    void add(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    bool wait_count(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    std::vector<T> items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

// For state inside the server that no event announces: polls, bounded.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Standard error while it lives (diagnostics and the WebSocket library's
// error log). Synchronise with the network thread before reading.
class StderrCapture {
public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (!done_) testing::internal::GetCapturedStderr();
    }
    // Ends the capture; the lines written meanwhile.
    std::vector<std::string> lines() {
        done_ = true;
        std::istringstream text(testing::internal::GetCapturedStderr());
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // The same without the WebSocket library's own log lines, which begin
    // with their date in brackets, and a sanitizer's, which begin with "==".
    std::vector<std::string> our_lines() {
        std::vector<std::string> ours;
        for (std::string& line : lines()) {
            const bool library = line.size() > 1 && line[0] == '[' && std::isdigit(static_cast<unsigned char>(line[1]));
            if (!library && line.rfind("==", 0) != 0) ours.push_back(std::move(line));
        }
        return ours;
    }

private:
    bool done_ = false;
};

// The server closed the connection with this code and reason.
inline void expect_closed(RawClient& client, uint16_t code, const std::string& reason) {
    const auto closed = client.wait_closed();
    ASSERT_TRUE(closed) << "still open, expected " << reason;
    EXPECT_EQ(closed->code, code);
    EXPECT_EQ(closed->reason, reason);
}

inline size_t count_line(const std::vector<std::string>& lines, const std::string& line) {
    size_t count = 0;
    for (const std::string& each : lines) count += each == line;
    return count;
}

inline size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t count = 0;
    for (const std::string& each : lines) count += each.compare(0, prefix.size(), prefix) == 0;
    return count;
}

// The endpoints write lines of failed messages only up to a rate, and
// then one line with the count of those left out: that count, for such a line.
inline std::optional<uint64_t> left_out_in(const std::string& line) {
    static const std::string tail = " more message failures not shown";
    if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string count = line.substr(0, line.size() - tail.size());
    if (count.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(count);
}

inline int64_t ms_since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
}

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Tamvix::Payload payload_of(uint16_t op_code, const std::string& text) {
    return Tamvix::PayloadBuilder(op_code).add_param(text).build();
}

// Nothing about any connection is left in the server's per-connection
// tables. The rate limiter is not looked at: it keeps its windows for a
// minute, and counts a connection until its close has arrived.
inline void expect_no_connection_state(const Tamvix::net::WsServerWrapper::TableSizes& sizes) {
    EXPECT_EQ(sizes.sessions, 0u);
    EXPECT_EQ(sizes.anon_sessions, 0u);
    EXPECT_EQ(sizes.handshake_start_times, 0u);
    EXPECT_EQ(sizes.identities, 0u);
    EXPECT_EQ(sizes.connection_identities, 0u);
    EXPECT_EQ(sizes.pending_connections, 0u);
    EXPECT_EQ(sizes.stream_connections, 0u);
    EXPECT_EQ(sizes.open_connections, 0u);
}

// A closed connection leaves its record first and what is keyed by it
// elsewhere after, so the open count reaching zero does not yet say the rest
// is gone: this waits for all of it, then reports what is left, if anything.
inline void expect_every_connection_forgotten(Tamvix::net::WsServerWrapper& server) {
    const auto forgotten = [](const Tamvix::net::WsServerWrapper::TableSizes& sizes) {
        return sizes.sessions + sizes.anon_sessions + sizes.handshake_start_times + sizes.identities +
                   sizes.connection_identities + sizes.pending_connections + sizes.stream_connections +
                   sizes.streams + sizes.open_connections ==
               0;
    };
    EXPECT_TRUE(eventually([&] { return forgotten(server.table_sizes()); }));
    expect_no_connection_state(server.table_sizes());
}

class ServerTest : public ::testing::Test {
protected:
    void start(Tamvix::Config config = test_config()) {
        server = clock ? std::make_unique<Tamvix::net::WsServerWrapper>(keys, std::move(config), clock)
                       : std::make_unique<Tamvix::net::WsServerWrapper>(keys, std::move(config));
        // The raw pointer: `server` is emptied before the server is destroyed.
        auto ping = [this, self = server.get()](Tamvix::net::connection_hdl hdl, Tamvix::PayloadReader&) {
            const std::string name = self->get_remote_ip(hdl);
            {
                std::lock_guard<std::mutex> lock(pinged_mutex_);
                pinged_[name] = hdl;
            }
            return Tamvix::PayloadBuilder(kPing).build();
        };
        server->register_request_handler(kPing, ping);
        server->register_anon_request_handler(kPing, ping);
        configure(*server);
        server->run(0);
        port = server->listening_port();
        ASSERT_NE(port, 0);
    }
    // Registrations that must precede run().
    virtual void configure(Tamvix::net::WsServerWrapper&) {}

    std::unique_ptr<RawClient> connect(const std::string& host = "127.0.0.1") {
        return std::make_unique<RawClient>(host, port);
    }

    // Connected, through the handshake, and in the server's session tables
    // (the ServerHello leaves before the session is stored). Null on failure.
    std::unique_ptr<RawClient> established(const std::string& host = "127.0.0.1",
                                           const std::optional<Tamvix::KeyPair>& identity = std::nullopt,
                                           std::vector<uint16_t> versions = {Tamvix::V1_1, Tamvix::V1_0}) {
        auto client = connect(host);
        if (!client->handshake(keys.public_key, identity, std::move(versions)) || !sync(*client)) {
            ADD_FAILURE() << "no session for a client on " << host;
            return nullptr;
        }
        return client;
    }

    // Sends a ping request and waits for its answer. Messages are handled in
    // order on the server's one thread, so everything the client sent before
    // has been handled by then. Returns the payloads the server sent in
    // between; nothing when the answer does not come.
    std::optional<std::vector<Tamvix::Payload>> sync(RawClient& client) {
        const uint32_t id = 0x50000000u + next_ping_++;
        client.send_payload(Tamvix::PayloadBuilder(kPing).add_param(id).build());
        std::vector<Tamvix::Payload> before;
        while (std::optional<Tamvix::Payload> payload = client.next_payload()) {
            if (is_response_to(*payload, id)) return before;
            before.push_back(std::move(*payload));
        }
        return std::nullopt;
    }

    // The server's handle of a client that has been through sync().
    Tamvix::net::connection_hdl hdl_of(RawClient& client) {
        std::lock_guard<std::mutex> lock(pinged_mutex_);
        const auto entry = pinged_.find(client.server_side_name());
        EXPECT_NE(entry, pinged_.end()) << "the server has not seen " << client.server_side_name();
        return entry != pinged_.end() ? entry->second : Tamvix::net::connection_hdl();
    }

    void TearDown() override {
        if (server) server->stop();
    }

    Tamvix::KeyPair keys = Tamvix::Crypto::generate_sign_keypair();
    Tamvix::MonotonicClock clock;  // the server's, when a test sets one before start()
    std::unique_ptr<Tamvix::net::WsServerWrapper> server;
    uint16_t port = 0;

private:
    static bool is_response_to(const Tamvix::Payload& payload, uint32_t id) {
        if (payload.op_code != kResponse) return false;
        try {
            Tamvix::PayloadReader reader(payload);
            return reader.read_uint32() == id;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::atomic<uint32_t> next_ping_{0};
    std::mutex pinged_mutex_;
    std::map<std::string, Tamvix::net::connection_hdl> pinged_;
};

}  // namespace tamvix_test
