// Churn soak: connect, handshake, a few requests, disconnect, over and over
// for a set time, printing resident memory and open descriptors at the start,
// at every tenth of the time and at the end. Both should stay flat.
//
//   churn_soak [--seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"
#include "process_stats.h"

using namespace Tamvix;
using Clock = std::chrono::steady_clock;

namespace {

Config churn_config() {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 1000000;
    config.rate_limit.handshake_attempts_per_minute = 1000000;
    return config;
}

// One connection's life; false when anything went wrong.
bool one_round(const KeyPair& server_keys, uint16_t port) {
    KeyPair pinned;
    pinned.public_key = server_keys.public_key;
    net::WsClientWrapper client(std::move(pinned), churn_config());
    std::promise<void> ready;
    client.set_on_ready_callback([&] { ready.set_value(); });
    client.connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (ready.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    for (uint32_t i = 0; i < 3; ++i) {
        const Payload reply = client.sync_request(PayloadBuilder(1).add_param(i).build());
        if (PayloadReader(reply).read_uint32() != i) return false;
    }
    client.disconnect();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (Crypto::init() != 0) return 1;
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);

    const KeyPair keys = Crypto::generate_sign_keypair();
    net::WsServerWrapper server(keys, churn_config());
    server.register_anon_request_handler(1, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(2).add_param(reader.read_uint32()).build();
    });
    server.run(0);
    const uint16_t port = server.listening_port();

    // Warm up first, so that one-time allocations do not count as growth.
    long rounds = 0, failures = 0;
    for (; rounds < 50; ++rounds) failures += one_round(keys, port) ? 0 : 1;
    const long rss_start = tamvix_bench::resident_kib();
    const long fds_start = tamvix_bench::open_fds();
    std::printf("start: RSS %ld KiB, %ld open fds\n", rss_start, fds_start);

    // Samples on the way show whether growth levels off: the rate limiter
    // keeps a minute of connection times per address, so memory rises for
    // the first minute and should stay flat after it.
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    const auto step = std::chrono::seconds(seconds) / 10;
    auto next_sample = begin + step;
    while (Clock::now() < end) {
        failures += one_round(keys, port) ? 0 : 1;
        ++rounds;
        if (Clock::now() >= next_sample && next_sample < end) {
            const auto at = std::chrono::duration_cast<std::chrono::seconds>(next_sample - begin).count();
            std::printf("at %3lld s: RSS %ld KiB, %ld open fds, %ld connections\n", static_cast<long long>(at),
                        tamvix_bench::resident_kib(), tamvix_bench::open_fds(), rounds);
            std::fflush(stdout);
            next_sample += step;
        }
    }
    const long rss_end = tamvix_bench::resident_kib();
    const long fds_end = tamvix_bench::open_fds();
    const auto sizes = server.table_sizes();
    std::printf("end:   RSS %ld KiB, %ld open fds after %ld connections (%ld failed)\n", rss_end, fds_end, rounds,
                failures);
    std::printf("server tables: %zu sessions, %zu rate-limiter addresses, %u active\n",
                sizes.sessions + sizes.anon_sessions, sizes.rate_limiter_addresses, sizes.active_connections);
    server.stop();
    return failures == 0 && fds_end <= fds_start ? 0 : 1;
}
