/*
 * Checks RateLimiter against a clock the test moves by hand. Connection and handshake attempts are
 * counted per address in one-minute sliding windows. Messages draw from a token bucket per
 * connection id. The tests also cover registering connections, cleanup of idle entries, the
 * disabled mode, and exact counts under threads. A check only looks and a record only adds, so
 * callers pair them, and a limit of 0 turns its check off. The injected clock is a callable that
 * returns nanoseconds, which the limiter divides down to milliseconds or microseconds.
 */
#include "core/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace Tamvix;

namespace {

// Time moves only when a test says so.
struct ManualClock {
    // Atomic so that the limiter can read it from any thread.
    std::atomic<int64_t> ns{0};

    // The returned callable captures this, so the ManualClock must outlive every limiter that is
    // given it.
    RateLimiter::Clock clock() {
        return [this] { return ns.load(); };
    }
    // Stores nanoseconds, so 1000 ms becomes 1000000000.
    void set_ms(int64_t ms) { ns = ms * 1000000; }
    void advance_us(int64_t us) { ns += us * 1000; }
};

// The one per-minute figure caps connection attempts and handshake attempts alike.
RateLimitConfig limits(uint32_t messages_per_second, uint32_t burst_size, uint32_t per_minute = 30) {
    RateLimitConfig config;
    config.messages_per_second = messages_per_second;
    config.burst_size = burst_size;
    config.connections_per_minute = per_minute;
    config.handshake_attempts_per_minute = per_minute;
    return config;
}

// Sends check-then-record pairs until the check refuses; at most `bound`.
int burst(RateLimiter& limiter, uint64_t id, int bound = 100000) {
    int sent = 0;
    // A check does not consume and a record does, so each admitted message is checked and then
    // recorded. The bound ends the loop when nothing is ever refused.
    while (sent < bound && limiter.check_message_rate(id)) {
        limiter.record_message(id);
        ++sent;
    }
    return sent;
}

struct AttemptKind {
    const char* what;
    // Member pointers let one test body run against either kind of attempt.
    bool (RateLimiter::*check)(const std::string&);
    void (RateLimiter::*record)(const std::string&);
};

const AttemptKind kKinds[] = {
    {"connections", &RateLimiter::check_connection_rate, &RateLimiter::record_connection},
    {"handshakes", &RateLimiter::check_handshake_rate, &RateLimiter::record_handshake},
};

}  // namespace

// A bucket that the caller keeps answers as the limiter's own does: the
// same burst, refill and refusals, whatever the configuration.
TEST(RateLimiter, ACallersBucketAnswersAsTheLimitersOwn) {
    // The configs include a zero rate, a zero burst, both zero, and a burst below the rate.
    const RateLimitConfig configs[] = {limits(100, 200), limits(100, 0), limits(0, 5), limits(0, 0), limits(3, 1)};
    for (const RateLimitConfig& config : configs) {
        SCOPED_TRACE(std::to_string(config.messages_per_second) + "/s, burst " + std::to_string(config.burst_size));
        ManualClock time;
        time.set_ms(1000);
        RateLimiter limiter(config, time.clock());
        const uint64_t id = limiter.register_connection("a");
        RateLimiter::TokenBucket kept;
        for (int step = 0; step < 500; ++step) {
            // At 100/s, 7 ms every 40 messages refills 0.7 tokens, so some steps are refused and
            // the two buckets must agree on fractional tokens.
            if (step % 40 == 0) time.advance_us(7000);
            const bool own = limiter.check_message_rate(id);
            if (own) limiter.record_message(id);
            // take_message_token decides and consumes in one call on the caller's bucket, which
            // matches a check followed by a record only on success.
            ASSERT_EQ(limiter.take_message_token(kept), own) << "message " << step;
        }
    }
}

TEST(RateLimiter, ClockIsNanosecondsDivided) {
    ManualClock time;
    time.ns = 1234567891;
    const RateLimiter limiter(limits(100, 200), time.clock());
    // 1234567891 ns truncates to 1234 ms and to 1234567 us.
    EXPECT_EQ(limiter.now_ms(), 1234);
    EXPECT_EQ(limiter.now_us(), 1234567);

    // Without a clock of its own the limiter reads the steady clock.
    const auto steady_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // The limiter's own steady read must fall between two direct steady_clock reads taken around
    // it.
    const RateLimiter steady(limits(100, 200));
    const int64_t before = steady_us();
    const int64_t read = steady.now_us();
    EXPECT_GE(read, before);
    EXPECT_LE(read, steady_us());
}

TEST(RateLimiter, AttemptWindowsSlideOverOneMinute) {
    for (const AttemptKind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        ManualClock time;
        RateLimiter limiter(limits(100, 200, 2), time.clock());
        // The limit is 2 attempts per address per minute, and only records add events.
        const auto check = [&](const char* ip) { return (limiter.*kind.check)(ip); };
        const auto record = [&](const char* ip) { (limiter.*kind.record)(ip); };

        time.set_ms(1000);
        EXPECT_TRUE(check("a"));
        record("a");
        time.set_ms(1010);
        EXPECT_TRUE(check("a"));
        record("a");
        EXPECT_FALSE(check("a"));
        EXPECT_TRUE(check("b"));  // per address

        time.set_ms(61000);  // the first attempt is exactly 60000 ms old: it still counts
        EXPECT_FALSE(check("a"));
        // 61001 - 1000 = 60001 ms, so the first event has left the window and one remains.
        time.set_ms(61001);
        EXPECT_TRUE(check("a"));
        // The second event, at 1010, is now exactly 60000 ms old and still counts.
        time.set_ms(61010);
        EXPECT_TRUE(check("a"));
        // Both events have now expired, so a fresh record leaves one event, under the limit of 2.
        time.set_ms(61011);
        record("a");
        EXPECT_TRUE(check("a"));
    }
}

TEST(RateLimiter, AttemptKindsAreSeparate) {
    ManualClock time;
    // With a limit of 1, a connection fills only the connection window.
    RateLimiter limiter(limits(100, 200, 1), time.clock());
    limiter.record_connection("a");
    EXPECT_FALSE(limiter.check_connection_rate("a"));
    EXPECT_TRUE(limiter.check_handshake_rate("a"));
    limiter.record_handshake("a");
    EXPECT_FALSE(limiter.check_handshake_rate("a"));
}

TEST(RateLimiter, ZeroLimitAdmitsButStillRecords) {
    ManualClock time;
    RateLimiter limiter(limits(100, 200, 0), time.clock());
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(limiter.check_connection_rate("a"));
        limiter.record_connection("a");
    }
    // The events at time 0 are exactly 60000 ms old, so cleanup keeps them. At 60001 they go, and
    // the emptied address goes with them.
    time.set_ms(60000);
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 1u);  // the events are there
    time.set_ms(60001);
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 0u);
}

TEST(RateLimiter, WindowCountsFromTheNewestAndCleansFromTheOldest) {
    RateLimiter::SlidingWindow window;
    // Counting walks back from the newest event while each one is within the window. Cleaning
    // drops events from the front while each one is older than the window.
    window.events = {100, 0, 90, 100};
    EXPECT_EQ(window.count_last(100, 50), 2u);  // stops at the first older event
    // A zero window counts nothing, even an event at the current time.
    EXPECT_EQ(window.count_last(100, 0), 0u);
    window.clean(100, 10);  // 0 is older than 90 but follows a kept event
    EXPECT_EQ(window.events, (std::vector<int64_t>{100, 0, 90, 100}));
    // 0 and 10 are 100 and 90 ms old, past the window of 10; 90 is exactly 10 ms old and stays.
    window.events = {0, 10, 90, 100};
    window.clean(100, 10);
    EXPECT_EQ(window.events, (std::vector<int64_t>{90, 100}));
    // Cleaning with a zero window drops even events at the current time.
    window.clean(100, 0);
    EXPECT_TRUE(window.events.empty());
}

TEST(RateLimiter, BucketBurstIsItsCapacity) {
    struct Case {
        uint32_t messages_per_second;
        uint32_t burst_size;
        int burst;
    };
    // Capacity is burst_size, or messages_per_second when burst_size is 0, so {5, 0} bursts 5 and
    // {1000, 3} bursts 3.
    const Case cases[] = {{100, 200, 200}, {5, 0, 5}, {1, 1, 1}, {1000, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.messages_per_second << "/s burst " << c.burst_size);
        ManualClock time;
        RateLimiter limiter(limits(c.messages_per_second, c.burst_size), time.clock());
        const uint64_t id = limiter.register_connection("a");
        EXPECT_EQ(burst(limiter, id), c.burst);
        // A long pause refills only up to the capacity.
        time.advance_us(3600LL * 1000000);
        EXPECT_EQ(burst(limiter, id), c.burst);
    }
}

TEST(RateLimiter, BucketRefillsAtTheMessageRate) {
    ManualClock time;
    RateLimiter limiter(limits(100, 200), time.clock());
    const uint64_t id = limiter.register_connection("a");
    // The bucket starts full, at its capacity of 200.
    ASSERT_EQ(burst(limiter, id), 200);
    time.advance_us(10000);  // 10 ms at 100/s is one token
    EXPECT_EQ(burst(limiter, id), 1);
    time.advance_us(25000);  // 2.5 tokens; the half is kept for later
    EXPECT_EQ(burst(limiter, id), 2);
    time.advance_us(5000);
    // The 0.5 token left over plus 0.5 from 5 ms makes one whole token.
    EXPECT_EQ(burst(limiter, id), 1);
}

TEST(RateLimiter, ZeroMessageRateAdmitsEverything) {
    ManualClock time;
    RateLimiter limiter(limits(0, 0), time.clock());
    limiter.record_message(7);  // capacity 0: the bucket starts empty
    EXPECT_EQ(limiter.bucket_count(), 1u);
    // A zero rate never refuses, however empty the bucket is.
    EXPECT_EQ(burst(limiter, 7, 1000), 1000);
}

TEST(RateLimiter, DisabledAdmitsAllAndRecordsNothingButCountsConnections) {
    ManualClock time;
    RateLimitConfig config = limits(1, 1, 1);
    config.enabled = false;
    RateLimiter limiter(config, time.clock());
    for (uint64_t expected_id = 0; expected_id < 3; ++expected_id) {
        EXPECT_TRUE(limiter.check_connection_rate("a"));
        limiter.record_connection("a");
        EXPECT_TRUE(limiter.check_handshake_rate("a"));
        limiter.record_handshake("a");
        // Ids still run 0, 1, 2 and the active count rises, but no bucket or window is made.
        EXPECT_EQ(limiter.register_connection("b"), expected_id);
        EXPECT_TRUE(limiter.check_message_rate(expected_id));
        limiter.record_message(expected_id);
    }
    EXPECT_EQ(limiter.active_connections(), 3u);
    EXPECT_EQ(limiter.bucket_count(), 0u);
    EXPECT_EQ(limiter.address_count(), 1u);  // only the registered address
}

TEST(RateLimiter, ConnectionsAndCleanup) {
    ManualClock time;
    RateLimiter limiter(limits(100, 200), time.clock());
    // Ids come from one counter starting at 0, not from a counter per address.
    EXPECT_EQ(limiter.register_connection("a"), 0u);
    EXPECT_EQ(limiter.register_connection("a"), 1u);
    EXPECT_EQ(limiter.active_connections(), 2u);
    // Recording a message creates that id's bucket.
    limiter.record_message(0);
    limiter.record_message(1);

    // A check alone makes an empty entry, which the next cleanup drops;
    // an active address stays although its windows are empty.
    EXPECT_TRUE(limiter.check_handshake_rate("never-seen"));
    EXPECT_EQ(limiter.address_count(), 2u);
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 1u);
    EXPECT_EQ(limiter.bucket_count(), 2u);  // buckets leave only with their connection

    // Unregistering drops the bucket at once; the address entry waits for cleanup.
    limiter.unregister_connection(0, "a");
    EXPECT_EQ(limiter.bucket_count(), 1u);
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 1u);
    limiter.unregister_connection(1, "a");
    EXPECT_EQ(limiter.active_connections(), 0u);
    EXPECT_EQ(limiter.address_count(), 1u);  // until cleanup
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 0u);

    // An address with recent events stays until they are a minute old.
    time.set_ms(5000);
    limiter.record_connection("c");
    time.set_ms(65000);
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 1u);
    time.set_ms(65001);
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 0u);
}

TEST(RateLimiter, UnbalancedCallsAreTolerated) {
    ManualClock time;
    RateLimiter limiter(limits(100, 200), time.clock());
    const uint64_t id = limiter.register_connection("a");
    limiter.register_connection("a");

    // A never-registered id moves only the atomic count; no entry is made.
    limiter.unregister_connection(42, "elsewhere");
    // 2 registered minus 1 leaves 1.
    EXPECT_EQ(limiter.active_connections(), 1u);
    EXPECT_EQ(limiter.address_count(), 1u);

    // The address's own count stops at 0 however often it is unregistered,
    // so one new connection keeps it and one unregister frees it again.
    for (int i = 0; i < 3; ++i) limiter.unregister_connection(id, "a");
    // The total is unsigned, so 1 minus 3 wraps to 2^32 - 2.
    EXPECT_EQ(limiter.active_connections(), uint32_t(-2));
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 0u);
    // This registration gets id 2, because the counter never reuses ids.
    limiter.register_connection("a");
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 1u);
    limiter.unregister_connection(2, "a");
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 0u);
}

TEST(RateLimiter, CountsStayExactAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    constexpr uint32_t kTotal = kThreads * kPerThread;
    ManualClock time;
    time.set_ms(1000);
    // The per-minute limit equals the total number of attempts, so the final checks refuse only if
    // every recorded attempt is present. The results of the message calls are not used.
    RateLimiter limiter(limits(100, 2, kTotal), time.clock());

    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                limiter.check_connection_rate("shared");
                limiter.record_connection("shared");
                limiter.record_handshake("shared");
                const uint64_t id = limiter.register_connection("shared");
                limiter.check_message_rate(id);
                limiter.record_message(id);
                ids[t].push_back(id);
            }
        });
    }
    // The server's timer side runs beside the network side.
    threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
            limiter.cleanup();
            limiter.active_connections();
        }
    });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(limiter.active_connections(), kTotal);
    EXPECT_EQ(limiter.bucket_count(), kTotal);
    EXPECT_FALSE(limiter.check_connection_rate("shared"));  // no attempt was lost
    EXPECT_FALSE(limiter.check_handshake_rate("shared"));
    std::vector<uint64_t> all;
    for (const auto& list : ids) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    // The ids are exactly 0 to 1599, with none repeated.
    for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(all[i], i);

    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t id : ids[t]) {
                limiter.check_message_rate(id);
                limiter.unregister_connection(id, "shared");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(limiter.active_connections(), 0u);
    EXPECT_EQ(limiter.bucket_count(), 0u);
    // Every event was recorded at 1000, so at 61001 they are 60001 ms old and all expire.
    time.set_ms(61001);
    limiter.cleanup();
    EXPECT_EQ(limiter.address_count(), 0u);  // the address's own count reached exactly 0
}
