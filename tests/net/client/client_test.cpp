// The client's life on loopback: the handshake with and without an
// identity, a pinned key that does not match, connecting to nothing,
// unusable URIs, connecting twice, sending before the handshake, a
// synchronous request on the client thread and streams that outlive it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "support/scripted_server.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

// Extends the fixture's server so that it accepts every client identity it is shown, and keeps
// each identity's key so that a test can compare it with the one the client used.
class ClientPair : public EndpointPair {
protected:
    // The base setup runs first, so the fixture's own handlers stay in place and the identity
    // handler is only added to them.
    void configure(net::WsServerWrapper& s) override {
        EndpointPair::configure(s);
        // Returning true accepts the identity, and the key's bytes go to the mailbox in the order
        // the handshakes arrive.
        s.set_client_identity_handler([this](net::connection_hdl, PublicKey key) {
            identities_.put(key.data);
            return true;
        });
    }
    // Only clients that set an identity reach the handler, so anonymous handshakes leave this
    // mailbox empty.
    Mailbox<std::vector<uint8_t>> identities_;
};

// The TCP_NODELAY flag of every socket of this process whose peer is `port`.
std::vector<int> no_delay_flags_towards(uint16_t port) {
    std::vector<int> flags;
    // On Linux this directory lists the process's open descriptors by number; if it cannot be
    // opened the result is empty, which no expected flag list matches.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return flags;
    // The "." and ".." entries give 0 from atoi, and the descriptor opendir holds is not a socket,
    // so the checks below skip them all.
    while (const dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (fd <= 2 || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        // Listening and unconnected sockets have no peer and are skipped; accepted server sockets
        // have the client's ephemeral port as peer, so only the client's side matches `port`.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        // The family decides which address layout holds the port, which is in network order; this
        // lets the same check serve IPv4 and IPv6 peers.
        const uint16_t peer_port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                              : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        int flag = -1;
        socklen_t flag_size = sizeof flag;
        // A socket whose option cannot be read adds nothing, rather than its -1 placeholder.
        if (peer_port == port && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &flag_size) == 0)
            flags.push_back(flag);
    }
    closedir(fds);
    return flags;
}

}  // namespace

TEST_F(ClientPair, HandshakeWithAndWithoutIdentity) {
    start();
    // Which table answers tells which kind of session the server made.
    server->register_request_handler(60, [](net::connection_hdl, PayloadReader&) {
        return PayloadBuilder(61).add_param("authenticated").build();
    });
    server->register_anon_request_handler(60, [](net::connection_hdl, PayloadReader&) {
        return PayloadBuilder(61).add_param("anonymous").build();
    });
    for (const char* host : {"127.0.0.1", "::1"}) {
        for (const bool with_identity : {false, true}) {
            SCOPED_TRACE(std::string(host) + (with_identity ? " with identity" : " anonymous"));
            // Each pass makes a fresh key, so a key left over from an earlier pass could not
            // match.
            const KeyPair identity = Crypto::generate_sign_keypair();
            auto client = make_client(
                [&](net::WsClientWrapper& c) {
                    if (with_identity) c.set_client_identity(identity);
                },
                test_config(), host);
            ASSERT_TRUE(wait_ready());
            // The ready callback recorded its thread; it must not be the test's own.
            EXPECT_NE(ready_thread_.load(), std::this_thread::get_id());
            const Payload answer = client->sync_request(PayloadBuilder(60).build());
            EXPECT_EQ(answer.op_code, 61);
            EXPECT_EQ(PayloadReader(answer).read_string(), with_identity ? "authenticated" : "anonymous");
            // Each identified handshake must leave exactly one key, equal to the client's public
            // key.
            if (with_identity) {
                const auto key = identities_.take();
                ASSERT_TRUE(key);
                EXPECT_EQ(*key, identity.public_key.data);
            }
            client->disconnect();
            EXPECT_EQ(disconnect_count(), 1u);
        }
    }
    // No key is left over, so no pass delivered more than one identity.
    EXPECT_EQ(identities_.size(), 0u);
}

TEST_F(ClientPair, SocketSendsSmallMessagesWithoutDelay) {
    start();
    auto client = make_client();
    ASSERT_TRUE(wait_ready());
    // Exactly one socket towards the server's port, the client's, with TCP_NODELAY on.
    EXPECT_EQ(no_delay_flags_towards(port), std::vector<int>{1});
}

TEST_F(ClientPair, PinnedKeyThatDoesNotMatchNeverGetsReady) {
    start();
    StderrCapture err;
    // The pinned key is freshly generated rather than the server's, so the server's hello fails
    // its signature check and the session never becomes ready.
    auto client = new_client(Crypto::generate_sign_keypair().public_key);
    watch(*client);
    client->connect(ws_uri("127.0.0.1", port));
    ASSERT_TRUE(wait_disconnected());
    client->disconnect();
    EXPECT_FALSE(was_ready());
    EXPECT_EQ(disconnect_count(), 1u);
    EXPECT_EQ(
        count_line(err.lines(), "Message processing failed: Server's signature for its ephemeral key is invalid."),
        1u);
}

TEST_F(ClientPair, ConnectRefusesUnusableUrisAndStaysIdle) {
    start();
    auto client = new_client(keys.public_key);
    watch(*client);
    const struct {
        const char* uri;
        const char* error;
    } cases[] = {
        {"not a uri", "Could not create connection: invalid uri"},
        {"wss://127.0.0.1:1/", "Could not create connection: endpoint not secure"},
    };
    // Both URIs are refused synchronously by connect with their own messages, before any
    // connection attempt.
    for (const auto& c : cases) EXPECT_ERROR(client->connect(c.uri), RuntimeError, c.error);
    // Since nothing was started, disconnecting fires no disconnect callback.
    client->disconnect();  // nothing was started
    EXPECT_EQ(disconnect_count(), 0u);

    // A refused URI leaves the client as it was: it may still connect, once.
    client->connect(ws_uri("127.0.0.1", port));
    ASSERT_TRUE(wait_ready());
    // After one successful connect, a second is refused while the first connection keeps working.
    EXPECT_ERROR(client->connect(ws_uri("127.0.0.1", port)), LogicError, "Client can connect only once.");
    client->send(PayloadBuilder(kIntroduce).build());
    EXPECT_TRUE(server_sides_.take());
}

TEST_F(ClientPair, ConnectToNothingFailsOnce) {
    auto client = new_client(keys.public_key);
    watch(*client);
    // Nothing listens on an unused port, so the opening fails and the disconnect callback runs.
    client->connect(ws_uri("::1", unused_port("::1")));
    ASSERT_TRUE(wait_disconnected());
    EXPECT_ERROR(client->send(PayloadBuilder(1).build()), LogicError, "Session not ready for sending data.");
    EXPECT_ERROR(client->async_request(PayloadBuilder(1).build()), LogicError,
                 "Session not ready for sending requests.");
    // A failed connect still uses up the client's one connect.
    EXPECT_ERROR(client->connect(ws_uri("::1", unused_port("::1"))), LogicError, "Client can connect only once.");
    client->disconnect();  // joins the thread: every callback has run
    EXPECT_EQ(disconnect_count(), 1u);
    EXPECT_FALSE(was_ready());
}

TEST_F(ClientPair, NothingGoesOutBeforeTheHandshake) {
    ScriptedServer::Script held;
    // The scripted server receives the client's hello but sends its answer only on answer_hello,
    // holding the client before ready.
    held.hold_hello = true;
    ScriptedServer peer(keys, held);
    auto client = new_client(keys.public_key);
    watch(*client);
    client->connect(peer.uri());
    ASSERT_TRUE(peer.wait_hello());
    EXPECT_ERROR(client->send(PayloadBuilder(1).build()), LogicError, "Session not ready for sending data.");
    EXPECT_ERROR(client->async_request(PayloadBuilder(1).build()), LogicError,
                 "Session not ready for sending requests.");
    // Refused stream starts use up their ids (0 and 2); a refused request does not.
    EXPECT_ERROR(client->start_stream(), LogicError, "Session not ready for sending data.");
    EXPECT_ERROR(client->start_stream(7), LogicError, "Session not ready for sending data.");

    peer.answer_hello();
    ASSERT_TRUE(wait_ready());
    // The two refused starts took ids 0 and 2, so the first accepted stream gets 4.
    EXPECT_EQ(client->start_stream()->get_stream_id(), 4u);
    const auto start = peer.next_payload();
    ASSERT_TRUE(start);
    // Op 0xFFFD carries the new stream's id as its first parameter.
    EXPECT_EQ(start->op_code, 0xFFFD);
    EXPECT_EQ(PayloadReader(*start).read_uint32(), 4u);

    std::future<Payload> response = client->async_request(PayloadBuilder(5).add_param("x").build());
    const auto request = peer.next_payload();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op_code, 5);
    PayloadReader reader(*request);
    // The request id comes first; it is 0 because the refused request above did not use one up.
    EXPECT_EQ(reader.read_uint32(), 0u);
    EXPECT_EQ(reader.read_string(), "x");
    const Payload answer = PayloadBuilder(6).build();
    // The reply goes under op 0xFFFF, with the request id and then the serialized answer, which
    // the future resolves to.
    peer.send_payload(PayloadBuilder(0xFFFF).add_param(uint32_t{0}).add_param(answer.serialize()).build());
    ASSERT_EQ(response.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(response.get().op_code, 6);
}

TEST_F(ClientPair, SyncRequestOnTheClientThreadIsRefused) {
    start();
    server->register_anon_request_handler(71, [](net::connection_hdl, PayloadReader&) {
        return PayloadBuilder(72).build();
    });
    Mailbox<std::string> outcome;
    auto client = make_client([&](net::WsClientWrapper& c) {
        // This handler runs on the client thread, where sync_request throws LogicError; the catch
        // posts the message so the test thread can read it.
        c.register_op_handler(70, [&c, &outcome](Payload) {
            try {
                c.sync_request(PayloadBuilder(71).build());
                outcome.put("answered");
            } catch (const LogicError& error) {
                outcome.put(error.what());
            }
        });
    });
    ASSERT_TRUE(wait_ready());
    server->send(server_side(*client), PayloadBuilder(70).build());
    // If nothing arrives before take gives up, "nothing" makes the mismatch visible.
    EXPECT_EQ(outcome.take().value_or("nothing"), "Synchronous requests cannot be made from the client thread.");
    // Refused, not failed: the connection carries on.
    EXPECT_EQ(client->sync_request(PayloadBuilder(71).build()).op_code, 72);
    EXPECT_EQ(disconnect_count(), 0u);
}

TEST_F(ClientPair, StreamOutlivingItsClientRefusesEvenDuringDestruction) {
    Config config = test_config();
    config.rate_limit.enabled = false;  // the writer below sends as fast as it can
    start(config);
    auto client = make_client();
    ASSERT_TRUE(wait_ready());
    const std::shared_ptr<Stream> stream = client->start_stream();

    std::promise<void> writing;
    std::string last_error;
    std::thread writer([&] {
        const std::vector<uint8_t> chunk(16, 0xAB);
        // The bound only keeps the writer busy long enough for the client to be destroyed
        // mid-write; any error other than not-ready ends the loop.
        for (long written = 0; written < 50'000'000; ++written) {
            // The promise is set after 100 writes, so the reset below happens while writing is
            // under way.
            if (written == 100) writing.set_value();
            try {
                stream->write(chunk);
            } catch (const LogicError& error) {
                last_error = error.what();
                // Between the close and the destruction the client is merely not ready.
                if (last_error != "Session not ready for sending data.") break;
            }
        }
    });
    EXPECT_EQ(writing.get_future().wait_for(5s), std::future_status::ready);
    client.reset();  // while the writer writes
    writer.join();
    // The writer's last error must be the one for a client that is gone, not the earlier not-ready
    // one.
    EXPECT_EQ(last_error, "Client is no longer available.");
    // After destruction every stream operation refuses with the same message.
    EXPECT_ERROR(stream->write({1}), LogicError, "Client is no longer available.");
    EXPECT_ERROR(stream->end(), LogicError, "Client is no longer available.");
    EXPECT_ERROR(stream->cancel(), LogicError, "Client is no longer available.");
}
