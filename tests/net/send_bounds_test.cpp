// The bound on what a connection has queued for sending: application sends
// to a peer that does not read are refused once it is reached and accepted
// again when the peer reads; a peer that asks for replies it never reads is
// closed; and sends from many threads racing the peer's close stay sound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/session.h"
#include "support/endpoint_pair.h"
#include "net/transport/frame_writer.h"
#include "support/event_probes.h"
#include "support/protocol_peer.h"
#include "support/raw_server.h"
#include "support/tcp_peer.h"

namespace tamvix_test {
namespace {

using Tamvix::Payload;
using Tamvix::PayloadBuilder;
using Tamvix::net::SendQueueFull;

constexpr uint16_t kBulk = 0x7A00;
const std::string kChunk(60000, 'x');

class SendQueueTest : public EndpointPair {
protected:
    void configure(Tamvix::net::WsServerWrapper& s) override {
        EndpointPair::configure(s);
        auto bulk = [](Tamvix::net::connection_hdl, Tamvix::PayloadReader&) {
            return PayloadBuilder(kBulk).add_param(kChunk).build();
        };
        s.register_request_handler(kBulk, bulk);
        s.register_anon_request_handler(kBulk, bulk);
    }
};

TEST_F(SendQueueTest, SendsToAPeerThatDoesNotReadAreRefusedThenAcceptedAgain) {
    start(busy_config());
    std::atomic<bool> reading{false};
    std::atomic<size_t> received{0};
    auto client = make_client([&](Tamvix::net::WsClientWrapper& c) {
        c.register_op_handler(kBulk, [&](Tamvix::Payload) {
            // Holds the client's thread, so the client reads nothing more.
            while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++received;
        });
    });
    ASSERT_TRUE(wait_ready());
    const Tamvix::net::connection_hdl hdl = server_side(*client);
    const Payload bulk = PayloadBuilder(kBulk).add_param(kChunk).build();
    size_t sent = 0;
    std::string refusal;
    // Far more than the bound and every kernel buffer on the way hold.
    for (; sent < 2000 && refusal.empty(); ++sent) {
        try {
            server->send(hdl, bulk);
        } catch (const SendQueueFull& full) {
            refusal = full.what();
        }
    }
    EXPECT_EQ(refusal, "The connection's send queue is full.");
    EXPECT_GT(sent, Tamvix::net::kSendQueueBytes / kChunk.size());
    reading = true;
    // Once the peer reads, the queue drains and sends are taken again.
    EXPECT_TRUE(eventually([&] {
        try {
            server->send(hdl, bulk);
            return true;
        } catch (const SendQueueFull&) {
            return false;
        }
    }));
    EXPECT_TRUE(eventually([&] { return received.load() >= sent; }));
}

TEST_F(SendQueueTest, APeerAskingForRepliesItDoesNotReadIsClosed) {
    start(busy_config());
    NonReadingPeer peer(port, keys.public_key);
    ASSERT_TRUE(peer.ready());
    // Each small request asks for a 60 kB reply; the peer reads none until
    // it has asked for far more than the bound.
    for (uint32_t id = 1; id <= 2000; ++id)
        if (!peer.send_payload(PayloadBuilder(kBulk).add_param(id).build())) break;
    // The close frame waits behind what is queued, and the library gives a
    // peer that does not answer a close little time: the peer may see the
    // connection end without it.
    const std::optional<uint16_t> code = peer.read_until_ended();
    ASSERT_TRUE(code) << "the server kept a peer that reads nothing";
    if (*code != 0) EXPECT_EQ(*code, websocketpp::close::status::policy_violation);
    EXPECT_TRUE(eventually([&] { return server->table_sizes().sessions == 0; }));
}

// A peer that asks for less than the bound and never reads used to hold
// its queue for ever; past the send deadline it is closed.
TEST_F(SendQueueTest, APeerThatStopsReadingIsClosedAfterTheSendDeadline) {
    Tamvix::Config config = busy_config();
    config.timeouts.check_interval_ms = 250;
    config.timeouts.idle_ms = 0;
    config.message_limits.max_ws_frame_size = 4u << 20;  // a bound of 16 MiB
    start(config);
    NonReadingPeer peer(port, keys.public_key);
    ASSERT_TRUE(peer.ready());
    // 12 MB of replies: below the bound, above what the kernel's buffers
    // on the way take (at most 4 MiB for sending, by default).
    for (uint32_t id = 1; id <= 200; ++id) ASSERT_TRUE(peer.send_payload(PayloadBuilder(kBulk).add_param(id).build()));
    ASSERT_TRUE(eventually([&] { return server->table_sizes().anon_sessions == 1; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return server->table_sizes().anon_sessions == 0; },
                           std::chrono::milliseconds(Tamvix::net::kSendStallMs + 10000)))
        << "a peer that reads nothing kept its connection";
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(Tamvix::net::kSendStallMs - 1000));
}

// The same for a client whose server has stopped reading: it disconnects.
TEST(ClientSendQueue, AServerThatStopsReadingIsLeftAfterTheSendDeadline) {
    RawServer hostile(4096);
    const Tamvix::KeyPair signing = Tamvix::Crypto::generate_sign_keypair();
    Tamvix::Config config = test_config();
    config.message_limits.max_ws_frame_size = 4u << 20;  // a bound of 16 MiB
    Counter ready, gone;  // outlive the client, whose thread hits them
    auto client = new_client(signing.public_key, config);
    client->set_on_ready_callback([&] { ready.hit(); });
    client->set_on_disconnect_callback([&] { gone.hit(); });
    client->connect(hostile.uri());
    ASSERT_TRUE(hostile.accept_upgrade() && hostile.answer_upgrade() && hostile.answer_hello(signing));
    ASSERT_TRUE(ready.wait_for(1));
    // 12 MB: below the bound, above what the kernel's buffers take.
    const Payload bulk = PayloadBuilder(kBulk).add_param(kChunk).build();
    for (int n = 0; n < 200; ++n) client->send(bulk);
    EXPECT_TRUE(gone.wait_for(1, std::chrono::milliseconds(Tamvix::net::kSendStallMs + 10000)))
        << "a server that reads nothing kept the client";
}

// The close the client starts goes behind what it has queued: the server
// reads every message, then the close, and both ends see it complete.
TEST_F(SendQueueTest, TheCloseHandshakeCompletesBehindQueuedMessages) {
    start(busy_config());
    constexpr uint16_t kCount = 0x7A01;
    constexpr int kMessages = 20;  // 1.2 MB, sent faster than the server opens them
    std::atomic<int> received{0};
    Counter closed;
    server->register_anon_op_handler(kCount, [&](Tamvix::net::connection_hdl, Tamvix::Payload) { ++received; });
    server->set_on_close_callback([&](Tamvix::net::connection_hdl) { closed.hit(); });
    auto client = make_client();
    ASSERT_TRUE(wait_ready());
    const Payload bulk = PayloadBuilder(kCount).add_param(kChunk).build();
    for (int n = 0; n < kMessages; ++n) client->send(bulk);
    client->disconnect();
    EXPECT_TRUE(wait_disconnected());
    EXPECT_TRUE(closed.wait_for(1));
    EXPECT_EQ(received.load(), kMessages) << "messages queued before the close were lost";
}

// Each way, a burst of small messages followed by silence arrives whole
// and in order with nothing more sent to push it out, and so does a lone
// message after it.
TEST_F(SendQueueTest, ABurstFollowedBySilenceArrivesWholeEachWay) {
    start(busy_config());
    constexpr uint16_t kNumbered = 0x7A02;
    constexpr uint32_t kBurst = 3000;
    struct InOrder {
        void take(const Payload& payload) {
            if (Tamvix::PayloadReader(payload).read_uint32() != next) out_of_order = true;
            ++next;
            arrived.hit();
        }
        std::atomic<uint32_t> next{0};
        std::atomic<bool> out_of_order{false};
        Counter arrived;
    };
    InOrder at_server, at_client;
    auto at_server_take = [&](Tamvix::net::connection_hdl, Payload payload) { at_server.take(payload); };
    server->register_op_handler(kNumbered, at_server_take);
    server->register_anon_op_handler(kNumbered, at_server_take);
    auto client = make_client(
        [&](Tamvix::net::WsClientWrapper& c) { c.register_op_handler(kNumbered, [&](Payload p) { at_client.take(p); }); });
    ASSERT_TRUE(wait_ready());
    const Tamvix::net::connection_hdl hdl = server_side(*client);
    auto numbered = [](uint32_t n) { return PayloadBuilder(kNumbered).add_param(n).build(); };
    for (uint32_t n = 0; n < kBurst; ++n) client->send(numbered(n));
    for (uint32_t n = 0; n < kBurst; ++n) server->send(hdl, numbered(n));
    EXPECT_TRUE(at_server.arrived.wait_for(kBurst)) << at_server.next.load() << " of the client's burst arrived";
    EXPECT_TRUE(at_client.arrived.wait_for(kBurst)) << at_client.next.load() << " of the server's burst arrived";
    client->send(numbered(kBurst));
    server->send(hdl, numbered(kBurst));
    EXPECT_TRUE(at_server.arrived.wait_for(kBurst + 1)) << "the lone message after a burst";
    EXPECT_TRUE(at_client.arrived.wait_for(kBurst + 1)) << "the lone message after a burst";
    EXPECT_FALSE(at_server.out_of_order);
    EXPECT_FALSE(at_client.out_of_order);
}

// Application threads send while the peer hangs up; the network thread
// alone touches the WebSocket library's connection, so nothing races.
TEST_F(SendQueueTest, SendsRacingThePeersCloseStaySound) {
    start(busy_config());
    for (int round = 0; round < 10; ++round) {
        auto client = make_client();
        ASSERT_TRUE(wait_ready());
        const Tamvix::net::connection_hdl hdl = server_side(*client);
        std::atomic<bool> go{true};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t)
            senders.emplace_back([&] {
                while (go) {
                    try {
                        server->send(hdl, PayloadBuilder(kBulk).add_param(std::string(100, 'y')).build());
                    } catch (const std::exception&) {
                        // Refused once the session is gone, or while the queue is full.
                    }
                }
            });
        client->disconnect();
        EXPECT_TRUE(eventually([&] { return server->table_sizes().sessions == 0; }));
        go = false;
        for (std::thread& sender : senders) sender.join();
    }
}

}  // namespace
}  // namespace tamvix_test
