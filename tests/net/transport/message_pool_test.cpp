// The pooled WebSocket messages: what a thread keeps of released messages
// stays bounded, and messages of mixed sizes that follow each other on a
// connection, both ways, arrive with their own bytes.
#include "net/transport/message_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/endpoint_pair.h"
#include "net/transport/writer_transport.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

using Message = net::PooledMessageTypes::message_type;
using Pool = net::MessagePool<Message>;

// Each test runs on a thread of its own, whose pool starts empty.
template <typename Body>
void on_fresh_thread(Body&& body) {
    std::async(std::launch::async, std::forward<Body>(body)).get();
}

TEST(MessagePool, AReleasedMessageIsTakenAgainEmptyWithItsRoom) {
    on_fresh_thread([] {
        const Message* first;
        {
            std::shared_ptr<Message> message = Pool::take();
            first = message.get();
            message->set_header("header");
            message->set_payload(std::string(64 * 1024, 'x'));
            message->set_prepared(true);
        }
        EXPECT_EQ(Pool::kept_count(), 1u);
        EXPECT_GE(Pool::kept_bytes(), 64u * 1024);
        const std::shared_ptr<Message> again = Pool::take();
        EXPECT_EQ(again.get(), first);
        EXPECT_TRUE(again->get_payload().empty());
        EXPECT_GE(again->get_payload().capacity(), 64u * 1024);
        EXPECT_TRUE(again->get_header().empty());
        EXPECT_FALSE(again->get_prepared());
        EXPECT_TRUE(again->get_fin());
        EXPECT_EQ(Pool::kept_count(), 0u);
    });
}

// A peer's largest message is not kept once it has been read, and however
// many messages were out at once, a thread keeps only a few.
TEST(MessagePool, KeepsFewAndNoLargeOnes) {
    on_fresh_thread([] {
        {
            std::shared_ptr<Message> large = Pool::take();
            large->get_raw_payload().reserve(16u << 20);
        }
        EXPECT_EQ(Pool::kept_count(), 0u);
        EXPECT_EQ(Pool::kept_bytes(), 0u);
        {
            std::vector<std::shared_ptr<Message>> out;
            for (int i = 0; i < 64; ++i) {
                out.push_back(Pool::take());
                out.back()->get_raw_payload().reserve(Pool::kLargest);
            }
        }
        EXPECT_LE(Pool::kept_count(), Pool::kCount);
        EXPECT_LE(Pool::kept_bytes(), Pool::kBytes);
        EXPECT_GT(Pool::kept_count(), 0u);
    });
}

// One message released on another thread than the one that took it goes
// to that thread's pool.
TEST(MessagePool, AMessageReleasedElsewhereStaysThere) {
    on_fresh_thread([] {
        std::shared_ptr<Message> message = Pool::take();
        message->set_payload(std::string(1000, 'y'));
        on_fresh_thread([&] {
            message.reset();
            EXPECT_EQ(Pool::kept_count(), 1u);
        });
        EXPECT_EQ(Pool::kept_count(), 0u);
    });
}

class PooledTraffic : public EndpointPair {};

Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Requests of mixed sizes sent without waiting, so that the frames follow
// each other on the socket (large ones read in pieces, small ones often in
// the same read), each echoed back: every echo holds its own request's bytes.
TEST_F(PooledTraffic, MixedSizesBackToBackKeepTheirBytes) {
    start();
    server->register_anon_request_handler(40, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(41).add_param(reader.read_bytes()).build();
    });
    auto client = make_client();
    ASSERT_TRUE(wait_ready());

    const size_t sizes[] = {65000, 1, 30000, 0, 65500, 17, 40000, 3, 16384, 16385, 65500, 200};
    std::vector<Bytes> sent;
    std::vector<std::future<Payload>> echoes;
    for (int round = 0; round < 3; ++round) {
        for (size_t size : sizes) {
            sent.push_back(pattern(size, static_cast<uint8_t>(sent.size())));
            echoes.push_back(client->async_request(PayloadBuilder(40).add_param(sent.back()).build()));
        }
    }
    for (size_t i = 0; i < echoes.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(echoes[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Payload echo = echoes[i].get();
        EXPECT_EQ(echo.op_code, 41);
        EXPECT_EQ(PayloadReader(echo).read_bytes(), sent[i]);
    }
}

}  // namespace
