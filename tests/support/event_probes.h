// Small thread-safe probes for what network threads report to a test: a
// queue to take values from and a counter to wait on. Every wait is bounded.
#pragma once

#include "net/transport/asio_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

namespace tamvix_test {

using namespace std::chrono_literals;

// Values put on one thread and taken in order on another.
template <typename T>
class Mailbox {
public:
    // Notifies under the lock, as Counter::hit does, for the same reason.
    void put(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !values_.empty(); })) return std::nullopt;
        T value = std::move(values_.front());
        values_.pop_front();
        return value;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> values_;
};

// Counts events; a test waits until a number of them have happened.
class Counter {
public:
    // Notifies under the lock: a test that returns from its wait may
    // destroy the counter at once, while the hitting thread would still be
    // inside the notify.
    void hit() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(size_t at_least, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= at_least; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_ = 0;
};

// A loopback port where nothing listens: bound once, then released.
inline uint16_t unused_port(const std::string& host) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
    return acceptor.local_endpoint().port();
}

inline std::string ws_uri(const std::string& host, uint16_t port) {
    return "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port) +
           "/";
}

}  // namespace tamvix_test
