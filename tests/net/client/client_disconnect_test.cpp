// How a client's connection ends: disconnect() from an application thread
// (a handler still running included) and from the client thread, connect,
// disconnect and destruction from two threads at once, the server
// stopping, and the server refusing the client's identity. Waiting
// requests fail with "Client disconnected".
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/at_once.h"
#include "support/endpoint_pair.h"
#include "support/scripted_server.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

class ClientDisconnect : public EndpointPair {
protected:
    void configure(net::WsServerWrapper& s) override {
        EndpointPair::configure(s);
        s.register_anon_op_handler(92, [this](net::connection_hdl, Payload) { unanswered_.hit(); });
        s.set_client_identity_handler([this](net::connection_hdl, PublicKey) { return accept_identities_; });
    }

    // A request that the server receives and never answers, waiting in another thread.
    std::future<Payload> waiting_request(net::WsClientWrapper& client) {
        auto waiting =
            std::async(std::launch::async, [&client] { return client.sync_request(PayloadBuilder(92).build()); });
        EXPECT_TRUE(unanswered_.wait_for(++requests_made_));
        return waiting;
    }

    bool accept_identities_ = true;
    Counter unanswered_;
    size_t requests_made_ = 0;
};

}  // namespace

TEST_F(ClientDisconnect, FromAnotherThreadClosesWithGoingAway) {
    ScriptedServer peer(keys);
    auto client = new_client(keys.public_key);
    watch(*client);
    client->disconnect();  // before connect: nothing to do
    client->connect(peer.uri());
    ASSERT_TRUE(wait_ready());
    auto waiting = std::async(std::launch::async, [&] { return client->sync_request(PayloadBuilder(90).build()); });
    ASSERT_TRUE(peer.next_payload());  // the request is out and waits for its answer

    const auto began = std::chrono::steady_clock::now();
    client->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // the close completed; no guard ran out
    // The disconnect callback ran on the client thread before disconnect() returned.
    EXPECT_EQ(disconnect_count(), 1u);
    EXPECT_EQ(disconnect_thread_.load(), ready_thread_.load());
    EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
    const auto closed = peer.wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1001);
    EXPECT_EQ(closed->reason, "");

    client->disconnect();
    EXPECT_EQ(disconnect_count(), 1u);
    EXPECT_ERROR(client->send(PayloadBuilder(1).build()), LogicError, "Session not ready for sending data.");
}

// The close goes out after the handler, not in its place: the peer gets
// its close frame and the disconnect callback runs.
TEST_F(ClientDisconnect, FromAnotherThreadWhileAHandlerRunsThreeSeconds) {
    ScriptedServer peer(keys);
    auto client = new_client(keys.public_key);
    watch(*client);
    Counter handling;
    client->register_op_handler(93, [&handling](Payload) {
        handling.hit();
        std::this_thread::sleep_for(3s);
    });
    client->connect(peer.uri());
    ASSERT_TRUE(wait_ready());
    peer.send_payload(PayloadBuilder(93).build());
    ASSERT_TRUE(handling.wait_for(1));

    const auto began = std::chrono::steady_clock::now();
    client->disconnect();
    EXPECT_EQ(disconnect_count(), 1u);
    const auto closed = peer.wait_closed(5s);
    ASSERT_TRUE(closed) << "no close frame";
    EXPECT_EQ(closed->code, 1001);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(ClientDisconnect, FromAHandler) {
    start();
    auto client = make_client([](net::WsClientWrapper& c) {
        c.register_op_handler(91, [&c](Payload) { c.disconnect(); });
    });
    ASSERT_TRUE(wait_ready());
    const net::connection_hdl hdl = server_side(*client);
    auto waiting = waiting_request(*client);
    server->send(hdl, PayloadBuilder(91).build());
    ASSERT_TRUE(wait_disconnected());
    EXPECT_ERROR(client->send(PayloadBuilder(1).build()), LogicError, "Session not ready for sending data.");
    client->disconnect();  // joins the thread, which ended by itself
    EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
    EXPECT_EQ(disconnect_thread_.load(), ready_thread_.load());
    EXPECT_EQ(disconnect_count(), 1u);
}

TEST_F(ClientDisconnect, FromTheReadyCallback) {
    start();
    Counter readies;
    auto client = make_client([&readies](net::WsClientWrapper& c) {
        c.set_on_ready_callback([&readies, &c] {
            readies.hit();
            c.disconnect();
        });
    });
    ASSERT_TRUE(wait_disconnected());
    EXPECT_EQ(readies.count(), 1u);
    EXPECT_ERROR(client->async_request(PayloadBuilder(1).build()), LogicError,
                 "Session not ready for sending requests.");
    client->disconnect();
    EXPECT_EQ(disconnect_count(), 1u);
}

TEST_F(ClientDisconnect, WhenTheServerStops) {
    start();
    auto client = make_client();
    ASSERT_TRUE(wait_ready());
    auto waiting = waiting_request(*client);
    server->stop();
    ASSERT_TRUE(wait_disconnected());
    EXPECT_ERROR(client->send(PayloadBuilder(1).build()), LogicError, "Session not ready for sending data.");
    client->disconnect();
    EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
    EXPECT_EQ(disconnect_count(), 1u);
}

TEST_F(ClientDisconnect, WhenTheServerRejectsTheIdentity) {
    accept_identities_ = false;
    start();
    auto client = make_client([](net::WsClientWrapper& c) { c.set_client_identity(Crypto::generate_sign_keypair()); });
    // The handshake completes on the client's side before the refusal arrives.
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(wait_disconnected());
    EXPECT_ERROR(client->send(PayloadBuilder(1).build()), LogicError, "Session not ready for sending data.");
    client->disconnect();
    EXPECT_EQ(disconnect_count(), 1u);
}

// Two callers at once, over twenty rounds each: the second waits for the
// first and then acts as a call made after it.
constexpr int kRounds = 20;

TEST_F(ClientDisconnect, TwoThreadsDisconnectingAtOnce) {
    start();
    for (int round = 0; round < kRounds; ++round) {
        auto client = make_client();
        ASSERT_TRUE(wait_ready());
        auto waiting = waiting_request(*client);
        at_once([&client] { client->disconnect(); }, [&client] { client->disconnect(); });
        EXPECT_EQ(disconnect_count(), 1u) << "round " << round;
        EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
        EXPECT_ERROR(client->send(PayloadBuilder(1).build()), LogicError, "Session not ready for sending data.");
    }
}

TEST_F(ClientDisconnect, TwoThreadsConnectingAtOnce) {
    start();
    for (int round = 0; round < kRounds; ++round) {
        auto client = new_client(keys.public_key);
        watch(*client);
        EXPECT_EQ(refusals_at_once([&] { client->connect(ws_uri("127.0.0.1", port)); }),
                  "Client can connect only once.")
            << "round " << round;
        EXPECT_TRUE(wait_ready());
    }
}

// The destructor, arriving while another thread is inside disconnect(),
// waits for that disconnect to end before the client goes.
TEST_F(ClientDisconnect, DestroyedWhileAnotherThreadDisconnects) {
    start();
    for (int round = 0; round < kRounds; ++round) {
        auto client = make_client();
        ASSERT_TRUE(wait_ready());
        auto waiting = waiting_request(*client);
        net::WsClientWrapper* disconnected = client.get();
        std::thread disconnecting([disconnected] { disconnected->disconnect(); });
        waiting.wait();  // disconnect() is under way: it fails the requests first
        client.reset();
        disconnecting.join();
        EXPECT_EQ(disconnect_count(), 1u) << "round " << round;
        EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
    }
}
