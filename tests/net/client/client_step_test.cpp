// What the client decides for one message of its connection, with no
// socket: a real server Session answers the client's hello and seals the
// packets, and each case puts the connection in a phase, under given
// limits, and reads the step that the message comes to. The socket tests
// beside this one show the client carrying the steps out.
#include "net/client/client_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/handshake.h"
#include "core/session.h"

using namespace Tamvix;
using namespace Tamvix::net;
using Bytes = std::vector<uint8_t>;
using Kind = ClientReceiveStep::Kind;

namespace {

constexpr uint16_t kOp = 0x42;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Payload message_of(size_t parameter_bytes) { return Payload{kOp, Bytes(parameter_bytes, 0xAB)}; }

// In the order of the phases.
const char* const kPhaseNames[] = {"idle",  "connecting", "upgrading", "awaiting the hello",
                                   "ready", "closing",    "closed"};
const char* name_of(ClientPhase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }

// Both ends of one connection: the client's session, which pins the
// server's key, and the server's, which answered a client's hello.
struct Connection {
    Session client;
    std::optional<Session> server;
    ClientHello client_hello;
    Bytes server_hello;  // the server's genuine answer

    Connection(const KeyPair& server_keys, std::vector<uint16_t> client_versions)
        : client(Role::CLIENT, KeyPair{server_keys.public_key, {}}, std::move(client_versions)) {}

    // The client's session as it stands in `phase`: its hello made from
    // awaiting_hello on, and the session complete from ready on (unless the
    // connection closes before it was ready). Until the client has sent its
    // hello, the server's messages answer another client's, as a stray
    // server's would.
    void reach(ClientPhase phase, const KeyPair& server_keys, bool was_ready = true) {
        std::optional<Session> stranger;
        Session& hello_from =
            phase < ClientPhase::awaiting_hello
                ? stranger.emplace(Role::CLIENT, KeyPair{server_keys.public_key, {}}, std::vector<uint16_t>{V1_1, V1_0})
                : client;
        client_hello = hello_from.client_initiate_handshake();
        server.emplace(Role::SERVER, server_keys, std::vector<uint16_t>{V1_1, V1_0});
        server_hello = server->server_respond_to_handshake(client_hello).serialize();
        if (phase <= ClientPhase::awaiting_hello || !was_ready) return;
        client.client_finalize_handshake(ServerHello::deserialize(server_hello));
    }
    Bytes seal(const Payload& payload) { return server->encrypt_payload(payload); }
};

// Messages that reach the connection in a phase, and the step the last one comes to.
struct StepCase {
    using Messages = std::function<std::vector<Bytes>(Connection&)>;
    using Limits = std::function<void(Config&)>;
    const char* name;
    std::vector<ClientPhase> phases;
    Limits limits;  // changes to the defaults
    Messages messages;
    Kind kind;
    const char* line;  // disconnect: the whole line
};

class ClientStepTest : public ::testing::Test {
protected:
    // The step of `message` in `phase`, carried on as the client carries
    // it: a hello is answered by ClientStep::hello, and only then.
    static ClientReceiveStep step_of(const ClientStep& step, ClientPhase phase, Session& session, Bytes message) {
        std::string bytes = text_of(message);
        const ClientReceiveStep received = step.receive(phase, session, bytes);
        EXPECT_EQ(received.kind == Kind::hello, phase == ClientPhase::awaiting_hello);
        if (received.kind != Kind::hello) return received;
        return ClientStep::hello(session, bytes);
    }

    void expect_step(const StepCase& each, ClientPhase phase, bool was_ready) {
        SCOPED_TRACE(std::string(each.name) + " while " + name_of(phase) + (was_ready ? "" : ", never ready"));
        Config config = Config::with_defaults();
        each.limits(config);
        const ClientStep step(config);
        Connection connection(keys, versions);
        connection.reach(phase, keys, was_ready);
        const bool complete_before = connection.client.is_handshake_complete();
        const std::vector<Bytes> messages = each.messages(connection);
        for (size_t i = 0; i + 1 < messages.size(); ++i) (void)step_of(step, phase, connection.client, messages[i]);
        const ClientReceiveStep received = step_of(step, phase, connection.client, messages.back());

        EXPECT_EQ(received.kind, each.kind);
        switch (each.kind) {
            case Kind::drop:
                // Nothing was read: the session is as it was.
                EXPECT_EQ(connection.client.is_handshake_complete(), complete_before);
                break;
            case Kind::ready: {
                // Each end opens what the other seals.
                ASSERT_TRUE(connection.client.is_handshake_complete());
                EXPECT_EQ(connection.client.decrypt_packet(connection.seal(message_of(3))).parameters,
                          message_of(3).parameters);
                EXPECT_EQ(
                    connection.server->decrypt_packet(connection.client.encrypt_payload(message_of(5))).parameters,
                    message_of(5).parameters);
                break;
            }
            case Kind::route:
                EXPECT_EQ(received.payload.op_code, kOp);
                EXPECT_EQ(received.payload.parameters, message_of(received.payload.parameters.size()).parameters);
                break;
            case Kind::disconnect:
                EXPECT_EQ(received.line, each.line);
                // A hello that failed leaves the client never ready.
                if (phase == ClientPhase::awaiting_hello) EXPECT_FALSE(connection.client.is_handshake_complete());
                break;
            case Kind::hello:
                ADD_FAILURE() << "a hello is always answered";
                break;
        }
        if (each.kind != Kind::route) {
            EXPECT_TRUE(received.payload.parameters.empty());
        }
        if (each.kind != Kind::disconnect) {
            EXPECT_TRUE(received.line.empty());
        }
    }

    const KeyPair keys = Crypto::generate_sign_keypair();
    std::vector<uint16_t> versions{V1_1, V1_0};
};

}  // namespace

// Phase × message × limits: the step of the last message of each case.
TEST_F(ClientStepTest, EachMessageInEachPhaseUnderItsLimits) {
    using Messages = StepCase::Messages;
    using Limits = StepCase::Limits;
    const Limits defaults = [](Config&) {};
    const Limits payload_limit_1000 = [](Config& c) { c.message_limits.max_decrypted_payload = 1000; };
    const Limits payload_limit_off = [](Config& c) {
        c.message_limits.enabled = false;
        c.message_limits.max_decrypted_payload = 1000;
    };
    const Limits payload_limit_0 = [](Config& c) { c.message_limits.max_decrypted_payload = 0; };
    // The server's hello, changed by `alter`.
    const auto hello_altered = [](std::function<void(Bytes&)> alter) {
        return Messages([alter](Connection& c) {
            Bytes hello = c.server_hello;
            alter(hello);
            return std::vector<Bytes>{hello};
        });
    };
    const Messages the_hello = hello_altered([](Bytes&) {});
    const Messages a_foreign_hello = [](Connection& c) {
        // Answered by a server with another key than the pinned one.
        Session other(Role::SERVER, Crypto::generate_sign_keypair(), {V1_1, V1_0});
        return std::vector<Bytes>{other.server_respond_to_handshake(c.client_hello).serialize()};
    };
    const auto sealed = [](size_t size) {
        return Messages([size](Connection& c) { return std::vector<Bytes>{c.seal(message_of(size))}; });
    };
    const Messages one_packet = sealed(4);
    const Messages tampered = [](Connection& c) {
        Bytes packet = c.seal(message_of(4));
        packet.back() ^= 0x01;
        return std::vector<Bytes>{packet};
    };
    const Messages replayed = [](Connection& c) {
        const Bytes packet = c.seal(message_of(4));
        return std::vector<Bytes>{packet, packet};
    };
    const Messages overtaken = [](Connection& c) {
        const Bytes first = c.seal(message_of(4));
        return std::vector<Bytes>{c.seal(message_of(4)), first};
    };
    const Messages too_short = [](Connection&) { return std::vector<Bytes>{Bytes(35, 0x00)}; };
    const Messages a_second_hello = [](Connection& c) { return std::vector<Bytes>{c.server_hello}; };

    const std::string failed = "Message processing failed: ";
    const std::string bad_tag = failed + "Failed to decrypt message. Authentication tag may be invalid.";
    const std::string bad_signature = failed + "Server's signature for its ephemeral key is invalid.";
    const std::string over_limit = ClientStep::over_limit_line;
    const std::vector<ClientPhase> not_serving{ClientPhase::idle, ClientPhase::connecting, ClientPhase::upgrading,
                                               ClientPhase::closing, ClientPhase::closed};
    const std::vector<ClientPhase> awaiting{ClientPhase::awaiting_hello};
    const std::vector<ClientPhase> ready{ClientPhase::ready};

    const StepCase cases[] = {
        {"a packet", not_serving, defaults, one_packet, Kind::drop, nullptr},
        {"a hello", not_serving, defaults, the_hello, Kind::drop, nullptr},
        {"the server's hello", awaiting, defaults, the_hello, Kind::ready, nullptr},
        {"a longer hello", awaiting, defaults, hello_altered([](Bytes& h) { h.push_back(0); }), Kind::ready, nullptr},
        {"a hello signed by another key", awaiting, defaults, a_foreign_hello, Kind::disconnect, bad_signature.c_str()},
        {"a hello whose signature is zeroed", awaiting, defaults,
         hello_altered([](Bytes& h) { std::fill(h.begin() + 34, h.end(), 0); }), Kind::disconnect,
         bad_signature.c_str()},
        {"a hello whose key is not the signed one", awaiting, defaults, hello_altered([](Bytes& h) { h[5] ^= 0x01; }),
         Kind::disconnect, bad_signature.c_str()},
        {"a hello selecting a version the client lacks", awaiting, defaults,
         hello_altered([](Bytes& h) { h[0] = 0x02, h[1] = 0x00; }), Kind::disconnect,
         "Message processing failed: Server selected a protocol version that the client does not support."},
        {"a hello without its signature's last byte", awaiting, defaults, hello_altered([](Bytes& h) { h.pop_back(); }),
         Kind::disconnect, "Message processing failed: Invalid ServerHello data: too short for signature."},
        {"a hello of 33 bytes", awaiting, defaults, hello_altered([](Bytes& h) { h.resize(33); }), Kind::disconnect,
         "Message processing failed: Invalid ServerHello data: too short for public key."},
        {"a hello of one byte", awaiting, defaults, hello_altered([](Bytes& h) { h.resize(1); }), Kind::disconnect,
         "Message processing failed: Invalid ServerHello data: too short for version."},
        {"a packet for a hello", awaiting, defaults, one_packet, Kind::disconnect,
         "Message processing failed: Invalid ServerHello data: too short for signature."},
        {"a packet that opens", ready, defaults, one_packet, Kind::route, nullptr},
        {"a tampered packet", ready, defaults, tampered, Kind::disconnect, bad_tag.c_str()},
        {"a replayed packet", ready, defaults, replayed, Kind::disconnect,
         "Message processing failed: Counter mismatch. Possible replay attack."},
        {"a packet overtaken by the next", ready, defaults, overtaken, Kind::disconnect,
         "Message processing failed: Counter mismatch. Possible replay attack."},
        {"a packet too short to be one", ready, defaults, too_short, Kind::disconnect,
         "Message processing failed: Packet too small to be valid."},
        {"a second hello", ready, defaults, a_second_hello, Kind::disconnect, bad_tag.c_str()},
        {"a payload of max_decrypted_payload", ready, payload_limit_1000, sealed(1000), Kind::route, nullptr},
        {"a payload over max_decrypted_payload", ready, payload_limit_1000, sealed(1001), Kind::disconnect,
         over_limit.c_str()},
        {"no payload limit with the limits off", ready, payload_limit_off, sealed(1001), Kind::route, nullptr},
        {"no payload limit at 0", ready, payload_limit_0, sealed(70000), Kind::route, nullptr},
        {"65535 bytes under the default limit", ready, defaults, sealed(65535), Kind::route, nullptr},
        {"65536 bytes over the default limit", ready, defaults, sealed(65536), Kind::disconnect, over_limit.c_str()},
    };
    for (const StepCase& each : cases)
        for (const ClientPhase phase : each.phases) {
            expect_step(each, phase, true);
            // A connection may close before it was ready: it is served nothing either.
            if (phase == ClientPhase::closing) expect_step(each, phase, false);
        }
}

// A connection that closes, once ready, opens nothing more: a packet that
// reaches it is left as it came, and would still open.
TEST_F(ClientStepTest, ADroppedPacketIsNotOpened) {
    const ClientStep step(Config::with_defaults());
    for (const ClientPhase phase : {ClientPhase::closing, ClientPhase::closed}) {
        SCOPED_TRACE(name_of(phase));
        Connection connection(keys, versions);
        connection.reach(phase, keys);
        const Bytes packet = connection.seal(message_of(4));
        std::string bytes = text_of(packet);
        EXPECT_EQ(step.receive(phase, connection.client, bytes).kind, Kind::drop);
        EXPECT_EQ(bytes, text_of(packet));
        EXPECT_EQ(connection.client.decrypt_packet(packet).parameters, message_of(4).parameters);
    }
}

// The ServerHello's version, as the client's own list allows it: the
// server answers the client's first choice, and a client that no longer
// lists what the server chose refuses it.
TEST_F(ClientStepTest, TheHelloSelectsAVersionOfTheClientsList) {
    const ClientStep step(Config::with_defaults());
    for (const std::vector<uint16_t>& choice : {std::vector<uint16_t>{V1_1, V1_0}, {V1_0, V1_1}, {V1_0}}) {
        SCOPED_TRACE(choice.front());
        Connection connection(keys, choice);
        connection.reach(ClientPhase::awaiting_hello, keys);
        EXPECT_EQ(step_of(step, ClientPhase::awaiting_hello, connection.client, connection.server_hello).kind,
                  Kind::ready);
        EXPECT_EQ(connection.client.get_selected_version(), choice.front());
        EXPECT_EQ(connection.server->get_selected_version(), choice.front());
    }
}

// A packet that fails ends the connection, so only a ready session opens
// packets: each opens in turn, and each opened packet goes on whole.
TEST_F(ClientStepTest, PacketsOpenInTurnInPlace) {
    const ClientStep step(Config::with_defaults());
    Connection connection(keys, versions);
    connection.reach(ClientPhase::ready, keys);
    for (size_t size : {0, 1, 300, 65535}) {
        SCOPED_TRACE(size);
        const ClientReceiveStep received =
            step_of(step, ClientPhase::ready, connection.client, connection.seal(message_of(size)));
        ASSERT_EQ(received.kind, Kind::route);
        EXPECT_EQ(received.payload.serialize(), message_of(size).serialize());
    }
    EXPECT_EQ(ClientStep::failure_line("handler broke"), "Message processing failed: handler broke");
}
