// Pings from a peer that never reads. Each endpoint keeps at most one pong
// waiting, answering the latest ping once it is written, so such a peer
// cannot make it queue a pong per ping; and pings are no activity that
// keeps an idle session open.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "support/endpoint_pair.h"
#include "support/protocol_peer.h"
#include "support/raw_server.h"
#include "support/server_fixture.h"

namespace tamvix_test {
namespace {

// Far more pong bytes than the kernel's buffers on the way can hold (pongs
// written at once go into them, up to some 7 MB on loopback).
constexpr int kPings = 200000;

// 125 bytes, the largest a ping may carry, numbered.
std::string ping_payload(int n) {
    std::string payload = std::to_string(n);
    payload.resize(125, '.');
    return payload;
}

struct Pongs {
    int count = 0;
    std::string last;
};

// Reads what the endpoint sent until it has been quiet for a while.
Pongs read_pongs(FrameReader& reader) {
    Pongs pongs;
    while (const std::optional<RawFrame> frame = reader.next(1000)) {
        if (frame->opcode != 0xA) continue;
        ++pongs.count;
        pongs.last = frame->payload;
    }
    return pongs;
}

class PingFloodTest : public ServerTest {};

TEST_F(PingFloodTest, TheServerKeepsOnePongWaitingForAPeerThatDoesNotRead) {
    start();
    NonReadingPeer peer(port, keys.public_key);
    ASSERT_TRUE(peer.ready());
    std::string burst;
    for (int n = 0; n < kPings; ++n) burst += raw_frame(0x9, ping_payload(n), true);
    ASSERT_TRUE(write_all(peer.fd(), burst));
    FrameReader reader(peer.fd());
    const Pongs pongs = read_pongs(reader);
    EXPECT_LT(pongs.count, kPings / 2) << "a pong was queued for every ping";
    EXPECT_EQ(pongs.last, ping_payload(kPings - 1)) << "the latest ping went unanswered";
}

TEST_F(PingFloodTest, PingsAreNoActivityForTheIdleTimeout) {
    Tamvix::Config config = test_config();
    config.timeouts.idle_ms = 300;
    config.timeouts.check_interval_ms = 100;
    start(config);
    NonReadingPeer peer(port, keys.public_key);
    ASSERT_TRUE(peer.ready());
    for (int n = 0; n < 30 && peer.ping("still here"); ++n) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(eventually([&] { return server->table_sizes().anon_sessions == 0; }))
        << "pings kept an idle session open";
}

TEST(ClientPingFlood, TheClientKeepsOnePongWaitingForAServerThatDoesNotRead) {
    RawServer hostile(4096);
    // No hello comes: the handshake timeout must not end the flood early.
    Tamvix::Config config = test_config();
    config.timeouts.enabled = false;
    auto client = new_client(Tamvix::Crypto::generate_sign_keypair().public_key, config);
    client->connect(hostile.uri());
    ASSERT_TRUE(hostile.accept_upgrade());
    ASSERT_TRUE(hostile.answer_upgrade());
    std::string burst;
    for (int n = 0; n < kPings; ++n) burst += raw_frame(0x9, ping_payload(n), false);
    ASSERT_TRUE(hostile.write(burst));
    const Pongs pongs = read_pongs(hostile.reader());
    EXPECT_LT(pongs.count, kPings / 2) << "a pong was queued for every ping";
    EXPECT_EQ(pongs.last, ping_payload(kPings - 1)) << "the latest ping went unanswered";
}

}  // namespace
}  // namespace tamvix_test
