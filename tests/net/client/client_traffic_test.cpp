// Traffic between the client and the server on loopback: requests both
// ways with their ids, the client's handler precedence, one-way payloads,
// streams opened from either side at both versions, and the size limits.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

// Copies the raw bytes into a string so stream chunks can be compared with literals and written
// into event lines.
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

class ClientTraffic : public EndpointPair {};

}  // namespace

// Each side numbers its own requests: the client's two requests carry ids 0 and 1, and the
// server's first request to the client carries 0 again, independent of the client's count.
TEST_F(ClientTraffic, RequestsBothWaysNumberFromZero) {
    start();
    Mailbox<uint32_t> ids_at_server, ids_at_client;
    // An op handler sees a request with its id in front and never answers it.
    server->register_anon_op_handler(20, [&](net::connection_hdl, Payload p) {
        // The request id is the first uint32 of the parameters, so it reads as 0, then 1, for the
        // two op-20 requests.
        ids_at_server.put(PayloadReader(p).read_uint32());
    });
    server->register_anon_request_handler(21, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(33).add_param(reader.read_string() + " back").build();
    });
    auto client = make_client([&](net::WsClientWrapper& c) {
        c.register_op_handler(30, [&](Payload p) { ids_at_client.put(PayloadReader(p).read_uint32()); });
        c.register_request_handler(31, [](PayloadReader& reader) {
            return PayloadBuilder(34).add_param(reader.read_uint32() + 1).build();
        });
    });
    ASSERT_TRUE(wait_ready());

    // Neither op-20 request is ever answered, so both stay pending until the disconnect below
    // fails them.
    std::future<Payload> first = client->async_request(PayloadBuilder(20).build());
    std::future<Payload> second = client->async_request(PayloadBuilder(20).build());
    EXPECT_EQ(ids_at_server.take().value_or(99), 0u);
    EXPECT_EQ(ids_at_server.take().value_or(99), 1u);
    // The response is the inner payload, with its own op code.
    const Payload response = client->sync_request(PayloadBuilder(21).add_param("there").build());
    EXPECT_EQ(response.op_code, 33);
    EXPECT_EQ(PayloadReader(response).read_string(), "there back");

    const net::connection_hdl hdl = server_side(*client);
    // Never answered; the server fails it when the connection ends.
    std::future<Payload> unanswered = server->async_request(hdl, PayloadBuilder(30).build());
    // The client's op handler reports the server's first request id, which is 0 even though the
    // client has already used 0 and 1.
    EXPECT_EQ(ids_at_client.take().value_or(99), 0u);
    // The client's handler adds one to the parameter, so 41 comes back as 42 under op 34.
    const Payload answer = server->sync_request(hdl, PayloadBuilder(31).add_param(uint32_t{41}).build());
    EXPECT_EQ(answer.op_code, 34);
    EXPECT_EQ(PayloadReader(answer).read_uint32(), 42u);

    client->disconnect();
    // Both pending futures fail with the same error once disconnect() returns.
    EXPECT_ERROR(first.get(), RuntimeError, "Client disconnected");
    EXPECT_ERROR(second.get(), RuntimeError, "Client disconnected");

}

// A waiting thread calls its hook again and again while no response has
// come; a hook that throws ends the wait with its exception at once, and
// the request is forgotten, so that its late response is reported as one
// for an unknown request.
TEST_F(ClientTraffic, AThrowingWaitHookGivesUpTheRequest) {
    start();
    Mailbox<bool> arrived, answer;
    // Blocks the peer's handler until the test releases it, so the waiting side's hook runs
    // several times and gets a chance to throw first.
    auto held_back = [&] {
        arrived.put(true);
        answer.take();
        return PayloadBuilder(1).build();
    };
    auto answered = [] { return PayloadBuilder(2).build(); };
    server->register_anon_request_handler(60, [&](net::connection_hdl, PayloadReader&) { return held_back(); });
    server->register_anon_request_handler(61, [&](net::connection_hdl, PayloadReader&) { return answered(); });
    auto client = make_client([&](net::WsClientWrapper& c) {
        c.register_request_handler(60, [&](PayloadReader&) { return held_back(); });
        c.register_request_handler(61, [&](PayloadReader&) { return answered(); });
    });
    ASSERT_TRUE(wait_ready());
    const net::connection_hdl hdl = server_side(*client);

    struct Side {
        const char* name;
        std::function<Payload(uint16_t, const net::WaitHook&)> request;
        const char* late_line;
    };
    const Side sides[] = {
        {"client", [&](uint16_t op, const net::WaitHook& hook) { return client->sync_request(Payload{op, {}}, hook); },
         "Received response for unknown or already handled request ID: 0"},
        {"server",
         [&](uint16_t op, const net::WaitHook& hook) { return server->sync_request(hdl, Payload{op, {}}, hook); },
         "[SERVER] Received anonymous response for unknown request ID: 0"},
    };
    // The same steps run once with the client waiting and once with the server waiting; the two
    // sides log the late response in different words.
    for (const Side& side : sides) {
        SCOPED_TRACE(side.name);
        StderrCapture err;
        // calls is reset for each side: the hook throws on its third call, and after that the
        // count is past 3, so it never throws again.
        int calls = 0;
        auto hook = [&] {
            if (++calls == 3) throw std::runtime_error("interrupted");
        };
        // The request to op 60 is abandoned on the hook's third call while the peer's handler is
        // still blocked.
        EXPECT_ERROR(side.request(60, hook), std::runtime_error, "interrupted");
        // Confirms that the peer's handler really started before it is released.
        EXPECT_EQ(arrived.take().value_or(false), true);
        // Releases the handler; its op-1 reply now reaches a side that no longer knows request id
        // 0.
        answer.put(true);
        // Answered after the late response, which has then been handled.
        EXPECT_EQ(side.request(61, hook).op_code, 2);
        EXPECT_EQ(count_line(err.lines(), side.late_line), 1u);
    }
    client->disconnect();
}

// On the client, a request handler wins over an op handler for the same op. A second registration
// for an op replaces the first. An empty registration swallows the payload, and only unregistered
// ops reach the default callback.
TEST_F(ClientTraffic, HandlerPrecedenceOnTheClient) {
    start();
    Mailbox<std::string> calls;
    // Builds an op handler that records its label and the size of the payload's parameters.
    auto note = [&calls](const std::string& who) {
        return [&calls, who](Payload p) { calls.put(who + " " + std::to_string(p.parameters.size())); };
    };
    auto client = make_client([&](net::WsClientWrapper& c) {
        c.register_request_handler(40, [&calls](PayloadReader& reader) {
            calls.put("request 40");
            return PayloadBuilder(41).add_param(reader.read_string()).build();
        });
        c.register_op_handler(40, note("op 40"));
        c.register_op_handler(42, note("first 42"));
        c.register_op_handler(42, note("second 42"));
        c.register_op_handler(43, {});  // an empty entry hides the default handler
        c.set_on_payload_callback(note("default"));
        c.register_op_handler(45, [&calls](Payload p) {
            calls.put("op 45 id " + std::to_string(PayloadReader(p).read_uint32()));
        });
    });
    ASSERT_TRUE(wait_ready());
    const net::connection_hdl hdl = server_side(*client);

    // Op 40 has both kinds of handler; the request handler answers, and "op 40" is never recorded.
    const Payload answer = server->sync_request(hdl, PayloadBuilder(40).add_param("q").build());
    EXPECT_EQ(answer.op_code, 41);
    EXPECT_EQ(PayloadReader(answer).read_string(), "q");
    // Op 45 only has an op handler, so it sees the request with its id in front: 1, because the
    // sync request above used 0.
    std::future<Payload> unanswered = server->async_request(hdl, PayloadBuilder(45).build());
    server->send(hdl, PayloadBuilder(42).build());
    server->send(hdl, PayloadBuilder(43).build());
    // Op 44 has no entry and reaches the default callback, which reports 3 parameter bytes for the
    // one-letter string.
    server->send(hdl, PayloadBuilder(44).add_param("x").build());
    // Handled in order of arrival, so once this answer is back all above were handled.
    server->sync_request(hdl, PayloadBuilder(40).add_param("fence").build());

    std::vector<std::string> seen;
    while (auto call = calls.take(0ms)) seen.push_back(*call);
    // "first 42" is missing because it was replaced, and op 43 left no entry because its handler
    // was empty.
    EXPECT_EQ(seen, (std::vector<std::string>{"request 40", "op 45 id 1", "second 42 0", "default 3", "request 40"}));
    // An op handler never replies, so the op-45 request is still pending.
    EXPECT_EQ(unanswered.wait_for(0s), std::future_status::timeout);
}

// One-way payloads in each direction reach the matching op handler unchanged.
TEST_F(ClientTraffic, OneWayPayloadsBothWays) {
    start();
    Mailbox<Payload> at_server, at_client;
    server->register_anon_op_handler(50, [&](net::connection_hdl, Payload p) { at_server.put(std::move(p)); });
    auto client = make_client([&](net::WsClientWrapper& c) {
        c.register_op_handler(51, [&](Payload p) { at_client.put(std::move(p)); });
    });
    ASSERT_TRUE(wait_ready());
    const Payload up = PayloadBuilder(50).add_param("up").add_param(uint32_t{5}).build();
    const Payload down = PayloadBuilder(51).add_param("down").add_param(Bytes{0x00, 0x01, 0xFF}).build();
    client->send(up);
    server->send(server_side(*client), down);
    const auto got_up = at_server.take();
    const auto got_down = at_client.take();
    ASSERT_TRUE(got_up && got_down);
    // Comparing serialized forms checks the op code and every parameter byte, including the 0x00
    // and 0xFF bytes.
    EXPECT_EQ(got_up->serialize(), up.serialize());
    EXPECT_EQ(got_down->serialize(), down.serialize());
}

// The client refuses to send anything whose parameters exceed 65535 bytes. The server sends
// oversized payloads anyway, and the client then rejects them on receipt and drops the connection.
TEST_F(ClientTraffic, SizeLimitsBothWays) {
    start();
    Mailbox<size_t> at_server, at_client;
    server->register_anon_op_handler(80, [&](net::connection_hdl, Payload p) { at_server.put(p.parameters.size()); });
    auto client = make_client([&](net::WsClientWrapper& c) {
        c.register_op_handler(81, [&](Payload p) { at_client.put(p.parameters.size()); });
    });
    ASSERT_TRUE(wait_ready());
    const char* over = "Payload exceeds max_decrypted_payload limit.";

    client->send(Payload{80, Bytes(65535)});
    EXPECT_EQ(at_server.take().value_or(0), 65535u);
    // One byte over is refused before sending, and the server's mailbox stays empty.
    EXPECT_ERROR(client->send(Payload{80, Bytes(65536)}), LogicError, over);
    // The request id takes 6 bytes of the limit.
    std::future<Payload> waiting = client->async_request(Payload{80, Bytes(65529)});
    // 65529 bytes plus the 6-byte id come to 65535, exactly the limit, so the server's op handler
    // sees 65535.
    EXPECT_EQ(at_server.take().value_or(0), 65535u);
    // 65530 plus 6 is 65536, one over.
    EXPECT_ERROR(client->async_request(Payload{80, Bytes(65530)}), LogicError, over);

    const net::connection_hdl hdl = server_side(*client);
    server->send(hdl, Payload{81, Bytes(65535)});
    EXPECT_EQ(at_client.take().value_or(0), 65535u);
    EXPECT_EQ(at_server.size(), 0u);  // nothing over the limit went out

    StderrCapture err;
    server->send(hdl, Payload{81, Bytes(65536)});  // the server sends whatever it is given
    // The client drops the connection on the oversized payload instead of delivering it.
    ASSERT_TRUE(wait_disconnected());
    client->disconnect();  // joins the thread that failed the request
    EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
    EXPECT_EQ(count_line(err.lines(), "Received payload exceeds max_decrypted_payload limit."), 1u);
    EXPECT_EQ(at_client.size(), 0u);
}

// ---- Streams, at a version with stream op codes and at one without -----------

namespace {

// client_versions is what the client offers; op_codes_travel tells whether a stream's op code
// reaches the peer at that version.
struct StreamVersions {
    const char* name;
    std::vector<uint16_t> client_versions;
    bool op_codes_travel;
};
// Lets gtest print the parameter by its name.
void PrintTo(const StreamVersions& versions, std::ostream* out) { *out << versions.name; }

class ClientStreams : public EndpointPair, public ::testing::WithParamInterface<StreamVersions> {
protected:
    struct Arrival {
        std::shared_ptr<Stream> stream;
        std::string via;
    };

    // Registers both an incoming-stream handler and one for op 7, so each arrival records which
    // route delivered it.
    void configure(net::WsServerWrapper& s) override {
        EndpointPair::configure(s);
        s.register_incoming_stream_handler([this](std::shared_ptr<Stream> stream) { at_server(stream, "incoming"); });
        s.register_anon_stream_handler(7, [this](std::shared_ptr<Stream> stream) { at_server(stream, "handler 7"); });
    }

    // The server echoes each chunk with a '!' on the same stream.
    void at_server(const std::shared_ptr<Stream>& stream, const std::string& via) {
        // The handler is stored in the stream itself; capturing the shared_ptr would keep the
        // stream alive through its own handler.
        std::weak_ptr<Stream> weak = stream;
        stream->set_data_handler([this, weak](Bytes data) {
            server_data_.put(text(data));
            data.push_back('!');
            if (auto echo = weak.lock()) echo->write(data);
        });
        stream->set_end_handler([this] { server_data_.put("end"); });
        server_streams_.put({stream, via});
    }

    // Every frame a client stream receives, as one line each.
    void at_client(const std::shared_ptr<Stream>& stream, const std::string& via) {
        stream->set_data_handler([this](Bytes data) { client_events_.put("data " + text(data)); });
        stream->set_end_handler([this] { client_events_.put("end"); });
        stream->set_cancel_handler([this] { client_events_.put("cancel"); });
        client_streams_.put({stream, via});
    }

    // Limits the client to the parameter's versions, so the pair settles on the version under
    // test.
    Config client_config() const {
        Config config = test_config();
        config.supported_versions = GetParam().client_versions;
        return config;
    }
    // The op code the receiving side should see: the sent one when op codes travel, otherwise
    // none.
    std::optional<uint16_t> travelled(uint16_t op_code) const {
        return GetParam().op_codes_travel ? std::optional<uint16_t>(op_code) : std::nullopt;
    }

    Mailbox<Arrival> server_streams_, client_streams_;
    Mailbox<std::string> server_data_, client_events_;
};

}  // namespace

// Streams the client opens get even ids, 0 then 2. Without op codes on the wire, the op-7 stream
// reaches the server's incoming handler instead of handler 7.
TEST_P(ClientStreams, OpenedByTheClient) {
    start();
    auto client = make_client({}, client_config());
    ASSERT_TRUE(wait_ready());
    const std::shared_ptr<Stream> plain = client->start_stream();
    const std::shared_ptr<Stream> coded = client->start_stream(7);
    EXPECT_EQ(plain->get_stream_id(), 0u);
    EXPECT_EQ(coded->get_stream_id(), 2u);
    EXPECT_EQ(plain->get_op_code(), std::nullopt);
    EXPECT_EQ(coded->get_op_code(), std::optional<uint16_t>(7));  // kept locally at either version

    const auto first = server_streams_.take();
    const auto second = server_streams_.take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->stream->get_stream_id(), 0u);
    EXPECT_EQ(first->via, "incoming");
    EXPECT_EQ(first->stream->get_op_code(), std::nullopt);
    EXPECT_EQ(second->stream->get_stream_id(), 2u);
    EXPECT_EQ(second->via, GetParam().op_codes_travel ? "handler 7" : "incoming");
    EXPECT_EQ(second->stream->get_op_code(), travelled(7));

    // Handlers are attached after opening. The server echoes "abc" with '!' before the end
    // arrives.
    at_client(coded, "own");
    coded->write(bytes_of("abc"));
    coded->end();
    EXPECT_EQ(server_data_.take().value_or(""), "abc");
    EXPECT_EQ(server_data_.take().value_or(""), "end");
    EXPECT_EQ(client_events_.take().value_or(""), "data abc!");
}

// Streams the server opens get odd ids, 1 then 3.
TEST_P(ClientStreams, OpenedByTheServer) {
    start();
    auto client = make_client(
        [&](net::WsClientWrapper& c) {
            c.register_incoming_stream_handler([this, &c](std::shared_ptr<Stream> stream) {
                at_client(stream, "incoming");
                // A data callback may open a stream of its own without blocking.
                stream->set_data_handler([this, &c](Bytes data) {
                    client_events_.put("data " + text(data));
                    // The server expects this new stream to get id 0, the client's first own
                    // stream.
                    if (text(data) == "open one") c.start_stream();
                });
            });
            c.register_stream_handler(9, [this](std::shared_ptr<Stream> stream) { at_client(stream, "handler 9"); });
            c.register_op_handler(95, [this](Payload) { client_events_.put("fence"); });
        },
        client_config());
    ASSERT_TRUE(wait_ready());
    const net::connection_hdl hdl = server_side(*client);

    const std::shared_ptr<Stream> plain = server->start_stream(hdl);
    const std::shared_ptr<Stream> coded = server->start_stream(hdl, 9);
    const auto first = client_streams_.take();
    const auto second = client_streams_.take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->stream->get_stream_id(), 1u);
    EXPECT_EQ(first->via, "incoming");
    EXPECT_EQ(first->stream->get_op_code(), std::nullopt);
    EXPECT_EQ(second->stream->get_stream_id(), 3u);
    EXPECT_EQ(second->via, GetParam().op_codes_travel ? "handler 9" : "incoming");
    EXPECT_EQ(second->stream->get_op_code(), travelled(9));

    // Data after an end still arrives; after a cancel it is dropped.
    coded->write(bytes_of("x"));
    coded->end();
    coded->write(bytes_of("after end"));
    coded->cancel();
    coded->write(bytes_of("after cancel"));
    // Frames are handled in order of arrival, so once the fence arrives, "after cancel" would
    // already have shown up if it had been delivered.
    server->send(hdl, PayloadBuilder(95).build());
    std::vector<std::string> events;
    // Exactly five events are taken; a delivered "after cancel" would sit before the fence and
    // fail the comparison.
    for (int i = 0; i < 5; ++i) events.push_back(client_events_.take().value_or("nothing"));
    EXPECT_EQ(events, (std::vector<std::string>{"data x", "end", "data after end", "cancel", "fence"}));

    // The client writes back on a stream the server opened.
    plain->set_data_handler([this](Bytes data) { server_data_.put(text(data)); });
    first->stream->write(bytes_of("up"));
    EXPECT_EQ(server_data_.take().value_or(""), "up");
    plain->write(bytes_of("open one"));
    EXPECT_EQ(client_events_.take().value_or(""), "data open one");
    const auto opened = server_streams_.take();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->stream->get_stream_id(), 0u);
}

// Each test runs at both versions, and the parameter's name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Versions, ClientStreams,
                         ::testing::Values(StreamVersions{"V1_1", {V1_1, V1_0}, true},
                                           StreamVersions{"V1_0", {V1_0}, false}),
                         [](const ::testing::TestParamInfo<StreamVersions>& info) { return info.param.name; });
