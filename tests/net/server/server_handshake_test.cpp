// The protocol handshake as the server runs it: anonymous and authenticated
// sessions on both loopbacks, the identity handler, an identity taken over
// by a later connection but not by a replayed hello, every refused hello,
// text messages, and the handshake rate per host.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/exceptions.h"
#include "support/server_fixture.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

class ServerHandshake : public ServerTest {};

Bytes client_hello(const PublicKey& server_key, std::vector<uint16_t> versions = {V1_1, V1_0},
                   const std::optional<KeyPair>& identity = std::nullopt) {
    KeyPair pinned;
    pinned.public_key = server_key;
    Session session(Role::CLIENT, std::move(pinned), std::move(versions));
    if (identity) session.set_client_identity_key(*identity);
    return session.client_initiate_handshake().serialize();
}

}  // namespace

TEST_F(ServerHandshake, AnonymousAndAuthenticatedSessionsOnBothLoopbacks) {
    start();
    const KeyPair identity = Crypto::generate_sign_keypair();
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto anonymous = established(host);
        auto authenticated = established(host, identity);
        ASSERT_TRUE(anonymous && authenticated);
        EXPECT_EQ(anonymous->session().get_selected_version(), V1_1);
        EXPECT_ERROR(server->get_client_identity(hdl_of(*anonymous)), LogicError,
                     "Session not found for this connection.");
        EXPECT_EQ(server->get_client_identity(hdl_of(*authenticated)).data, identity.public_key.data);
        // The peer is named by address and port, an IPv4 peer in its mapped form.
        const std::string address = host == "::1" ? "[::1]:" : "[::ffff:127.0.0.1]:";
        EXPECT_EQ(server->get_remote_ip(hdl_of(*anonymous)).rfind(address, 0), 0u);

        const auto sizes = server->table_sizes();
        EXPECT_EQ(sizes.sessions, 1u);
        EXPECT_EQ(sizes.anon_sessions, 1u);
        EXPECT_EQ(sizes.active_connections, 2u);
        EXPECT_EQ(sizes.handshake_start_times, 0u);

        // A gone connection's handle names nobody.
        const net::connection_hdl gone = hdl_of(*anonymous);
        anonymous.reset();
        authenticated.reset();
        EXPECT_TRUE(eventually([&] { return server->table_sizes().active_connections == 0; }));
        EXPECT_EQ(server->get_remote_ip(gone), "unknown");
    }
    // The client's order of preference decides the version.
    auto older = established("127.0.0.1", std::nullopt, {V1_0, V1_1});
    ASSERT_TRUE(older);
    EXPECT_EQ(older->session().get_selected_version(), V1_0);
}

class ServerIdentityHandler : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        s.set_client_identity_handler([this](net::connection_hdl, PublicKey key) {
            asked.add(key.data);
            if (key.data == failing.public_key.data) throw std::runtime_error("identity store unavailable");
            return key.data != refused.public_key.data;
        });
    }
    KeyPair accepted = Crypto::generate_sign_keypair();
    KeyPair refused = Crypto::generate_sign_keypair();
    KeyPair failing = Crypto::generate_sign_keypair();
    Recorder<Bytes> asked;
};

// The ServerHello leaves before the handler is asked: a refused or failed
// identity has completed the handshake on the client's side, then is closed.
TEST_F(ServerIdentityHandler, AcceptsRefusesOrFailsAfterTheServerHello) {
    start();
    StderrCapture capture;
    auto welcome = established("127.0.0.1", accepted);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(server->get_client_identity(hdl_of(*welcome)).data, accepted.public_key.data);

    const struct {
        const KeyPair& identity;
        const char* reason;
    } closed_cases[] = {{refused, "Identity rejected"}, {failing, "Handshake error"}};
    for (const auto& each : closed_cases) {
        SCOPED_TRACE(each.reason);
        auto client = connect("::1");
        ASSERT_TRUE(client->handshake(keys.public_key, each.identity));
        expect_closed(*client, 1008, each.reason);
    }
    // Neither was registered; the refused one was not reported.
    EXPECT_TRUE(eventually([&] { return server->table_sizes().open_connections == 1; }));
    const auto sizes = server->table_sizes();
    EXPECT_EQ(sizes.sessions, 1u);
    EXPECT_EQ(sizes.anon_sessions, 0u);
    EXPECT_EQ(sizes.active_connections, 1u);
    EXPECT_EQ(sizes.handshake_start_times, 0u);
    EXPECT_EQ(asked.size(), 3u);
    const auto lines = capture.lines();
    EXPECT_EQ(count_prefix(lines, "Handshake failed: "), 1u);
    EXPECT_EQ(count_line(lines, "Handshake failed: identity store unavailable"), 1u);
}

// The latest connection with a key owns the identity; the earlier ones keep
// their sessions, and a close takes the identity only from its owner.
TEST_F(ServerHandshake, LaterConnectionWithSameKeyTakesOverIdentity) {
    start();
    const KeyPair identity = Crypto::generate_sign_keypair();
    auto first = established("127.0.0.1", identity);
    auto second = established("::1", identity);
    ASSERT_TRUE(first && second);
    const net::connection_hdl first_hdl = hdl_of(*first);

    server->send_to_identity(identity.public_key, payload_of(0x100, "to the latest"));
    auto at_second = sync(*second);
    ASSERT_TRUE(at_second);
    ASSERT_EQ(at_second->size(), 1u);
    EXPECT_EQ(PayloadReader(at_second->at(0)).read_string(), "to the latest");
    // The earlier connection is still served, by its handle.
    server->send(first_hdl, payload_of(0x101, "by handle"));
    auto at_first = sync(*first);
    ASSERT_TRUE(at_first);
    ASSERT_EQ(at_first->size(), 1u);
    EXPECT_EQ(at_first->at(0).op_code, 0x101);

    // The earlier one closing leaves the owner's entry alone.
    first.reset();
    ASSERT_TRUE(eventually([&] { return server->table_sizes().connection_identities == 1; }));
    server->send_to_identity(identity.public_key, payload_of(0x102, "still there"));
    at_second = sync(*second);
    ASSERT_TRUE(at_second);
    EXPECT_EQ(at_second->size(), 1u);

    // A third takes over; when it closes, the identity is gone although the
    // second is still connected and authenticated.
    auto third = established("127.0.0.1", identity);
    ASSERT_TRUE(third);
    third.reset();
    ASSERT_TRUE(eventually([&] { return server->table_sizes().connection_identities == 1; }));
    EXPECT_ERROR(server->send_to_identity(identity.public_key, payload_of(0x103, "")), LogicError,
                 "Identity is not connected.");
    EXPECT_EQ(server->get_client_identity(hdl_of(*second)).data, identity.public_key.data);
}

// A hello can be captured and sent again by a peer that lacks the ephemeral
// secret behind it. That peer gets a session but never a packet that opens,
// so the identity stays with the genuine client, whatever the replayer sends
// and whenever it hangs up.
TEST_F(ServerHandshake, ReplayedHelloDoesNotTakeOverTheIdentity) {
    start();
    const KeyPair identity = Crypto::generate_sign_keypair();
    const struct {
        const char* name;
        bool genuine_speaks_first;
    } orders[] = {
        {"replayed after the genuine client's first packet", true},
        {"replayed before the genuine client's first packet", false},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        StderrCapture capture;
        auto genuine = connect("::1");
        ASSERT_TRUE(genuine->handshake(keys.public_key, identity));
        if (order.genuine_speaks_first) {
            ASSERT_TRUE(sync(*genuine));
        }
        auto replayer = connect();
        ASSERT_TRUE(replayer->wait_open());
        replayer->send_binary(genuine->hello_sent());
        ASSERT_TRUE(replayer->next_message()) << "no ServerHello for the replayed hello";
        ASSERT_TRUE(eventually([&] { return server->table_sizes().sessions == 2; }));
        // All it has: the genuine client's packets, and bytes of its own.
        replayer->send_binary(genuine->seal(payload_of(kPing, "")));
        replayer->send_binary(Bytes(64, 0x42));
        if (!order.genuine_speaks_first) {
            ASSERT_TRUE(sync(*genuine));
        }

        server->send_to_identity(identity.public_key, payload_of(0x104, "to the genuine one"));
        std::future<Payload> asked = server->async_request_to_identity(identity.public_key, payload_of(0x105, ""));
        auto at_genuine = sync(*genuine);
        ASSERT_TRUE(at_genuine);
        ASSERT_EQ(at_genuine->size(), 2u);
        EXPECT_EQ(PayloadReader(at_genuine->at(0)).read_string(), "to the genuine one");
        const uint32_t asked_id = PayloadReader(at_genuine->at(1)).read_uint32();
        genuine->send_payload(PayloadBuilder(kResponse)
                                  .add_param(asked_id)
                                  .add_param(payload_of(0x106, "answered").serialize())
                                  .build());
        ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(asked.get().op_code, 0x106);

        // The replayer hanging up leaves the genuine client reachable.
        replayer.reset();
        ASSERT_TRUE(eventually([&] { return server->table_sizes().sessions == 1; }));
        server->send_to_identity(identity.public_key, payload_of(0x107, "still yours"));
        at_genuine = sync(*genuine);
        ASSERT_TRUE(at_genuine);
        ASSERT_EQ(at_genuine->size(), 1u);
        EXPECT_EQ(at_genuine->at(0).op_code, 0x107);

        genuine.reset();
        expect_every_connection_forgotten(*server);
    }
}

// Every kind of bad hello is a case of ServerStepTest.EachHello; these two,
// one cut short and one whose signature fails, show the refusal carried out.
TEST_F(ServerHandshake, BadHellosGetHandshakeErrorAndNoServerHello) {
    start();
    const KeyPair identity = Crypto::generate_sign_keypair();
    Bytes forged = client_hello(keys.public_key, {V1_1, V1_0}, identity);
    forged.back() ^= 0x01;  // the last byte of the identity signature
    const struct {
        Bytes hello;
        const char* text;
    } cases[] = {
        {{0x01}, "Invalid ClientHello data: too short for version count."},
        {forged, "Client identity signature verification failed."},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        StderrCapture capture;
        auto client = connect();
        ASSERT_TRUE(client->wait_open());
        client->send_binary(each.hello);
        expect_closed(*client, 1008, "Handshake error");
        EXPECT_FALSE(client->next_message(0ms));
        EXPECT_EQ(count_line(capture.lines(), std::string("Handshake failed: ") + each.text), 1u);
    }
    EXPECT_EQ(server->table_sizes().active_connections, 0u);
}

// Before its session a peer may send nothing larger than a hello (1 KiB
// with the default versions): a message past that is refused as one past
// max_ws_frame_size is, with 1009, as soon as its size is known. A hello
// padded to the bound still passes, and the session's messages may be as
// large as the configuration allows.
TEST_F(ServerHandshake, BeforeItsSessionAPeerMaySendNoMoreThanAHello) {
    start();
    constexpr size_t kLimit = 1024;
    for (const size_t size : {kLimit + 1, size_t{1} << 20}) {
        auto big = connect();
        ASSERT_TRUE(big->wait_open());
        big->send_binary(Bytes(size, 0));
        const auto closed = big->wait_closed();
        ASSERT_TRUE(closed) << size;
        EXPECT_EQ(closed->code, 1009) << size;
    }
    auto padded = connect();
    Bytes hello = client_hello(keys.public_key);
    hello.resize(kLimit, 0);
    ASSERT_TRUE(padded->wait_open());
    padded->send_binary(hello);
    const std::optional<Bytes> reply = padded->next_message();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 98u);  // the ServerHello

    auto client = established();
    ASSERT_TRUE(client);
    client->send_payload(PayloadBuilder(kPing).add_param(uint32_t{9}).add_param(Bytes(60000, 0x42)).build());
    const std::optional<Payload> answer = client->next_payload();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->op_code, kResponse);
}

TEST_F(ServerHandshake, ServerWithoutVersionsRefusesEveryHello) {
    Config config = test_config();
    config.supported_versions.clear();
    start(config);
    StderrCapture capture;
    auto client = connect();
    EXPECT_FALSE(client->handshake(keys.public_key));
    expect_closed(*client, 1008, "Handshake error");
    EXPECT_EQ(count_line(capture.lines(),
                         "Handshake failed: Client and server have no supported protocol versions in common."),
              1u);
}

TEST_F(ServerHandshake, TextMessagesAreIgnored) {
    start();
    StderrCapture capture;
    auto client = connect();
    ASSERT_TRUE(client->wait_open());
    // Taken as a hello, this would close the connection.
    client->send_text("not a hello");
    ASSERT_TRUE(client->handshake(keys.public_key));
    client->send_text("not a packet");
    const auto between = sync(*client);
    ASSERT_TRUE(between);
    EXPECT_TRUE(between->empty());
    EXPECT_TRUE(client->is_open());
    const auto lines = capture.lines();
    EXPECT_EQ(count_prefix(lines, "Handshake failed: "), 0u);
    EXPECT_EQ(count_prefix(lines, "Decryption failed for "), 0u);
}

// Handshakes are counted per host, whatever the source port; only hellos
// that got their ServerHello count.
TEST_F(ServerHandshake, HandshakeRateIsCountedPerHost) {
    Config config = test_config();
    config.rate_limit.handshake_attempts_per_minute = 2;
    start(config);
    auto failed = connect();
    ASSERT_TRUE(failed->wait_open());
    failed->send_binary({0x01});
    expect_closed(*failed, 1008, "Handshake error");

    auto first = established();
    auto second = established();
    ASSERT_TRUE(first && second);
    auto over = connect();
    EXPECT_FALSE(over->handshake(keys.public_key));
    expect_closed(*over, 1008, "Handshake rate limit exceeded");

    auto other_host = established("::1");
    EXPECT_TRUE(other_host);
}
