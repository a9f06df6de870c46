/*
 * Answers admission questions from a monotonic clock. Per-address sliding windows count connection
 * and handshake events over the last minute, and per-connection token buckets meter messages.
 * Callers use a check_* method first, then the matching record_* once the event is accepted.
 * Tables change only under mutex_, while the active-connection total is an atomic kept beside
 * them. Only cleanup removes addresses from per_ip_.
 */
#include "core/rate_limiter.h"

#include <algorithm>

#include "core/steady_clock.h"

namespace Tamvix {

void RateLimiter::SlidingWindow::add(int64_t now_ms) { events.push_back(now_ms); }

size_t RateLimiter::SlidingWindow::count_last(int64_t now_ms, int64_t window) const {
    // A zero window counts nothing, so any nonzero limit then passes.
    if (window == 0) return 0;
    // The events are in time order: those from `since` on are the last
    // ones, found by halving rather than by walking a busy address's minute.
    const int64_t since = now_ms - window;
    return static_cast<size_t>(events.end() - std::lower_bound(events.begin(), events.end(), since));
}

void RateLimiter::SlidingWindow::clean(int64_t now_ms, int64_t window) {
    if (window == 0) {
        events.clear();
        return;
    }
    const int64_t since = now_ms - window;
    // Events older than `since` form a prefix of the sorted vector, so erasing up to the first
    // kept event removes exactly those. Example: now 100000 and window 60000 turn the events
    // {30000, 40000, 50000} into {40000, 50000}.
    const auto first_kept = std::find_if(events.begin(), events.end(), [&](int64_t t) { return t >= since; });
    events.erase(events.begin(), first_kept);
}

RateLimiter::RateLimiter(const RateLimitConfig& config) : RateLimiter(config, steady_ns) {}

RateLimiter::RateLimiter(const RateLimitConfig& config, Clock clock) : config_(config), clock_(std::move(clock)) {}

// The clock gives nanoseconds: 1,500,000,000 ns is 1500 ms here and 1,500,000 µs in now_us.
int64_t RateLimiter::now_ms() const { return clock_() / 1000000; }

int64_t RateLimiter::now_us() const { return clock_() / 1000; }

bool RateLimiter::check_window(const std::string& ip, SlidingWindow PerIPState::*window, uint32_t limit) {
    // A disabled limiter or a zero limit admits the event without taking the lock.
    if (!config_.enabled || limit == 0) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: with limit 10 and 10 events in the last minute, 10 < 10 is false, so the eleventh
    // event is refused.
    return (per_ip_[ip].*window).count_last(now_ms(), window_ms) < limit;
}

void RateLimiter::record_window(const std::string& ip, SlidingWindow PerIPState::*window) {
    if (!config_.enabled) return;
    std::lock_guard<std::mutex> lock(mutex_);
    (per_ip_[ip].*window).add(now_ms());
}

bool RateLimiter::check_connection_rate(const std::string& ip) {
    return check_window(ip, &PerIPState::connections, config_.connections_per_minute);
}

void RateLimiter::record_connection(const std::string& ip) { record_window(ip, &PerIPState::connections); }

bool RateLimiter::check_handshake_rate(const std::string& ip) {
    return check_window(ip, &PerIPState::handshakes, config_.handshake_attempts_per_minute);
}

void RateLimiter::record_handshake(const std::string& ip) { record_window(ip, &PerIPState::handshakes); }

uint64_t RateLimiter::register_connection(const std::string& ip) {
    // The atomic total changes outside the lock; the per-address count and the id map change under
    // it.
    active_count_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_connection_id_++;
    ++per_ip_[ip].active_connections;
    connection_ips_[id] = ip;
    return id;
}

void RateLimiter::unregister_connection(uint64_t id, const std::string& ip) {
    active_count_.fetch_sub(1);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = per_ip_.find(ip);
    // The guard stops an unmatched or repeated unregister from wrapping the unsigned count below
    // zero.
    if (entry != per_ip_.end() && entry->second.active_connections > 0) --entry->second.active_connections;
    connection_ips_.erase(id);
    buckets_.erase(id);
}

double RateLimiter::capacity() const {
    // A zero burst_size falls back to one second's worth of messages: burst 0 at 5 messages per
    // second gives a capacity of 5.
    return static_cast<double>(config_.burst_size != 0 ? config_.burst_size : config_.messages_per_second);
}

void RateLimiter::refill(TokenBucket& bucket, int64_t now) const {
    const double elapsed = static_cast<double>(now - bucket.last_refill_us) / 1000000.0;
    bucket.last_refill_us = now;
    // Example: 2 tokens, 10 per second and 0.25 s elapsed give 4.5 tokens, capped at capacity.
    bucket.tokens = std::min(capacity(), bucket.tokens + config_.messages_per_second * elapsed);
}

bool RateLimiter::check_message_rate(uint64_t id) {
    if (!config_.enabled || config_.messages_per_second == 0) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto bucket = buckets_.find(id);
    if (bucket == buckets_.end()) return true;  // no accepted message yet
    refill(bucket->second, now_us());
    return bucket->second.tokens >= 1.0;
}

void RateLimiter::record_message(uint64_t id) {
    if (!config_.enabled) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = now_us();
    const auto bucket = buckets_.find(id);
    if (bucket == buckets_.end()) {
        const double cap = capacity();
        // The first recorded message starts the bucket full, less that message: capacity 5 leaves
        // 4 tokens, and capacity 0 starts at 0.
        buckets_.emplace(id, TokenBucket{cap == 0.0 ? 0.0 : cap - 1.0, now, true});
        return;
    }
    refill(bucket->second, now);
    if (bucket->second.tokens >= 1.0) bucket->second.tokens -= 1.0;
}

bool RateLimiter::take_message_token(TokenBucket& bucket) const {
    if (!config_.enabled) return true;
    const int64_t now = now_us();
    if (!bucket.started) {  // no accepted message yet: the bucket starts full, less this one
        const double cap = capacity();
        bucket = TokenBucket{cap == 0.0 ? 0.0 : cap - 1.0, now, true};
        return true;
    }
    refill(bucket, now);
    // At a zero rate every message passes, though any tokens left from the start are still spent.
    if (config_.messages_per_second != 0 && bucket.tokens < 1.0) return false;
    if (bucket.tokens >= 1.0) bucket.tokens -= 1.0;
    return true;
}

void RateLimiter::cleanup() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = now_ms();
    for (auto it = per_ip_.begin(); it != per_ip_.end();) {
        PerIPState& state = it->second;
        state.connections.clean(now, window_ms);
        state.handshakes.clean(now, window_ms);
        const bool stale = state.active_connections == 0 && state.connections.events.empty() &&
                           state.handshakes.events.empty();
        it = stale ? per_ip_.erase(it) : std::next(it);
    }
}

size_t RateLimiter::address_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return per_ip_.size();
}

size_t RateLimiter::bucket_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buckets_.size();
}

}  // namespace Tamvix
