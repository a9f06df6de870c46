// How a client's connection ends: disconnect() from an application thread
// and from the client thread, the server stopping, and the server refusing
// the client's identity. Waiting requests fail with "Client disconnected".
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/endpoint_pair.h"
#include "net/scripted_server.h"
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
        EXPECT_TRUE(unanswered_.wait_for(1));
        return waiting;
    }

    bool accept_identities_ = true;
    Counter unanswered_;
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
