// RateLimiter: the server's admission questions. Sliding one-minute windows
// of connection and handshake attempts per address, a token bucket of
// messages per connection, and the count of active connections.
//
// Threads: every member may be called from any thread; the tables are
// guarded by one lock of the limiter's own, which calls nothing back.
// take_message_token works on a bucket that the caller keeps and guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/steady_clock.h"

namespace Tamvix {

class RateLimiter {
public:
    struct SlidingWindow {
        std::vector<int64_t> events;  // steady-clock milliseconds, oldest first

        void add(int64_t now_ms);
        // Events at or after now - window, counted from the newest.
        size_t count_last(int64_t now_ms, int64_t window_ms) const;
        // Drops events before now - window (an event exactly window old stays).
        void clean(int64_t now_ms, int64_t window_ms);
    };

    struct TokenBucket {
        double tokens = 0.0;
        int64_t last_refill_us = 0;
        bool started = false;  // by the connection's first message
    };

    struct PerIPState {
        SlidingWindow connections;
        SlidingWindow handshakes;
        uint32_t active_connections = 0;
    };

    // Nanoseconds of a monotonic clock; tests pass their own.
    using Clock = MonotonicClock;

    static constexpr int64_t window_ms = 60000;

    explicit RateLimiter(const RateLimitConfig& config);
    RateLimiter(const RateLimitConfig& config, Clock clock);

    // The checks record nothing (the per-address ones may create an empty entry).
    bool check_connection_rate(const std::string& ip);
    void record_connection(const std::string& ip);
    bool check_handshake_rate(const std::string& ip);
    void record_handshake(const std::string& ip);

    uint64_t register_connection(const std::string& ip);
    void unregister_connection(uint64_t id, const std::string& ip);

    bool check_message_rate(uint64_t id);
    void record_message(uint64_t id);
    // check_message_rate and record_message in one step, on a bucket the
    // caller keeps with its connection (and guards): false, and nothing
    // taken, when the message is over the rate.
    [[nodiscard]] bool take_message_token(TokenBucket& bucket) const;

    // Drops stale events, then addresses without events or active connections.
    void cleanup();

    // Read without the mutex by the server's connection cap.
    uint32_t active_connections() const { return active_count_.load(); }

    int64_t now_ms() const;
    int64_t now_us() const;

    // For tests: what the tables hold.
    size_t address_count() const;
    size_t bucket_count() const;

private:
    double capacity() const;
    void refill(TokenBucket& bucket, int64_t now) const;
    bool check_window(const std::string& ip, SlidingWindow PerIPState::*window, uint32_t limit);
    void record_window(const std::string& ip, SlidingWindow PerIPState::*window);

    const RateLimitConfig config_;
    const Clock clock_;
    // Held for every table operation, including the clock reading: read
    // outside it, two threads could append their times out of order and a
    // bucket's refill time could move backwards.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, PerIPState> per_ip_;
    std::unordered_map<uint64_t, TokenBucket> buckets_;
    std::unordered_map<uint64_t, std::string> connection_ips_;
    std::atomic<uint32_t> active_count_{0};
    uint64_t next_connection_id_ = 0;
};

}  // namespace Tamvix
