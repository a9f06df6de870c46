// The bound on what a connection has queued for sending: application sends
// to a peer that does not read are refused once it is reached and accepted
// again when the peer reads; a peer that asks for replies it never reads is
// closed; and sends from many threads racing the peer's close stay sound.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/session.h"
#include "core/steady_clock.h"
#include "net/endpoint_pair.h"
#include "net/send_queue.h"
#include "net/event_probes.h"
#include "net/protocol_peer.h"
#include "net/raw_server.h"
#include "net/tcp_peer.h"

namespace tamvix_test {
namespace {

using Tamvix::Payload;
using Tamvix::PayloadBuilder;
using Tamvix::net::SendQueue;
using Tamvix::net::SendQueueFull;
constexpr size_t kOverhead = Tamvix::net::kSendMessageOverhead;

constexpr uint16_t kBulk = 0x7A00;
const std::string kChunk(60000, 'x');

TEST(SendQueueUnit, CountsUntilTheLibraryLetsGo) {
    constexpr size_t kCost = 600 + kOverhead;
    SendQueue queue(kCost + 400 + kOverhead);
    auto first = queue.reserve(600);
    EXPECT_THROW(queue.reserve(500), SendQueueFull);
    EXPECT_EQ(queue.unwritten_bytes(), kCost);
    EXPECT_TRUE(queue.push(first));
    EXPECT_FALSE(queue.push(queue.reserve(400)));  // one take is due already
    first.reset();
    EXPECT_EQ(queue.unwritten_bytes(), kCost + 400 + kOverhead);  // still queued
    std::vector<Tamvix::net::MessagePtr> taken = queue.take();
    ASSERT_EQ(taken.size(), 2u);
    taken.clear();
    EXPECT_EQ(queue.unwritten_bytes(), 0u);
    EXPECT_TRUE(queue.push(queue.reserve(kCost + 400)));
}

// Small messages cost what they hold in memory, not their bytes alone:
// a bound of 100 small messages' bytes takes far fewer of them.
TEST(SendQueueUnit, EveryMessageCostsItsOverheadToo) {
    SendQueue queue(100 * 48);
    std::vector<Tamvix::net::MessagePtr> held;
    try {
        for (int i = 0; i < 100; ++i) held.push_back(queue.reserve(48));
    } catch (const SendQueueFull&) {
    }
    EXPECT_EQ(held.size(), 100 * 48 / (48 + kOverhead));
    EXPECT_THROW(queue.reserve(100 * 48), SendQueueFull);  // never fits, even empty
    held.clear();
    EXPECT_EQ(queue.unwritten_bytes(), 0u);
}

// A queue is stalled once messages wait and none was written for longer
// than the deadline; an empty queue never is, and a write starts it again.
TEST(SendQueueUnit, StallsOnlyWhileMessagesWaitUnwritten) {
    using Tamvix::net::kSendStallMs;
    // The queue's own clock, moved by hand.
    std::atomic<int64_t> clock_ms{1000};
    SendQueue queue(1 << 20, [&clock_ms] { return clock_ms.load() * 1000000; });
    const int64_t now = clock_ms.load();
    EXPECT_FALSE(queue.stalled(now + 10 * kSendStallMs));
    auto first = queue.reserve(10);
    auto second = queue.reserve(10);
    EXPECT_FALSE(queue.stalled(now + kSendStallMs));
    EXPECT_TRUE(queue.stalled(now + kSendStallMs + 1));
    EXPECT_TRUE(queue.stalled(now + 1001, 1000));  // the deadline is the caller's
    clock_ms += kSendStallMs / 2;
    first.reset();  // written: progress, at the queue's clock
    const int64_t written = clock_ms.load();
    EXPECT_FALSE(queue.stalled(written + kSendStallMs));
    EXPECT_TRUE(queue.stalled(written + kSendStallMs + 1));
    second.reset();
    EXPECT_FALSE(queue.stalled(written + 10 * kSendStallMs));
}

TEST(SendQueueUnit, FramesInTheShortestLengthForm) {
    struct Case {
        size_t size;
        bool masked;
        std::string header_start;
        size_t header_size;
    };
    const Case cases[] = {
        {5, false, "\x82\x05", 2},
        {125, false, "\x82\x7d", 2},
        {126, false, std::string("\x82\x7e\x00\x7e", 4), 4},
        {65535, true, "\x82\xfe\xff\xff", 8},
        {65536, false, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), 10},
    };
    for (const Case& c : cases) {
        SendQueue queue(1 << 20);
        const auto message = c.masked ? queue.reserve_masked(c.size) : queue.reserve(c.size);
        EXPECT_EQ(message->get_header().size(), c.header_size) << c.size;
        EXPECT_EQ(message->get_header().substr(0, c.header_start.size()), c.header_start) << c.size;
        EXPECT_EQ(message->get_payload().size(), c.size);
        EXPECT_TRUE(message->get_prepared());
    }
}

TEST(SendQueueUnit, MaskingTwiceRestoresThePayload) {
    SendQueue queue(1 << 20);
    const auto message = queue.reserve_masked(7);
    message->get_raw_payload() = "payload";
    Tamvix::net::apply_mask(*message);
    Tamvix::net::apply_mask(*message);
    EXPECT_EQ(message->get_payload(), "payload");
}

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
