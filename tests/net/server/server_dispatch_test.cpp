// Established connections: which handler a payload reaches, requests and
// responses in both directions, the sending operations and their refusals,
// the message rate and payload size limits, bad packets that cost only
// themselves, and many threads sending to one connection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/transport/frame_writer.h"
#include "support/server_fixture.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

// A client's answer to a server request: kResponse carrying the request id as a uint32, then the
// whole answer serialized as one bytes parameter, the same layout the test reads back from the
// server's own responses.
Payload response_to(uint32_t request_id, const Payload& answer) {
    return PayloadBuilder(kResponse).add_param(request_id).add_param(answer.serialize()).build();
}

// The server puts the request id first, ahead of the caller's own parameters, so one uint32 read
// yields it.
uint32_t request_id_of(const Payload& request) { return PayloadReader(request).read_uint32(); }

// Lets a test run the same steps once for an anonymous and once for an authenticated session.
enum class Kind { anonymous, authenticated };

// Which handler saw which payload.
struct Seen {
    std::string handler;
    // Always 0 for a request handler, which is given a reader rather than the payload.
    uint16_t op_code;
    // For op handlers every parameter; for request handlers only what remains after the server has
    // read the id.
    Bytes parameters;
};

// Fills the authenticated and the anonymous handler tables with recorders that log into seen, so a
// test learns which entry a payload reached.
class ServerDispatch : public ServerTest {
protected:
    // Records the handler's name together with the payload's op code and all of its parameters.
    net::WsServerWrapper::OpHandler op(std::string name) {
        return [this, name](net::connection_hdl, Payload payload) {
            seen.add({name, payload.op_code, payload.parameters});
        };
    }
    // Records what the reader still holds, then answers with op code 0x4321 carrying its own name,
    // so the reply shows which request handler ran.
    net::WsServerWrapper::RequestHandler request(std::string name) {
        return [this, name](net::connection_hdl, PayloadReader& reader) {
            seen.add({name, 0, reader.remaining_bytes()});
            return PayloadBuilder(0x4321).add_param(name).build();
        };
    }
    // Op codes: 1 request and op handler, 2 op handler, 3 nothing (default),
    // 4 an empty request entry over an op handler, 5 an empty op entry,
    // 6 only in the anonymous tables, 7 only in the authenticated ones.
    void configure(net::WsServerWrapper& s) override {
        s.register_request_handler(1, request("request"));
        s.register_op_handler(1, op("op"));
        s.register_op_handler(2, op("op"));
        // An empty request entry: the cases expect op 4 to reach neither the op handler registered
        // next nor the default.
        s.register_request_handler(4, nullptr);
        s.register_op_handler(4, op("op"));
        // An empty op entry: op 5 reaches no handler, not even the default.
        s.register_op_handler(5, nullptr);
        // Op 7 exists only in the authenticated table; anonymous sessions fall to their default
        // for it.
        s.register_op_handler(7, op("op"));
        // The authenticated default, for op codes with no entry at all, such as 3 and 6.
        s.set_on_payload_callback(op("default"));

        s.register_anon_request_handler(1, request("anon request"));
        s.register_anon_op_handler(1, op("anon op"));
        s.register_anon_op_handler(2, op("anon op"));
        s.register_anon_request_handler(4, nullptr);
        s.register_anon_op_handler(4, op("anon op"));
        s.register_anon_op_handler(5, nullptr);
        // Op 6 exists only in the anonymous table.
        s.register_anon_op_handler(6, op("anon op"));
        // The anonymous default; the two defaults are separate, so a payload never reaches the
        // other kind's handler.
        s.set_anon_default_payload_handler(op("anon default"));
    }
    Recorder<Seen> seen;
};

}  // namespace

// Each case names the handler each session kind should reach; every payload is shaped like a
// request, so request handlers and op handlers alike can read it.
TEST_F(ServerDispatch, HandlerPrecedenceAndSessionKinds) {
    start();
    const struct {
        uint16_t op_code;
        const char* authenticated;  // empty: nothing is called
        const char* anonymous;
    } cases[] = {
        {1, "request", "anon request"},
        {2, "op", "anon op"},
        {3, "default", "anon default"},
        {4, "", ""},
        {5, "", ""},
        {6, "default", "anon op"},
        {7, "op", "anon default"},
    };
    const Payload inner = payload_of(0, "x");
    for (const Kind kind : {Kind::authenticated, Kind::anonymous}) {
        const bool anonymous = kind == Kind::anonymous;
        SCOPED_TRACE(anonymous ? "anonymous" : "authenticated");
        // established() without a key pair makes an anonymous session; with one, an authenticated
        // session over ::1.
        auto client = anonymous ? established() : established("::1", Crypto::generate_sign_keypair());
        ASSERT_TRUE(client);
        // seen keeps the entries from the earlier session kind, so only those recorded from here
        // on are compared.
        const size_t before = seen.size();
        // Shaped like a request: request id 9, then the caller's parameter.
        for (const auto& each : cases)
            client->send_payload(
                PayloadBuilder(each.op_code).add_param(uint32_t{9}).add_param(std::string("x")).build());
        // The sync round trip ensures all seven payloads were handled; its result holds what the
        // client received meanwhile.
        const auto replies = sync(*client);
        ASSERT_TRUE(replies);

        std::vector<Seen> expected;
        for (const auto& each : cases) {
            const std::string name = anonymous ? each.anonymous : each.authenticated;
            // Ops 4 and 5 reach nothing, so they add no expected entry.
            if (name.empty()) continue;
            const bool is_request = name.find("request") != std::string::npos;
            // A request handler reads past the id; the others get every parameter.
            Payload sent = PayloadBuilder(each.op_code).add_param(uint32_t{9}).add_param(std::string("x")).build();
            // A request handler's entry has op code 0 and only the string parameter, whose
            // encoding a throwaway builder gives: op 1 expects ("request", 0, encoded "x"), while
            // op 2 expects ("op", 2, id 9 followed by "x").
            expected.push_back(
                {name, is_request ? uint16_t{0} : each.op_code,
                 is_request ? PayloadBuilder(0).add_param(std::string("x")).build().parameters : sent.parameters});
        }
        const std::vector<Seen> all = seen.items();
        // Only the entries from this session kind, in the order they were handled.
        const std::vector<Seen> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].handler, expected[i].handler);
            EXPECT_EQ(got[i].op_code, expected[i].op_code) << got[i].handler;
            EXPECT_EQ(got[i].parameters, expected[i].parameters) << got[i].handler;
        }
        // Only the request handler answered, with its own op code inside.
        ASSERT_EQ(replies->size(), 1u);
        // The reply is kResponse with id 9, then the request handler's own payload serialized: op
        // 0x4321 holding its name.
        PayloadReader reply(replies->at(0));
        EXPECT_EQ(replies->at(0).op_code, kResponse);
        EXPECT_EQ(reply.read_uint32(), 9u);
        const Payload answer = Payload::deserialize(reply.read_bytes());
        EXPECT_EQ(answer.op_code, 0x4321);
        EXPECT_EQ(PayloadReader(answer).read_string(), anonymous ? "anon request" : "request");
    }

    // A handler registered while the server runs serves the next payload.
    server->register_op_handler(3, op("late"));
    auto client = established("127.0.0.1", Crypto::generate_sign_keypair());
    ASSERT_TRUE(client);
    client->send_payload(payload_of(3, ""));
    ASSERT_TRUE(sync(*client));
    // Op 3 went to the default before; registering while the server runs makes the next
    // authenticated op 3 reach the new handler.
    EXPECT_EQ(seen.items().back().handler, "late");
}

// Request ids come from one counter for all connections, from 0; both
// directions carry the response's own op code.
TEST_F(ServerDispatch, RequestIdsAndResponses) {
    start();
    const KeyPair identity = Crypto::generate_sign_keypair();
    auto anonymous = established();
    auto authenticated = established("::1", identity);
    ASSERT_TRUE(anonymous && authenticated);

    // The anonymous connection's request is made first and takes id 0; the other connection's
    // takes 1, showing one counter across connections.
    std::future<Payload> first = server->async_request(hdl_of(*anonymous), payload_of(0x30, "first"));
    std::future<Payload> second = server->async_request(hdl_of(*authenticated), payload_of(0x31, "second"));
    const auto at_anonymous = anonymous->next_payload();
    const auto at_authenticated = authenticated->next_payload();
    ASSERT_TRUE(at_anonymous && at_authenticated);
    EXPECT_EQ(at_anonymous->op_code, 0x30);
    // A 2-byte parameter length of 4, then id 0 as four bytes, at the start of the parameters.
    const Bytes id_zero = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    EXPECT_TRUE(std::equal(id_zero.begin(), id_zero.end(), at_anonymous->parameters.begin()));
    PayloadReader reader(*at_authenticated);
    EXPECT_EQ(reader.read_uint32(), 1u);
    EXPECT_EQ(reader.read_string(), "second");

    const Payload answer = PayloadBuilder(0x7777).add_param(std::string("answer")).add_param(uint16_t{5}).build();
    // The answer has two parameters and its own op code, and the future must yield it whole.
    anonymous->send_payload(response_to(0, answer));
    authenticated->send_payload(response_to(1, payload_of(0x7778, "other")));
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    const Payload got = first.get();
    EXPECT_EQ(got.op_code, answer.op_code);
    EXPECT_EQ(got.parameters, answer.parameters);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get().op_code, 0x7778);

    // Synchronous, by identity, from an application thread.
    auto waiting = std::async(std::launch::async, [&] {
        // sync_request_to_identity blocks until its answer arrives, so it runs on its own thread
        // while the client answers below.
        return server->sync_request_to_identity(identity.public_key, payload_of(0x32, "third"));
    });
    const auto third = authenticated->next_payload();
    ASSERT_TRUE(third);
    // The third request in the server's life gets id 2.
    EXPECT_EQ(request_id_of(*third), 2u);
    authenticated->send_payload(response_to(2, payload_of(0x7779, "")));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().op_code, 0x7779);
}

// For each kind, three stray responses are each logged once, and none closes the connection.
TEST_F(ServerDispatch, ResponsesNobodyWaitsForAreReported) {
    start();
    for (const Kind kind : {Kind::anonymous, Kind::authenticated}) {
        const bool anonymous = kind == Kind::anonymous;
        SCOPED_TRACE(anonymous ? "anonymous" : "authenticated");
        const std::string prefix =
            anonymous ? "[SERVER] Received anonymous response for " : "[SERVER] Received response for ";
        auto client = anonymous ? established() : established("::1", Crypto::generate_sign_keypair());
        ASSERT_TRUE(client);
        StderrCapture capture;
        const Payload answer = payload_of(0x33, "late");
        client->send_payload(response_to(5, answer));  // no request ever went to this connection
        ASSERT_TRUE(sync(*client));

        // Once this request is pending the connection is known, so the id+1000 answer is reported
        // by its id, not as an unknown connection.
        std::future<Payload> pending = server->async_request(hdl_of(*client), payload_of(0x34, "q"));
        const auto request = client->next_payload();
        ASSERT_TRUE(request);
        const uint32_t id = request_id_of(*request);
        client->send_payload(response_to(id + 1000, answer));
        client->send_payload(response_to(id, answer));
        client->send_payload(response_to(id, answer));  // answered twice
        ASSERT_TRUE(sync(*client));
        ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
        // The first of the two answers to id fulfilled the future.
        EXPECT_EQ(pending.get().op_code, 0x33);
        EXPECT_TRUE(client->is_open());

        const auto lines = capture.lines();
        EXPECT_EQ(count_line(lines, prefix + "unknown connection"), 1u);
        EXPECT_EQ(count_line(lines, prefix + "unknown request ID: " + std::to_string(id + 1000)), 1u);
        // The second answer to id found it already removed and was logged once.
        EXPECT_EQ(count_line(lines, prefix + "unknown request ID: " + std::to_string(id)), 1u);
    }
}

// Two waiters on one connection; both fail with the same error when the client goes away.
TEST_F(ServerDispatch, PendingRequestsFailWhenTheClientLeavesOrTheServerStops) {
    start();
    auto leaving = established();
    auto staying = established("::1");
    ASSERT_TRUE(leaving && staying);
    const net::connection_hdl leaving_hdl = hdl_of(*leaving);
    std::future<Payload> asynchronous = server->async_request(leaving_hdl, payload_of(0x35, ""));
    auto synchronous =
        std::async(std::launch::async, [&] { return server->sync_request(leaving_hdl, payload_of(0x36, "")); });
    // Both requests have left once the client holds them.
    ASSERT_TRUE(leaving->next_payload());
    // Waiting for both requests to arrive ensures they were sent before the client is reset, so
    // the failures below come from the disconnect.
    ASSERT_TRUE(leaving->next_payload());
    leaving.reset();
    // Looked at once the server has let go of its side of both requests:
    // ThreadSanitizer cannot see the standard library's count of references
    // to the exception they share.
    ASSERT_TRUE(eventually([&] { return server->table_sizes().pending_connections == 0; }));
    // The future from async_request and the one from std::async both end with the same
    // RuntimeError.
    for (std::future<Payload>* waiter : {&asynchronous, &synchronous}) {
        ASSERT_EQ(waiter->wait_for(5s), std::future_status::ready);
        EXPECT_ERROR(waiter->get(), RuntimeError, "Client disconnected");
    }

    std::future<Payload> at_stop = server->async_request(hdl_of(*staying), payload_of(0x37, ""));
    server->stop();
    // stop has already failed the pending request when it returns, so no waiting is needed.
    ASSERT_EQ(at_stop.wait_for(0s), std::future_status::ready);
    EXPECT_ERROR(at_stop.get(), RuntimeError, "Server is stopping");
}

// Only the network thread could deliver the answer: waiting there would
// be forever, so the call is refused before anything is sent.
TEST_F(ServerTest, SyncRequestsAreRefusedOnTheServerThread) {
    // The handler catches each refusal, so both calls are tried and recorded in order.
    Recorder<std::string> refusals;
    const KeyPair identity = Crypto::generate_sign_keypair();
    start();
    server->register_anon_op_handler(0x50, [&, self = server.get()](net::connection_hdl hdl, Payload) {
        for (int i = 0; i < 2; ++i) {
            try {
                // i 0 tries the request by handle and i 1 the one by identity; this identity was
                // never connected, yet the refusal text is the thread one, so the thread check
                // comes first.
                if (i == 0)
                    self->sync_request(hdl, payload_of(0x51, ""));
                else
                    self->sync_request_to_identity(identity.public_key, payload_of(0x51, ""));
            } catch (const LogicError& error) {
                refusals.add(error.what());
            }
        }
    });
    auto client = established();
    ASSERT_TRUE(client);
    client->send_payload(payload_of(0x50, ""));
    const auto sent_meanwhile = sync(*client);
    ASSERT_TRUE(sent_meanwhile);
    // Nothing reached the client, so the refused calls sent nothing.
    EXPECT_TRUE(sent_meanwhile->empty());
    const std::vector<std::string> expected(2, "Synchronous requests cannot be made from the server thread.");
    EXPECT_EQ(refusals.items(), expected);
}

class ServerSending : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        // Recording opened handles gives the test a handle to a connection still in its handshake.
        s.set_on_open_callback([this](net::connection_hdl hdl) { opened.add(hdl); });
    }
    Recorder<net::connection_hdl> opened;
};

TEST_F(ServerSending, EachOperationReachesItsKindOfSession) {
    start();
    const Payload message = payload_of(0x40, "m");
    auto waiting = connect();
    ASSERT_TRUE(opened.wait_count(1));
    // Open but without a hello: every kind of send is refused.
    const net::connection_hdl in_handshake = opened.items()[0];
    EXPECT_ERROR(server->send(in_handshake, message), LogicError, "Session not ready for sending data.");
    EXPECT_ERROR(server->send_anonymous(in_handshake, message), LogicError,
                 "Anonymous session not ready for sending data.");
    EXPECT_ERROR(server->async_request(in_handshake, message), LogicError, "Session not ready for sending requests.");
    const PublicKey stranger = Crypto::generate_sign_keypair().public_key;
    EXPECT_ERROR(server->send_to_identity(stranger, message), LogicError, "Identity is not connected.");
    EXPECT_ERROR(server->async_request_to_identity(stranger, message), LogicError, "Identity is not connected.");
    // The refused async_request left no pending entry behind.
    EXPECT_EQ(server->table_sizes().pending_connections, 0u);

    auto authenticated = established("::1", Crypto::generate_sign_keypair());
    auto anonymous = established();
    ASSERT_TRUE(authenticated && anonymous);
    // send_anonymous refuses an authenticated session even though that session is ready.
    EXPECT_ERROR(server->send_anonymous(hdl_of(*authenticated), message), LogicError,
                 "Anonymous session not ready for sending data.");
    server->send(hdl_of(*authenticated), message);
    // send reaches anonymous sessions as well.
    server->send(hdl_of(*anonymous), message);
    server->send_anonymous(hdl_of(*anonymous), message);
    // send_response with id 12 becomes the anonymous session's third payload.
    server->send_response(hdl_of(*anonymous), 12, message);
    const auto at_authenticated = sync(*authenticated);
    const auto at_anonymous = sync(*anonymous);
    ASSERT_TRUE(at_authenticated && at_anonymous);
    EXPECT_EQ(at_authenticated->size(), 1u);
    // The authenticated session got only send; the anonymous one got send, send_anonymous and the
    // response, in that order.
    ASSERT_EQ(at_anonymous->size(), 3u);
    PayloadReader response(at_anonymous->at(2));
    EXPECT_EQ(response.read_uint32(), 12u);
    EXPECT_EQ(Payload::deserialize(response.read_bytes()).parameters, message.parameters);
}

// Packets of one connection leave in counter order whatever the number of
// sending threads: one overtaken by a higher counter would be refused by
// the client as a replay.
TEST_F(ServerSending, EightThreadsSendToOneConnectionInCounterOrder) {
    start();
    auto client = established();
    ASSERT_TRUE(client);
    const net::connection_hdl hdl = hdl_of(*client);
    // 8 threads of 10000 each make 80000 payloads, each carrying its sender number and sequence
    // number.
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kEach = 10000;
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            // Faster than the peer reads: a send the queue refuses takes no
            // counter and queues nothing, and is made again.
            for (uint32_t i = 0; i < kEach; ++i)
                for (const Payload payload = PayloadBuilder(0x41).add_param(t).add_param(i).build();;) {
                    try {
                        server->send(hdl, payload);
                        break;
                    } catch (const net::SendQueueFull&) {
                        // Back off briefly, then retry the same payload, which keeps its place in
                        // the sender's sequence.
                        std::this_thread::sleep_for(1ms);
                    }
                }
        });
    }
    // The next sequence number expected from each sender: senders may interleave, but each one's
    // payloads must arrive in order.
    std::vector<uint32_t> next(kThreads, 0);
    std::string failure;
    // Stops at the first failure; each payload is awaited at most 10 seconds.
    for (uint32_t n = 0; n < kThreads * kEach && failure.empty(); ++n) {
        try {
            const auto payload = client->next_payload(10s);
            if (!payload) {
                failure = "payload " + std::to_string(n) + " did not arrive";
                break;
            }
            PayloadReader reader(*payload);
            const uint32_t t = reader.read_uint32();
            const uint32_t i = reader.read_uint32();
            // t is checked before next[t] is indexed, so a bad sender number is reported instead
            // of being used as an index.
            if (t >= kThreads || i != next[t])
                failure = "out of order from sender " + std::to_string(t);
            else
                ++next[t];
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    // Joined before the checks, so no sender outlives the objects it uses.
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(failure, "");
    // Every sender's 10000 payloads arrived.
    EXPECT_EQ(next, std::vector<uint32_t>(kThreads, kEach));
}

// Payloads from anonymous sessions all reach the default handler and are recorded whole.
class ServerLimits : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        s.set_anon_default_payload_handler([this](net::connection_hdl, Payload payload) { handled.add(payload); });
    }
    Recorder<Payload> handled;
};

// About burst_size messages pass at once (one more for every token the
// refill adds meanwhile); the first refused one closes, and nothing behind
// it is handled.
TEST_F(ServerLimits, MessageRateBurst) {
    Config config = test_config();
    config.rate_limit.messages_per_second = 100;
    config.rate_limit.burst_size = 200;
    start(config);
    auto client = connect();
    ASSERT_TRUE(client->handshake(keys.public_key));  // no sync: that would take a token
    constexpr uint32_t kSent = 400;
    std::vector<Bytes> packets;
    // Sealed in advance, so the 400 packets go out back to back, far faster than the refill of 100
    // per second.
    for (uint32_t i = 0; i < kSent; ++i) packets.push_back(client->seal(PayloadBuilder(0x60).add_param(i).build()));
    const auto began = std::chrono::steady_clock::now();
    for (const Bytes& packet : packets) client->send_binary(packet);
    expect_closed(*client, 1008, "Message rate limit exceeded");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const std::vector<Payload> got = handled.items();
    // At least the burst of 200 passes before the first refusal.
    EXPECT_GE(got.size(), 200u);
    // The upper bound adds the tokens refilled while sending: 0.05 s of sending, for example,
    // allows 200 + 5 + 1 = 206.
    EXPECT_LE(got.size(), 200u + static_cast<size_t>(100 * seconds) + 1);
    // Fewer than all 400: the refusal stopped the rest.
    EXPECT_LT(got.size(), kSent);
    // The handled ones are exactly packets 0, 1, 2 and onward in order, so nothing behind the
    // refused one was handled.
    for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(PayloadReader(got[i]).read_uint32(), i);
}

TEST_F(ServerLimits, PayloadSizeLimit) {
    // Each limit starts a fresh server with its own config.
    for (const uint32_t limit : {65535u, 1000u}) {
        SCOPED_TRACE(limit);
        Config config = test_config();
        config.message_limits.max_decrypted_payload = limit;
        start(config);
        const size_t before = handled.size();
        auto client = established();
        ASSERT_TRUE(client);
        // One parameter: a 2-byte length, then the bytes.
        client->send_payload(PayloadBuilder(0x61).add_param(Bytes(limit - 2, 0xAB)).build());
        ASSERT_TRUE(sync(*client));
        ASSERT_EQ(handled.size(), before + 1);
        // With limit 1000, the single parameter is 998 bytes plus its 2-byte length, exactly 1000,
        // and it is handled.
        EXPECT_EQ(handled.items().back().parameters.size(), limit);

        // One byte more, 1001 in all, closes the connection.
        client->send_payload(PayloadBuilder(0x61).add_param(Bytes(limit - 1, 0xAB)).build());
        expect_closed(*client, 1008, "Payload too large");
        // The oversized payload never reached the handler.
        EXPECT_EQ(handled.size(), before + 1);
    }
}

// kRequest answers with a fixed payload in both tables and kThrows throws in both, so bad packets
// of either kind reach code that reads or runs them.
class ServerBadPackets : public ServerTest {
protected:
    static constexpr uint16_t kRequest = 0x70;
    static constexpr uint16_t kThrows = 0x71;
    void configure(net::WsServerWrapper& s) override {
        auto answer = [](net::connection_hdl, PayloadReader&) { return payload_of(0x72, "answered"); };
        auto fail = [](net::connection_hdl, Payload) { throw std::runtime_error("handler broke"); };
        s.register_request_handler(kRequest, answer);
        s.register_anon_request_handler(kRequest, answer);
        s.register_op_handler(kThrows, fail);
        s.register_anon_op_handler(kThrows, fail);
    }
};

// Each bad packet is dropped with one line; the connection stays open and
// the next genuine packet is accepted. A replayed packet, one too short and
// a second hello are cases of ServerStepTest.EachMessageInEachPhaseUnderItsLimits,
// which decides them as it does the bad tag here.
TEST_F(ServerBadPackets, CostOnlyThemselves) {
    start();
    // Each case builds a packet that fails at one step, with the one log text it should cause; the
    // 2-byte request id, for instance, fails the uint32 read of the id.
    const struct {
        const char* name;
        std::function<Bytes(RawClient&)> packet;
        const char* text;
    } cases[] = {
        {"bad tag",
         [](RawClient& c) {
             Bytes packet = c.seal(payload_of(0x73, "x"));
             // Altering the last byte of the sealed packet makes decryption fail on the tag.
             packet.back() ^= 0x01;
             return packet;
         },
         "Failed to decrypt message. Authentication tag may be invalid."},
        {"one-byte plaintext", [](RawClient& c) { return c.seal_plain({0x01}); },
         "Data too small to be a valid payload."},
        {"request with a 2-byte id",
         [](RawClient& c) { return c.seal(PayloadBuilder(kRequest).add_param(uint16_t{1}).build()); },
         "Invalid payload data: parameter size mismatch for the requested type."},
        {"request without parameters",
         [](RawClient& c) {
             // A request with no parameters has no length to read for its id.
             return c.seal(Payload{kRequest, {}});
         },
         "Invalid payload data: not enough data for parameter length."},
        {"handler that throws", [](RawClient& c) { return c.seal(payload_of(kThrows, "")); }, "handler broke"},
        {"response with a 1-byte payload",
         [](RawClient& c) {
             // A response whose inner payload is a single byte cannot be deserialized as a
             // payload.
             return c.seal(PayloadBuilder(kResponse).add_param(uint32_t{3}).add_param(Bytes{1}).build());
         },
         "Data too small to be a valid payload."},
        {"stream start with a 3-byte op code",
         [](RawClient& c) {
             // A stream start whose second parameter is three bytes, a size the reader's requested
             // type does not match.
             return c.seal(PayloadBuilder(kStreamStart).add_param(uint32_t{2}).add_param(Bytes{0, 7, 0}).build());
         },
         "Invalid payload data: parameter size mismatch for the requested type."},
        {"stream data without data",
         [](RawClient& c) { return c.seal(PayloadBuilder(kStreamData).add_param(uint32_t{99}).build()); },
         "Invalid payload data: not enough data for parameter length."},
    };
    for (const Kind kind : {Kind::anonymous, Kind::authenticated}) {
        const bool anonymous = kind == Kind::anonymous;
        const std::string prefix =
            anonymous ? "Decryption failed for anonymous session: " : "Decryption failed for authenticated session: ";
        auto client = connect(anonymous ? "127.0.0.1" : "::1");
        // raw_handshake without a key pair opens an anonymous session; with one it opens an
        // authenticated session.
        ASSERT_TRUE(
            client->raw_handshake(anonymous ? std::nullopt : std::optional<KeyPair>(Crypto::generate_sign_keypair())));
        for (const auto& each : cases) {
            SCOPED_TRACE(prefix + each.name);
            StderrCapture capture;
            client->send_binary(each.packet(*client));
            // The following sync shows the connection still accepts genuine packets, and its empty
            // result shows the bad packet drew no answer.
            const auto answered = sync(*client);
            ASSERT_TRUE(answered) << "the next genuine packet was not accepted";
            EXPECT_TRUE(answered->empty());
            const auto lines = capture.lines();
            EXPECT_EQ(count_line(lines, prefix + each.text), 1u);
            // Exactly one failure line per bad packet, carrying the prefix of the right session
            // kind.
            EXPECT_EQ(count_prefix(lines, "Decryption failed for "), 1u);
        }
        // After eight bad packets the connection is still open.
        EXPECT_TRUE(client->is_open());
        // The malformed start made no stream.
        EXPECT_EQ(server->table_sizes().stream_connections, 0u);
    }
}
