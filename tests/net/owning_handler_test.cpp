// Handlers that own their endpoint, and network threads ended by force: a
// stream whose handler holds the last reference to its endpoint is
// cancelled from the application (the endpoint then goes with the
// handler, after every lock of the stream's send), and a handler that ends
// its network thread with pthread_exit leaves an endpoint that still stops.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "net/endpoint_pair.h"

using namespace Tamvix;
using namespace Tamvix::net;
using namespace tamvix_test;

namespace {

constexpr uint16_t kEndThread = 0x7D00;

// Runs call() on a thread of its own and waits for it. One that has not
// returned in time is stuck for good, holding locks that the teardown
// would wait for: the test fails and the process ends at once.
void expect_returns(const char* what, std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    if (returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
    ADD_FAILURE() << what << " did not return within 10 s";
    std::fflush(nullptr);
    std::_Exit(1);
}

class OwningHandlerTest : public EndpointPair {
protected:
    void SetUp() override { start(); }
};

TEST_F(OwningHandlerTest, ClientStreamWhoseHandlerOwnsTheClient) {
    std::shared_ptr<WsClientWrapper> client = make_client();
    ASSERT_TRUE(wait_ready());
    std::shared_ptr<Stream> stream = client->start_stream();
    stream->set_data_handler([owner = client](std::vector<uint8_t>) {});
    client.reset();  // the handler holds the last reference
    expect_returns("cancel()", [stream] { stream->cancel(); });
    EXPECT_TRUE(wait_disconnected());  // the client went with its handler
}

TEST_F(OwningHandlerTest, ServerStreamWhoseHandlerOwnsTheServer) {
    auto owner = std::make_shared<WsServerWrapper>(keys, test_config());
    Mailbox<connection_hdl> opened;
    owner->set_on_open_callback([&opened](connection_hdl hdl) { opened.put(hdl); });
    owner->run(0);
    Counter ready, gone;  // outlive the client, whose callbacks hit them
    auto client = new_client(keys.public_key);
    client->set_on_ready_callback([&ready] { ready.hit(); });
    client->set_on_disconnect_callback([&gone] { gone.hit(); });
    client->connect(ws_uri("127.0.0.1", owner->listening_port()));
    ASSERT_TRUE(ready.wait_for(1));
    const std::optional<connection_hdl> hdl = opened.take();
    ASSERT_TRUE(hdl);
    std::shared_ptr<Stream> stream = owner->start_stream(*hdl);
    stream->set_end_handler([held = owner] {});
    owner.reset();
    expect_returns("cancel()", [stream] { stream->cancel(); });
    EXPECT_TRUE(gone.wait_for(1));  // the server stopped as it went
}

// pthread_exit ends a thread by a forced unwind, which no catch-all on the
// way may keep: the process would abort.
TEST_F(OwningHandlerTest, ServerThreadEndedByForceStillStops) {
    server->register_anon_op_handler(kEndThread, [](connection_hdl, Payload) { pthread_exit(nullptr); });
    auto client = make_client();
    ASSERT_TRUE(wait_ready());
    client->send(PayloadBuilder(kEndThread).build());
    expect_returns("stop()", [this] { server->stop(); });
}

TEST_F(OwningHandlerTest, ClientThreadEndedByForceStillDisconnects) {
    auto client = make_client([](WsClientWrapper& c) {
        c.register_op_handler(kEndThread, [](Payload) { pthread_exit(nullptr); });
    });
    ASSERT_TRUE(wait_ready());
    const connection_hdl hdl = server_side(*client);
    server->send_anonymous(hdl, PayloadBuilder(kEndThread).build());
    WsClientWrapper* raw = client.get();
    // Its thread ends by itself; disconnect() must not wait for more.
    expect_returns("disconnect()", [raw] { raw->disconnect(); });
}

}  // namespace
