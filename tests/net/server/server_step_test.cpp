// What the server decides for one message of a connection, with no socket:
// a real client Session makes the hellos and seals the packets, and each
// case puts the connection's record in a phase, under given limits, and
// reads the step that the message comes to. The socket tests beside this
// one show the server carrying the steps out.
#include "net/server/server_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/handshake.h"
#include "core/rate_limiter.h"
#include "core/session.h"

using namespace Tamvix;
using namespace Tamvix::net;
using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;
using Kind = ReceiveStep::Kind;

namespace {

// The clocks stand still: nothing here waits for time to pass.
constexpr int64_t kNowNs = 7'000'000'000;
constexpr int64_t kNowMs = kNowNs / 1'000'000;
int64_t fixed_clock() { return kNowNs; }

constexpr uint16_t kOp = 0x42;
constexpr size_t kServerHelloSize = 98;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

Payload message_of(size_t parameter_bytes) { return Payload{kOp, Bytes(parameter_bytes, 0xAB)}; }

// The client's end of one connection, which pins the server's key.
struct Client {
    Session session;

    explicit Client(const PublicKey& server_key, std::vector<uint16_t> versions = {V1_1, V1_0},
                    const std::optional<KeyPair>& identity = std::nullopt)
        : session(Role::CLIENT, KeyPair{server_key, {}}, std::move(versions)) {
        if (identity) session.set_client_identity_key(*identity);
    }
    Bytes hello() { return session.client_initiate_handshake().serialize(); }
    Bytes seal(const Payload& payload) { return session.encrypt_payload(payload); }
};

// The line of a packet that failed, before the failure's text.
const char* prefix_of(Phase phase) {
    return phase == Phase::anonymous ? "Decryption failed for anonymous session: "
                                     : "Decryption failed for authenticated session: ";
}

// Messages to one connection in a phase, and the step the last one comes to.
struct ReceiveCase {
    using Messages = std::function<Packets(Client&)>;
    using Limits = std::function<void(Config&)>;
    const char* name;
    std::vector<Phase> phases;
    Limits limits;  // changes to the defaults
    Messages messages;
    ReceiveStep::Kind kind;
    const char* text;  // close: the reason; fail: the line after its prefix
};

class ServerStepTest : public ::testing::Test {
protected:
    ServerStep make_step() const { return ServerStep(config, keys); }

    // A record in `phase`. An established one holds the session that
    // answered `client`'s hello, as the server admits it, and the client
    // has finished its side of the handshake; so has a closing one's,
    // whose session is gone as the server drops it.
    ConnectionRecord record_in(Phase phase, const ServerStep& step, Client& client) {
        ConnectionRecord record;
        record.phase = phase;
        if (is_pre_session(phase)) return record;
        HelloStep answered = step.hello(text_of(client.hello()), true);
        EXPECT_EQ(answered.kind,
                  phase == Phase::authenticated ? HelloStep::Kind::ask_identity : HelloStep::Kind::admit);
        client.session.client_finalize_handshake(ServerHello::deserialize(answered.reply));
        if (phase == Phase::closing) return record;
        record.session.emplace(std::move(*answered.session));
        record.identity_pending = phase == Phase::authenticated;
        return record;
    }

    // A packet sealed on another, established connection.
    Bytes foreign_packet() {
        Client other(keys->public_key);
        (void)record_in(Phase::anonymous, make_step(), other);
        return other.seal(message_of(4));
    }

    // The step of each message in turn, under one limiter, as the network
    // thread takes a connection's messages; the last one's is returned.
    // The server's clock reads a second earlier for all but the last.
    ReceiveStep receive_all(const ServerStep& step, ConnectionRecord& record, const Packets& messages) {
        RateLimiter rates(config.rate_limit, fixed_clock);
        for (size_t i = 0; i + 1 < messages.size(); ++i) {
            std::string message = text_of(messages[i]);
            (void)step.receive(record, message, rates, kNowMs - 1000);
        }
        std::string last = text_of(messages.back());
        return step.receive(record, last, rates, kNowMs);
    }

    // The case's messages, in `phase`, under its limits: the step of the
    // last one.
    void expect_step(const ReceiveCase& each, Phase phase) {
        SCOPED_TRACE(std::string(each.name) + (phase == Phase::authenticated ? " (authenticated)" : ""));
        config = Config::with_defaults();
        each.limits(config);
        const ServerStep step = make_step();
        Client client(keys->public_key, {V1_1, V1_0},
                      phase == Phase::authenticated ? std::optional<KeyPair>(identity) : std::nullopt);
        ConnectionRecord record = record_in(phase, step, client);
        const Packets messages = each.messages(client);
        const ReceiveStep received = receive_all(step, record, messages);

        EXPECT_EQ(received.kind, each.kind);
        const bool routed = each.kind == Kind::route;
        // Only a packet that opens and passes counts as activity.
        EXPECT_EQ(record.last_activity_ms == kNowMs, routed);
        switch (each.kind) {
            case Kind::drop:
                break;
            case Kind::hello: {
                // Read as a hello, it is refused.
                const HelloStep answered = step.hello(text_of(messages.back()), true);
                EXPECT_EQ(answered.kind, HelloStep::Kind::refuse);
                EXPECT_STREQ(answered.close_reason, "Handshake error");
                EXPECT_EQ(answered.line.rfind("Handshake failed: ", 0), 0u);
                break;
            }
            case Kind::route:
                EXPECT_EQ(received.phase, phase);
                EXPECT_EQ(received.payload.op_code, kOp);
                EXPECT_EQ(received.payload.parameters, message_of(received.payload.parameters.size()).parameters);
                break;
            case Kind::fail: {
                EXPECT_EQ(received.phase, phase);
                EXPECT_EQ(received.line, prefix_of(phase) + std::string(each.text));
                // The connection stays, and its peer's next genuine packet opens.
                const ReceiveStep next = receive_all(step, record, {client.seal(message_of(4))});
                EXPECT_EQ(next.kind, Kind::route);
                break;
            }
            case Kind::close:
                EXPECT_EQ(received.close_code, 1008);
                EXPECT_STREQ(received.close_reason, each.text);
                EXPECT_TRUE(received.line.empty());
                break;
        }
        if (!routed) {
            EXPECT_FALSE(received.newly_proven);
        }
    }

    Config config = Config::with_defaults();
    const std::shared_ptr<const KeyPair> keys = std::make_shared<const KeyPair>(Crypto::generate_sign_keypair());
    const KeyPair identity = Crypto::generate_sign_keypair();
};

}  // namespace

// Phase × message × limits: the step of the last message of each case.
TEST_F(ServerStepTest, EachMessageInEachPhaseUnderItsLimits) {
    using Messages = ReceiveCase::Messages;
    using Limits = ReceiveCase::Limits;
    const Limits defaults = [](Config&) {};
    const Limits one_token = [](Config& c) {
        c.rate_limit.messages_per_second = 1;
        c.rate_limit.burst_size = 1;
    };
    const Limits payload_limit_1000 = [](Config& c) { c.message_limits.max_decrypted_payload = 1000; };
    const Limits payload_limit_off = [](Config& c) {
        c.message_limits.enabled = false;
        c.message_limits.max_decrypted_payload = 1000;
    };
    const Limits rates_off = [one_token](Config& c) {
        one_token(c);
        c.rate_limit.enabled = false;
    };
    // One packet sealed over `size` parameter bytes.
    const auto sealed = [](size_t size) {
        return Messages([size](Client& c) { return Packets{c.seal(message_of(size))}; });
    };
    const Messages one_packet = sealed(4);
    const Messages tampered = [](Client& c) {
        Bytes packet = c.seal(message_of(4));
        packet.back() ^= 0x01;
        return Packets{packet};
    };
    const Messages replayed = [](Client& c) {
        const Bytes packet = c.seal(message_of(4));
        return Packets{packet, packet};
    };
    const Messages two_packets = [](Client& c) { return Packets{c.seal(message_of(4)), c.seal(message_of(4))}; };
    const Messages bad_then_good = [](Client& c) { return Packets{Bytes(64, 0x42), c.seal(message_of(4))}; };
    const Messages too_short = [](Client&) { return Packets{Bytes(35, 0x00)}; };
    const Messages from_elsewhere = [this](Client&) { return Packets{foreign_packet()}; };
    const Messages a_second_hello = [this](Client&) { return Packets{Client(keys->public_key).hello()}; };

    const std::vector<Phase> sessions{Phase::anonymous, Phase::authenticated};
    const ReceiveCase cases[] = {
        {"a packet while upgrading", {Phase::upgrading}, defaults, from_elsewhere, Kind::drop, nullptr},
        {"a packet while closing", {Phase::closing}, defaults, one_packet, Kind::drop, nullptr},
        {"a packet before the hello", {Phase::awaiting_hello}, defaults, from_elsewhere, Kind::hello, nullptr},
        {"a packet that opens", sessions, defaults, one_packet, Kind::route, nullptr},
        {"a tampered packet", sessions, defaults, tampered, Kind::fail,
         "Failed to decrypt message. Authentication tag may be invalid."},
        {"a replayed packet", sessions, defaults, replayed, Kind::fail, "Counter mismatch. Possible replay attack."},
        {"a packet too short to be one", sessions, defaults, too_short, Kind::fail, "Packet too small to be valid."},
        {"a second hello", sessions, defaults, a_second_hello, Kind::fail,
         "Failed to decrypt message. Authentication tag may be invalid."},
        {"the message rate exhausted", sessions, one_token, two_packets, Kind::close, "Message rate limit exceeded"},
        {"a packet that failed took its token", sessions, one_token, bad_then_good, Kind::close,
         "Message rate limit exceeded"},
        {"no message rate with the rates off", sessions, rates_off, two_packets, Kind::route, nullptr},
        {"a payload of max_decrypted_payload", sessions, payload_limit_1000, sealed(1000), Kind::route, nullptr},
        {"a payload over max_decrypted_payload", sessions, payload_limit_1000, sealed(1001), Kind::close,
         "Payload too large"},
        {"no payload limit with the limits off", sessions, payload_limit_off, sealed(1001), Kind::route, nullptr},
        {"65535 bytes under the default limit", sessions, defaults, sealed(65535), Kind::route, nullptr},
        {"65536 bytes over the default limit", sessions, defaults, sealed(65536), Kind::close, "Payload too large"},
    };
    for (const ReceiveCase& each : cases)
        for (const Phase phase : each.phases) expect_step(each, phase);
}

// A hello alone proves nothing: it can be replayed. The identity reaches
// its connection with the first packet that opens, and only once.
TEST_F(ServerStepTest, TheFirstPacketThatOpensProvesTheIdentity) {
    const ServerStep step = make_step();
    Client client(keys->public_key, {V1_1, V1_0}, identity);
    ConnectionRecord record = record_in(Phase::authenticated, step, client);
    RateLimiter rates(config.rate_limit, fixed_clock);
    auto receive = [&](const Bytes& packet) {
        std::string message = text_of(packet);
        return step.receive(record, message, rates, kNowMs);
    };

    EXPECT_EQ(receive(Bytes(64, 0x42)).kind, Kind::fail);
    EXPECT_TRUE(record.identity_pending);
    const ReceiveStep first = receive(client.seal(message_of(2)));
    ASSERT_EQ(first.kind, Kind::route);
    ASSERT_TRUE(first.newly_proven);
    EXPECT_EQ(first.newly_proven->data, identity.public_key.data);
    EXPECT_FALSE(record.identity_pending);
    const ReceiveStep second = receive(client.seal(message_of(2)));
    ASSERT_EQ(second.kind, Kind::route);
    EXPECT_FALSE(second.newly_proven);
}

// A packet that fails leaves the session as it was: the peer's next genuine
// packet opens, the counter of the replayed one included.
TEST_F(ServerStepTest, AFailedPacketLeavesTheSessionAsItWas) {
    const ServerStep step = make_step();
    Client client(keys->public_key);
    ConnectionRecord record = record_in(Phase::anonymous, step, client);
    RateLimiter rates(config.rate_limit, fixed_clock);
    auto receive = [&](const Bytes& packet) {
        std::string message = text_of(packet);
        return step.receive(record, message, rates, kNowMs).kind;
    };
    const Bytes first = client.seal(message_of(1));
    Bytes tampered = client.seal(message_of(2));
    const Bytes genuine = tampered;
    tampered[tampered.size() / 2] ^= 0x10;
    EXPECT_EQ(receive(first), Kind::route);
    EXPECT_EQ(receive(tampered), Kind::fail);
    EXPECT_EQ(receive(first), Kind::fail);
    EXPECT_EQ(receive(genuine), Kind::route);
    EXPECT_EQ(receive(client.seal(message_of(3))), Kind::route);
}

// Every hello of a connection awaiting it: its reply and session, or its
// refusal with the close and the line the server reports.
TEST_F(ServerStepTest, EachHello) {
    const Bytes plain = Client(keys->public_key).hello();
    const Bytes with_identity = Client(keys->public_key, {V1_1, V1_0}, identity).hello();
    Bytes forged = with_identity;
    forged.back() ^= 0x01;  // the last byte of the identity signature
    const std::optional<std::vector<uint16_t>> default_versions;

    const struct {
        const char* name;
        Bytes hello;
        bool handshake_allowed;
        std::optional<std::vector<uint16_t>> server_versions;
        HelloStep::Kind kind;
        const char* reason;  // refuse
        const char* line;    // refuse: after "Handshake failed: ", or null for none
    } cases[] = {
        {"anonymous", plain, true, default_versions, HelloStep::Kind::admit, nullptr, nullptr},
        {"with an identity", with_identity, true, default_versions, HelloStep::Kind::ask_identity, nullptr, nullptr},
        {"the handshake rate exhausted", plain, false, default_versions, HelloStep::Kind::refuse,
         "Handshake rate limit exceeded", nullptr},
        {"empty", {}, true, default_versions, HelloStep::Kind::refuse, "Handshake error",
         "Invalid ClientHello data: too short for version count."},
        {"one byte", {0x01}, true, default_versions, HelloStep::Kind::refuse, "Handshake error",
         "Invalid ClientHello data: too short for version count."},
        {"versions cut", {0x00, 0x02, 0x01, 0x01}, true, default_versions, HelloStep::Kind::refuse,
         "Handshake error", "Invalid ClientHello data: too short for versions."},
        {"public key cut", cut(plain, 2 + 4 + 10), true, default_versions, HelloStep::Kind::refuse,
         "Handshake error", "Invalid ClientHello data: too short for public key."},
        {"identity flag cut", cut(plain, 2 + 4 + 32), true, default_versions, HelloStep::Kind::refuse,
         "Handshake error", "Invalid ClientHello data: too short for identity flag."},
        {"identity key cut", cut(forged, 2 + 4 + 32 + 1 + 16), true, default_versions, HelloStep::Kind::refuse,
         "Handshake error", "Invalid ClientHello data: too short for identity public key."},
        {"signature cut", cut(forged, forged.size() - 1), true, default_versions, HelloStep::Kind::refuse,
         "Handshake error", "Invalid ClientHello data: too short for identity signature."},
        {"no common version", Client(keys->public_key, {0x0200, 0x0001}).hello(), true, default_versions,
         HelloStep::Kind::refuse, "Handshake error",
         "Client and server have no supported protocol versions in common."},
        {"a server without versions", plain, true, std::vector<uint16_t>{}, HelloStep::Kind::refuse,
         "Handshake error", "Client and server have no supported protocol versions in common."},
        {"a forged identity", forged, true, default_versions, HelloStep::Kind::refuse, "Handshake error",
         "Client identity signature verification failed."},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        config = Config::with_defaults();
        if (each.server_versions) config.supported_versions = *each.server_versions;
        const HelloStep step = make_step().hello(text_of(each.hello), each.handshake_allowed);
        EXPECT_EQ(step.kind, each.kind);
        if (step.kind == HelloStep::Kind::refuse) {
            EXPECT_EQ(step.close_code, 1008);
            EXPECT_STREQ(step.close_reason, each.reason);
            EXPECT_EQ(step.line, each.line ? std::string("Handshake failed: ") + each.line : "");
            // Nothing is answered.
            EXPECT_TRUE(step.reply.empty());
            EXPECT_FALSE(step.session);
            continue;
        }
        EXPECT_EQ(step.reply.size(), kServerHelloSize);
        ASSERT_TRUE(step.session);
        EXPECT_TRUE(step.session->is_handshake_complete());
        if (step.kind == HelloStep::Kind::admit) {
            EXPECT_EQ(step.phase, Phase::anonymous);
            EXPECT_FALSE(step.identity);
        } else {
            ASSERT_TRUE(step.identity);
            EXPECT_EQ(step.identity->data, identity.public_key.data);
        }
    }
}

// Before its session a connection may send only its hello: the largest one
// the server's versions allow, with room for a client that lists more,
// rounded up to whole KiB, and never more than the configured maximum. A
// hello of a client that lists that many versions still fits.
TEST_F(ServerStepTest, BeforeItsSessionAConnectionMaySendAHelloAndNoMore) {
    const struct {
        const char* name;
        size_t versions;  // the server's
        bool limits_enabled; uint32_t max_ws_frame_size;  // its message limits
        size_t limit;
    } cases[] = {
        {"the default versions", 2, true, 1048576, 1024},
        {"limits off", 2, false, 1048576, 1024},
        {"no configured maximum", 2, true, 0, 1024},
        {"a configured maximum below it", 2, true, 512, 512},
        {"many versions", 1000, true, 1048576, 3072},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        config = Config::with_defaults();
        config.supported_versions.resize(each.versions, V1_0);
        config.message_limits.enabled = each.limits_enabled;
        config.message_limits.max_ws_frame_size = each.max_ws_frame_size;
        const ServerStep step = make_step();
        EXPECT_EQ(step.pre_session_message_limit(), each.limit);
        const std::vector<uint16_t> listed(each.versions + ServerStep::kHelloExtraVersions, V1_0);
        const size_t largest = Client(keys->public_key, listed, identity).hello().size();
        if (each.limit >= 1024) EXPECT_GE(step.pre_session_message_limit(), largest);
    }
}

// The reply completes the client's side: the two sessions agree on the
// version the client prefers, and each opens what the other seals.
TEST_F(ServerStepTest, TheReplyCompletesTheClientsHandshake) {
    for (const std::vector<uint16_t>& versions : {std::vector<uint16_t>{V1_1, V1_0}, {V1_0, V1_1}}) {
        SCOPED_TRACE(versions.front());
        Client client(keys->public_key, versions);
        HelloStep step = make_step().hello(text_of(client.hello()), true);
        ASSERT_EQ(step.kind, HelloStep::Kind::admit);
        client.session.client_finalize_handshake(ServerHello::deserialize(step.reply));
        EXPECT_EQ(step.session->get_selected_version(), versions.front());
        EXPECT_EQ(client.session.get_selected_version(), versions.front());
        EXPECT_EQ(step.session->decrypt_packet(client.seal(message_of(3))).parameters, message_of(3).parameters);
        EXPECT_EQ(client.session.decrypt_packet(step.session->encrypt_payload(message_of(5))).parameters,
                  message_of(5).parameters);
    }
}

// After the ServerHello, the application's identity handler decides; a
// failure on the way is a refusal with its line.
TEST_F(ServerStepTest, TheIdentityHandlersAnswerAndFailuresOnTheWay) {
    const ServerStep step = make_step();
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        HelloStep asked = step.hello(text_of(Client(keys->public_key, {V1_1}, identity).hello()), true);
        ASSERT_EQ(asked.kind, HelloStep::Kind::ask_identity);
        ServerStep::identity_answered(asked, accepted);
        if (accepted) {
            EXPECT_EQ(asked.kind, HelloStep::Kind::admit);
            EXPECT_EQ(asked.phase, Phase::authenticated);
            ASSERT_TRUE(asked.session);
            EXPECT_EQ(asked.session->get_peer_identity()->data, identity.public_key.data);
        } else {
            EXPECT_EQ(asked.kind, HelloStep::Kind::refuse);
            EXPECT_EQ(asked.close_code, 1008);
            EXPECT_STREQ(asked.close_reason, "Identity rejected");
            EXPECT_TRUE(asked.line.empty());
            EXPECT_FALSE(asked.session);
        }
    }
    const HelloStep failed = ServerStep::hello_failed("identity store unavailable");
    EXPECT_EQ(failed.kind, HelloStep::Kind::refuse);
    EXPECT_EQ(failed.close_code, 1008);
    EXPECT_STREQ(failed.close_reason, "Handshake error");
    EXPECT_EQ(failed.line, "Handshake failed: identity store unavailable");
    EXPECT_EQ(ServerStep::failure_line(Phase::anonymous, "handler broke"),
              "Decryption failed for anonymous session: handler broke");
    EXPECT_EQ(ServerStep::failure_line(Phase::authenticated, "handler broke"),
              "Decryption failed for authenticated session: handler broke");
}
