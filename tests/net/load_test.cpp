// Many native clients at once, anonymous and authenticated, each keeping
// several requests in flight and sending one-way payloads while the server
// answers from its handler: every response arrives and answers its own
// request, nothing is written to standard error, and once every client has
// left the server keeps nothing about any of them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/endpoint_pair.h"
#include "support/server_fixture.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

constexpr int kClients = 100;
constexpr int kRequests = 100;
constexpr int kInFlight = 10;  // requests a client has sent and waits for at once
constexpr int kOneWayEvery = 5;

constexpr uint16_t kEcho = 0x40;
constexpr uint16_t kEchoed = 0x41;
constexpr uint16_t kOneWay = 0x42;

uint64_t mix(uint32_t client, uint32_t request) { return uint64_t{client} * 1000003u + request; }

class ServerUnderLoad : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        // The answer depends on the whole request and on the kind of session.
        auto echo = [](bool authenticated) {
            return [authenticated](net::connection_hdl, PayloadReader& reader) {
                const uint32_t client = reader.read_uint32();
                const uint32_t request = reader.read_uint32();
                return PayloadBuilder(kEchoed)
                    .add_param(client)
                    .add_param(request)
                    .add_param(mix(client, request))
                    .add_param(authenticated)
                    .build();
            };
        };
        s.register_request_handler(kEcho, echo(true));
        s.register_anon_request_handler(kEcho, echo(false));
        auto count = [this](net::connection_hdl, Payload payload) {
            one_way_.fetch_add(PayloadReader(payload).read_uint32() + 1);
        };
        s.register_op_handler(kOneWay, count);
        s.register_anon_op_handler(kOneWay, count);
    }

    std::atomic<uint64_t> one_way_{0};
};

bool answers(const Payload& reply, uint32_t client, uint32_t request, bool authenticated) {
    PayloadReader reader(reply);
    if (reply.op_code != kEchoed || reader.read_uint32() != client || reader.read_uint32() != request) return false;
    uint64_t mixed = 0;
    for (uint8_t b : reader.read_bytes()) mixed = mixed << 8 | b;
    return mixed == mix(client, request) && reader.read_bool() == authenticated && !reader.has_more();
}

// What one client saw.
struct Outcome {
    int answered = 0;
    int wrong = 0;
    std::string error;
};

// Every client connects before any sends its requests: on a slow machine
// a handshake queued behind everyone else's traffic could outlast the
// WebSocket library's five seconds for opening.
Outcome run_client(const PublicKey& server_key, uint16_t port, uint32_t index, std::optional<KeyPair> identity,
                   Counter& connected, uint64_t& one_way_sum) {
    Outcome outcome;
    const bool authenticated = identity.has_value();
    Counter ready;  // outlives the client, whose callback reaches it
    auto client = new_client(server_key, busy_config());
    if (identity) client->set_client_identity(std::move(*identity));
    client->set_on_ready_callback([&ready] { ready.hit(); });
    client->connect(ws_uri(index % 2 ? "::1" : "127.0.0.1", port));
    const bool is_ready = ready.wait_for(1, 30s);
    connected.hit();
    connected.wait_for(kClients, 60s);
    if (!is_ready) {
        outcome.error = "never ready";
        return outcome;
    }
    try {
        for (int first = 0; first < kRequests; first += kInFlight) {
            std::vector<std::future<Payload>> waiting;
            for (int r = first; r < first + kInFlight && r < kRequests; ++r) {
                waiting.push_back(
                    client->async_request(PayloadBuilder(kEcho).add_param(index).add_param(uint32_t(r)).build()));
                if (r % kOneWayEvery == 0) {
                    client->send(PayloadBuilder(kOneWay).add_param(index).build());
                    one_way_sum += index + 1;
                }
            }
            for (size_t i = 0; i < waiting.size(); ++i) {
                if (waiting[i].wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer");
                const bool right = answers(waiting[i].get(), index, static_cast<uint32_t>(first + i),
                                           authenticated);
                ++(right ? outcome.answered : outcome.wrong);
            }
        }
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    client->disconnect();
    return outcome;
}

}  // namespace

TEST_F(ServerUnderLoad, EveryRequestOfEveryClientIsAnsweredAndNothingIsLeft) {
    start(busy_config());
    StderrCapture err;
    std::vector<Outcome> outcomes(kClients);
    std::vector<uint64_t> one_way_sums(kClients, 0);
    Counter connected;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        std::optional<KeyPair> identity;
        if (c % 3 == 0) identity = Crypto::generate_sign_keypair();
        clients.emplace_back([&, c, identity]() mutable {
            outcomes[c] = run_client(keys.public_key, port, static_cast<uint32_t>(c), std::move(identity),
                                     connected, one_way_sums[c]);
        });
    }
    for (std::thread& client : clients) client.join();

    uint64_t expected_one_way = 0;
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        EXPECT_EQ(outcomes[c].error, "");
        EXPECT_EQ(outcomes[c].answered, kRequests);
        EXPECT_EQ(outcomes[c].wrong, 0);
        expected_one_way += one_way_sums[c];
    }
    // Each client's one-way payloads went out before its last request, and
    // a connection's messages are handled in order.
    EXPECT_EQ(one_way_.load(), expected_one_way);

    expect_every_connection_forgotten(*server);
    const auto sizes = server->table_sizes();
    EXPECT_EQ(sizes.active_connections, 0u);
    EXPECT_EQ(sizes.rate_limiter_buckets, 0u);
    server->stop();
    EXPECT_EQ(err.our_lines(), std::vector<std::string>{});
}
