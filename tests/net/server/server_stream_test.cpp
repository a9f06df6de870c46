// Streams on the server: the ids and start frames it sends, the frames it
// receives, the handlers that receive streams clients open, and streams
// that outlive their connection or their server.
#include <gtest/gtest.h>

#include <thread>

#include "core/exceptions.h"
#include "support/server_fixture.h"
#include "support/stream_frames.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

void expect_frame(const Payload& got, const Payload& expected) {
    EXPECT_EQ(got.op_code, expected.op_code);
    EXPECT_EQ(got.parameters, expected.parameters);
}

class ServerStream : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        s.set_on_open_callback([this](net::connection_hdl hdl) { opened.add(hdl); });
        s.register_incoming_stream_handler([this](std::shared_ptr<Stream> stream) {
            announced.add({"incoming", stream});
        });
        s.register_stream_handler(7, [this](std::shared_ptr<Stream> stream) { announced.add({"op 7", stream}); });
        s.register_anon_stream_handler(7, [this](std::shared_ptr<Stream> stream) {
            announced.add({"anon op 7", stream});
        });
        s.register_stream_handler(9, nullptr);  // takes its streams and announces nothing
    }
    // The streams announced to the handlers, and the events of those the test listens to.
    std::shared_ptr<Stream> announced_stream(size_t index) {
        EXPECT_TRUE(announced.wait_count(index + 1));
        const auto all = announced.items();
        return index < all.size() ? all[index].second : nullptr;
    }
    void listen(Stream& stream, const std::string& name) {
        stream.set_data_handler(
            [this, name](Bytes data) { events.add(name + " data " + std::string(data.begin(), data.end())); });
        stream.set_end_handler([this, name] { events.add(name + " end"); });
        stream.set_cancel_handler([this, name] { events.add(name + " cancel"); });
    }
    Recorder<net::connection_hdl> opened;
    Recorder<std::pair<std::string, std::shared_ptr<Stream>>> announced;
    Recorder<std::string> events;
};

}  // namespace

// One counter numbers the server's streams on all connections; the op code
// goes into the start frame only above version 1.0.
TEST_F(ServerStream, IdsAndStartFrames) {
    start();
    auto newer = established();
    auto older = established("::1", std::nullopt, {V1_0});
    ASSERT_TRUE(newer && older);
    const auto first = server->start_stream(hdl_of(*newer));
    const auto second = server->start_stream(hdl_of(*older), 7);
    const auto third = server->start_stream(hdl_of(*newer), 7);
    EXPECT_EQ(first->get_stream_id(), 1u);
    EXPECT_EQ(second->get_stream_id(), 3u);
    EXPECT_EQ(third->get_stream_id(), 5u);
    EXPECT_EQ(first->get_op_code(), std::nullopt);
    EXPECT_EQ(second->get_op_code(), 7);  // kept locally although the frame does not carry it

    first->write(bytes_of("down"));
    first->end();
    third->cancel();
    const auto at_newer = sync(*newer);
    const auto at_older = sync(*older);
    ASSERT_TRUE(at_newer && at_older);
    ASSERT_EQ(at_newer->size(), 5u);
    expect_frame(at_newer->at(0), start_frame(1));
    expect_frame(at_newer->at(1), start_frame(5, 7));
    expect_frame(at_newer->at(2), data_frame(1, "down"));
    expect_frame(at_newer->at(3), end_frame(1));
    expect_frame(at_newer->at(4), cancel_frame(5));
    ASSERT_EQ(at_older->size(), 1u);
    expect_frame(at_older->at(0), start_frame(3));

    // A connection still in its handshake has no session to open one on.
    auto waiting = connect();
    ASSERT_TRUE(opened.wait_count(3));
    const net::connection_hdl in_handshake = opened.items()[2];
    EXPECT_ERROR(server->start_stream(in_handshake, 7), LogicError, "Session not found for this connection.");
    EXPECT_ERROR(server->start_stream(in_handshake), LogicError, "Session not ready for sending data.");
}

TEST_F(ServerStream, FramesFromTheClient) {
    start();
    auto client = established();
    ASSERT_TRUE(client);
    client->send_payload(start_frame(2));
    const auto stream = announced_stream(0);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->get_stream_id(), 2u);
    listen(*stream, "2");

    // Data after the end still arrives; after the cancel it is dropped, as
    // are frames for ids nobody opened.
    for (const Payload& frame : {data_frame(2, "a"), end_frame(2), data_frame(2, "b"), cancel_frame(2),
                                 data_frame(2, "c"), data_frame(40, "x"), end_frame(40), cancel_frame(40)})
        client->send_payload(frame);
    // The same id again replaces the stream: only the newer one hears more.
    client->send_payload(start_frame(4));
    const auto replaced = announced_stream(1);
    ASSERT_TRUE(replaced);
    listen(*replaced, "4 first");
    client->send_payload(start_frame(4));
    const auto replacement = announced_stream(2);
    ASSERT_TRUE(replacement);
    listen(*replacement, "4 second");
    client->send_payload(data_frame(4, "y"));
    ASSERT_TRUE(sync(*client));

    const std::vector<std::string> expected = {"2 data a", "2 end", "2 data b", "2 cancel", "4 second data y"};
    EXPECT_EQ(events.items(), expected);
    EXPECT_TRUE(client->is_open());
}

TEST_F(ServerStream, HandlersByOpCodeAndSessionKind) {
    start();
    auto authenticated = established("::1", Crypto::generate_sign_keypair());
    auto anonymous = established();
    auto older = established("127.0.0.1", std::nullopt, {V1_0});
    ASSERT_TRUE(authenticated && anonymous && older);
    authenticated->send_payload(start_frame(2, 7));
    authenticated->send_payload(start_frame(4, 8));  // no entry for 8: the fallback
    authenticated->send_payload(start_frame(6, 9));  // an empty entry: nobody
    authenticated->send_payload(start_frame(8));     // no op code: the fallback
    ASSERT_TRUE(sync(*authenticated));
    anonymous->send_payload(start_frame(2, 7));
    anonymous->send_payload(start_frame(4, 9));  // the anonymous table has no 9
    ASSERT_TRUE(sync(*anonymous));
    // A 1.0 peer that sends an op code anyway has it taken.
    older->send_payload(start_frame(2, 7));
    ASSERT_TRUE(sync(*older));

    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"op 7", 2}, {"incoming", 4}, {"incoming", 8}, {"anon op 7", 2}, {"incoming", 4}, {"anon op 7", 2}};
    const auto got = announced.items();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << i;
        EXPECT_EQ(got[i].second->get_stream_id(), expected[i].second) << i;
    }
    EXPECT_EQ(got.back().second->get_op_code(), 7);
}

// Stream callbacks run with no server lock held: one may open a stream on
// its own connection and write to it.
TEST_F(ServerStream, DataCallbackOpensAStreamOnTheSameConnection) {
    start();
    auto client = established();
    ASSERT_TRUE(client);
    const net::connection_hdl hdl = hdl_of(*client);
    client->send_payload(start_frame(2));
    const auto stream = announced_stream(0);
    ASSERT_TRUE(stream);
    Recorder<std::shared_ptr<Stream>> replies;
    stream->set_data_handler([&, self = server.get()](Bytes data) {
        auto reply = self->start_stream(hdl);
        reply->write(data);
        replies.add(reply);
    });
    client->send_payload(data_frame(2, "ping?"));
    const auto frames = sync(*client);
    ASSERT_TRUE(frames && replies.wait_count(1));
    const uint32_t id = replies.items()[0]->get_stream_id();
    ASSERT_EQ(frames->size(), 2u);
    expect_frame(frames->at(0), start_frame(id));
    expect_frame(frames->at(1), data_frame(id, "ping?"));
    // Still usable from another thread afterwards.
    replies.items()[0]->end();
    const auto ended = client->next_payload();
    ASSERT_TRUE(ended);
    expect_frame(*ended, end_frame(id));
    stream->set_data_handler(nullptr);
}

TEST_F(ServerStream, StreamsOutliveTheirConnectionAndServer) {
    start();
    auto client = established();
    ASSERT_TRUE(client);
    client->send_payload(start_frame(2));
    const auto theirs = announced_stream(0);
    const auto ours = server->start_stream(hdl_of(*client));
    ASSERT_TRUE(theirs);
    client.reset();
    ASSERT_TRUE(eventually([&] { return server->table_sizes().stream_connections == 0; }));
    // The connection's streams left the table without a callback.
    EXPECT_TRUE(events.items().empty());
    EXPECT_ERROR(ours->write(bytes_of("x")), LogicError, "Session not ready for sending data.");
    EXPECT_ERROR(theirs->write(bytes_of("x")), LogicError, "Anonymous session not ready for sending data.");

    server.reset();
    for (const auto& stream : {ours, theirs}) {
        EXPECT_ERROR(stream->write(bytes_of("x")), LogicError, "Server is no longer available.");
        EXPECT_ERROR(stream->end(), LogicError, "Server is no longer available.");
        EXPECT_ERROR(stream->cancel(), LogicError, "Server is no longer available.");
    }
}

// A write under way while the server is destroyed either completes before
// the server lets go of its streams or is refused after; it never reaches
// a destroyed server.
TEST_F(ServerStream, WriteRacingTheServerDestruction) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        start();
        auto client = established();
        ASSERT_TRUE(client);
        const auto stream = server->start_stream(hdl_of(*client));
        std::atomic<bool> writing{false};
        std::string refusal;
        std::thread writer([&] {
            for (;;) {
                try {
                    stream->write(bytes_of("racing"));
                    writing = true;
                } catch (const std::exception& error) {
                    refusal = error.what();
                    return;
                }
            }
        });
        EXPECT_TRUE(eventually([&] { return writing.load(); }));
        server.reset();
        writer.join();
        EXPECT_EQ(refusal, "Server is no longer available.");
    }
}
