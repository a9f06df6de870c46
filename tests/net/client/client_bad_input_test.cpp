// What the client does with messages it cannot accept, sent by a scripted
// peer: each writes its line and ends the connection (close 1001, empty
// reason), and a request that was waiting fails. A response for an unknown
// id and text messages leave the connection as it was. Which hellos and
// packets fail, and with which line, is decided without a socket
// (client_step_test.cpp); a few of them here show the failure carried out.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "support/scripted_server.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

// Each op code picks one behaviour that connect_to registers on the client; kUnanswered has a
// handler on neither side, so a request sent with it stays waiting until the connection ends.
constexpr uint16_t kRequest = 100;       // the client answers these
constexpr uint16_t kThrows = 101;        // the client's handler fails
constexpr uint16_t kHugeAnswer = 102;    // the client's answer is too large to send
constexpr uint16_t kOneWay = 103;        // the client has a handler that notes it
constexpr uint16_t kUnanswered = 104;    // the peer never answers

// Builds a response as the peer would: op code 0xFFFF, then the request id, then the inner
// payload's bytes, so response(0, {7}) carries a one-byte inner payload, too short to parse.
Payload response(uint32_t id, const Bytes& inner) {
    return PayloadBuilder(0xFFFF).add_param(id).add_param(inner).build();
}

class ClientBadInput : public EndpointPair {
protected:
    // All handlers are registered before connect(), so every packet the scripted peer sends finds
    // them already in place.
    std::unique_ptr<net::WsClientWrapper> connect_to(ScriptedServer& peer, Config config = test_config()) {
        auto client = new_client(keys.public_key, std::move(config));
        watch(*client);
        client->register_request_handler(kRequest, [](PayloadReader&) { return PayloadBuilder(1).build(); });
        client->register_op_handler(kThrows, [](Payload) -> void { throw RuntimeError("Handler broke."); });
        // Serialized, this answer is 2 op-code bytes plus 65534 parameter bytes, 65536 in all, one
        // more than a 65535-byte parameter can hold, so putting it into the response fails.
        client->register_request_handler(kHugeAnswer, [](PayloadReader&) { return Payload{1, Bytes(65534)}; });
        client->register_op_handler(kOneWay, [this](Payload p) { one_way_.put(std::move(p)); });
        client->connect(peer.uri());
        return client;
    }

    // After the failure: the line, one disconnect, and a close 1001 with no reason.
    void expect_disconnected_by(ScriptedServer& peer, StderrCapture& err, const std::string& line) {
        // Waiting for the disconnect first means the line has already been written when the
        // captured stderr is counted.
        ASSERT_TRUE(wait_disconnected());
        EXPECT_EQ(count_line(err.lines(), line), 1u);
        const auto closed = peer.wait_closed();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 1001);
        EXPECT_EQ(closed->reason, "");
        // Exactly one disconnect shows the failure ended the connection once, with no second
        // teardown from the close.
        EXPECT_EQ(disconnect_count(), 1u);
    }

    Mailbox<Payload> one_way_;
};

}  // namespace

TEST_F(ClientBadInput, ServerHellosItCannotAccept) {
    const struct {
        const char* name;
        bool foreign_key;
        std::function<void(Bytes&)> alter;
        const char* line;
    } cases[] = {
        {"signed by another key", true, {}, "Server's signature for its ephemeral key is invalid."},
        {"too short", false, [](Bytes& hello) { hello.pop_back(); },
         "Invalid ServerHello data: too short for signature."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer::Script script;
        script.alter_hello = c.alter;
        // With foreign_key the peer signs with a freshly generated key, not the one whose public
        // half the client was given, so the signature check fails.
        ScriptedServer peer(c.foreign_key ? Crypto::generate_sign_keypair() : keys, script);
        StderrCapture err;
        auto client = connect_to(peer);
        expect_disconnected_by(peer, err, std::string("Message processing failed: ") + c.line);
        // Destroying the client before the next round keeps rounds apart; ready must never have
        // been reported, since the hello was refused.
        client.reset();
        EXPECT_FALSE(was_ready());
    }
}

TEST_F(ClientBadInput, PacketsItCannotAccept) {
    const struct {
        const char* name;
        std::function<void(ScriptedServer&)> send;
        const char* line;
    } cases[] = {
        {"bad tag",
         [](ScriptedServer& peer) {
             Bytes packet = peer.seal(PayloadBuilder(kOneWay).build());
             // Flipping one bit of the sealed packet's last byte is enough for decryption to
             // reject the packet.
             packet.back() ^= 0x01;
             peer.send_raw(packet);
         },
         "Message processing failed: Failed to decrypt message. Authentication tag may be invalid."},
        {"response without its id", [](ScriptedServer& peer) { peer.send_payload(Payload{0xFFFF, {}}); },
         "Message processing failed: Invalid payload data: not enough data for parameter length."},
        {"response whose payload is too short", [](ScriptedServer& peer) { peer.send_payload(response(0, {7})); },
         "Message processing failed: Data too small to be a valid payload."},
        {"request without its id",
         [](ScriptedServer& peer) { peer.send_payload(PayloadBuilder(kRequest).add_param(uint16_t{5}).build()); },
         "Message processing failed: Invalid payload data: parameter size mismatch for the requested type."},
        {"stream start without its id", [](ScriptedServer& peer) { peer.send_payload(Payload{0xFFFD, {}}); },
         "Message processing failed: Invalid payload data: not enough data for parameter length."},
        {"stream start with a 3-byte op code",
         [](ScriptedServer& peer) {
             // The op code parameter is 3 bytes where a 16-bit value is expected, so reading it
             // fails on size rather than on missing data.
             peer.send_payload(PayloadBuilder(0xFFFD).add_param(uint32_t{1}).add_param(Bytes{0, 0, 9}).build());
         },
         "Message processing failed: Invalid payload data: parameter size mismatch for the requested type."},
        {"stream data without its data",
         [](ScriptedServer& peer) { peer.send_payload(PayloadBuilder(0xFFFC).add_param(uint32_t{1}).build()); },
         "Message processing failed: Invalid payload data: not enough data for parameter length."},
        {"stream end with a 2-byte id",
         [](ScriptedServer& peer) { peer.send_payload(PayloadBuilder(0xFFFB).add_param(uint16_t{1}).build()); },
         "Message processing failed: Invalid payload data: parameter size mismatch for the requested type."},
        {"stream cancel without its id", [](ScriptedServer& peer) { peer.send_payload(Payload{0xFFFA, {}}); },
         "Message processing failed: Invalid payload data: not enough data for parameter length."},
        {"payload over the limit", [](ScriptedServer& peer) { peer.send_payload(Payload{kOneWay, Bytes(65536)}); },
         "Received payload exceeds max_decrypted_payload limit."},
        {"a handler that throws", [](ScriptedServer& peer) { peer.send_payload(PayloadBuilder(kThrows).build()); },
         "Message processing failed: Handler broke."},
        {"an answer too large to send",
         [](ScriptedServer& peer) {
             // The uint32_t 3 is the request id, so the request is well formed and only the answer
             // fails.
             peer.send_payload(PayloadBuilder(kHugeAnswer).add_param(uint32_t{3}).build());
         },
         "Message processing failed: Parameter size exceeds maximum of 65535 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer(keys);
        auto client = connect_to(peer);
        ASSERT_TRUE(wait_ready());
        // A request left waiting before the fault shows that failing the connection also fails
        // pending requests; next_payload confirms the peer really received it.
        std::future<Payload> waiting = client->async_request(PayloadBuilder(kUnanswered).build());
        ASSERT_TRUE(peer.next_payload());
        StderrCapture err;
        c.send(peer);
        expect_disconnected_by(peer, err, c.line);
        // A zero wait suffices because the request was failed while the disconnect was handled,
        // before expect_disconnected_by returned.
        EXPECT_EQ(waiting.wait_for(0s), std::future_status::ready);
        client.reset();  // joins the thread that failed the request (see endpoint_pair.h)
        EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
        // Draining the one-way mailbox keeps anything from this round from being taken in the
        // next.
        while (one_way_.take(0ms)) {
        }
    }
}

TEST_F(ClientBadInput, UnknownResponseIdsAndTextMessagesChangeNothing) {
    ScriptedServer::Script script;
    // A text message before the hello checks that the handshake ignores text as well.
    script.text_before_hello = true;
    ScriptedServer peer(keys, script);
    auto client = connect_to(peer);
    ASSERT_TRUE(wait_ready());
    StderrCapture err;
    // Id 77 was never requested, so this response is only logged, with the line checked below.
    peer.send_payload(response(77, PayloadBuilder(1).build().serialize()));
    peer.send_text("after the hello");
    peer.send_payload(PayloadBuilder(kOneWay).add_param("still here").build());
    // The one-way payload was sent after the unknown response and the text, so its arrival shows
    // the client went on processing in order.
    const auto arrived = one_way_.take();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(PayloadReader(*arrived).read_string(), "still here");
    EXPECT_EQ(count_line(err.lines(), "Received response for unknown or already handled request ID: 77"), 1u);

    // The client can still send, and no disconnect was reported, so the connection is as it was.
    client->send(PayloadBuilder(kOneWay).build());
    EXPECT_TRUE(peer.next_payload());
    EXPECT_EQ(disconnect_count(), 0u);
}
