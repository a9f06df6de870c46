// The protocol's endpoints as the loopback benchmarks set them up: a server
// whose admission limits never bind, and a client connected until ready.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/config.h"
#include "net/ws_client_wrapper.h"

namespace tamvix_bench {

// The server's admission limits are raised so that they never bind here;
// the message rate limiter stays switched on, so its cost is measured.
inline Tamvix::Config bench_config() {
    Tamvix::Config config = Tamvix::Config::with_defaults();
    config.rate_limit.connections_per_minute = 100'000'000;
    config.rate_limit.handshake_attempts_per_minute = 100'000'000;
    config.rate_limit.messages_per_second = 1'000'000'000;
    config.rate_limit.burst_size = 1'000'000'000;
    config.connection_limits.max_total = 100'000;
    return config;
}

// A new client that has connected to the loopback server on `port` and
// verified its signed hello; null when it is not ready within `patience`.
inline std::unique_ptr<Tamvix::net::WsClientWrapper> connect_client(const Tamvix::PublicKey& server_key,
                                                                     uint16_t port,
                                                                     std::chrono::seconds patience) {
    Tamvix::KeyPair pinned;
    pinned.public_key = server_key;
    auto client = std::make_unique<Tamvix::net::WsClientWrapper>(std::move(pinned), bench_config());
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> is_ready = ready->get_future();
    client->set_on_ready_callback([ready] { ready->set_value(); });
    client->connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (is_ready.wait_for(patience) != std::future_status::ready) return nullptr;
    return client;
}

}  // namespace tamvix_bench
