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
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "support/endpoint_pair.h"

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

// ---- An endpoint destroyed on its own network thread ----------------------
//
// The destructor there starts the shutdown and returns; the thread carries
// the shutdown out once the handler has returned, then frees what is left
// and ends by itself. Each test waits for both: the endpoint's handlers are
// let go (a sentinel they hold reports it), and the process is back to the
// threads it had before the endpoint was made.

namespace {

constexpr uint16_t kDestroy = 0x7D01;

size_t threads_in_process() {
    size_t count = 0;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return count;
}

// Held by a handler of the endpoint under test: its destruction says the
// endpoint has let its handlers go.
struct Sentinel {
    explicit Sentinel(Counter& freed) : freed(freed) {}
    ~Sentinel() { freed.hit(); }
    Counter& freed;
};

class DestroyedFromHandlerTest : public OwningHandlerTest {
protected:
    void SetUp() override {
        OwningHandlerTest::SetUp();
        threads_before_ = threads_in_process();
    }

    std::shared_ptr<Sentinel> sentinel() { return std::make_shared<Sentinel>(freed_); }

    // The endpoint is gone: its handlers were let go, its thread ended, and
    // the fixture's server still answers a new client.
    void expect_gone_and_others_serve() {
        EXPECT_TRUE(freed_.wait_for(1)) << "the endpoint's handlers were never let go";
        EXPECT_TRUE(eventually([&] { return threads_in_process() <= threads_before_; }))
            << threads_in_process() << " threads, " << threads_before_ << " before the endpoint was made";
        auto other = make_client();
        ASSERT_TRUE(wait_ready());
        const Payload answer = other->sync_request(PayloadBuilder(kPing).build());
        EXPECT_EQ(answer.op_code, kPing);
    }

    // A server of its own, running, for a test to destroy from its handlers.
    WsServerWrapper* new_running_server(const std::function<void(WsServerWrapper&)>& prepare) {
        auto* doomed = new WsServerWrapper(keys, test_config());
        prepare(*doomed);
        doomed->run(0);
        return doomed;
    }

    Counter freed_;
    size_t threads_before_ = 0;
};

TEST_F(DestroyedFromHandlerTest, ClientDeletedByItsDisconnectCallback) {
    WsClientWrapper* client = new_client(keys.public_key).release();
    client->set_on_ready_callback([client] { client->disconnect(); });
    client->set_on_disconnect_callback([client, held = sentinel()] { delete client; });
    client->connect(ws_uri("127.0.0.1", port));
    expect_gone_and_others_serve();
}

// The connection is still open when the client goes: the close handshake
// and the disconnect callback come after the destructor has returned.
TEST_F(DestroyedFromHandlerTest, ClientDeletedByItsHandlerWhileConnected) {
    auto owned = make_client([&](WsClientWrapper& c) {
        c.register_op_handler(kDestroy, [&c, held = sentinel()](Payload) { delete &c; });
    });
    ASSERT_TRUE(wait_ready());
    const connection_hdl hdl = server_side(*owned);
    static_cast<void>(owned.release());  // its handler deletes it
    server->send_anonymous(hdl, PayloadBuilder(kDestroy).build());
    EXPECT_TRUE(wait_disconnected());
    expect_gone_and_others_serve();
}

TEST_F(DestroyedFromHandlerTest, ServerDeletedByItsRequestHandler) {
    WsServerWrapper* doomed = new_running_server([&](WsServerWrapper& s) {
        s.register_anon_request_handler(kDestroy, [&s, held = sentinel()](connection_hdl, PayloadReader&) {
            delete &s;
            return PayloadBuilder(kDestroy).build();
        });
    });
    auto client = new_client(keys.public_key);
    watch(*client);
    client->connect(ws_uri("127.0.0.1", doomed->listening_port()));
    ASSERT_TRUE(wait_ready());
    std::future<Payload> answer = client->async_request(PayloadBuilder(kDestroy).build());
    EXPECT_TRUE(wait_disconnected());  // the server shut its connections as it went
    client.reset();
    expect_gone_and_others_serve();
}

TEST_F(DestroyedFromHandlerTest, ServerDeletedByItsCloseCallback) {
    WsServerWrapper* doomed = new_running_server([&](WsServerWrapper& s) {
        s.set_on_close_callback([&s, held = sentinel()](connection_hdl) { delete &s; });
    });
    auto client = new_client(keys.public_key);
    watch(*client);
    client->connect(ws_uri("127.0.0.1", doomed->listening_port()));
    ASSERT_TRUE(wait_ready());
    client->disconnect();
    client.reset();
    expect_gone_and_others_serve();
}

// stop() from another thread is already waiting for the network thread when
// a handler destroys the server: both return, and the server is freed once.
TEST_F(DestroyedFromHandlerTest, ServerDeletedByItsHandlerWhileAnotherThreadStopsIt) {
    std::promise<void> stop_begun;
    std::shared_future<void> stopping = stop_begun.get_future().share();
    Counter entered;
    Mailbox<connection_hdl> opened;
    WsServerWrapper* doomed = new_running_server([&](WsServerWrapper& s) {
        s.set_on_open_callback([&opened](connection_hdl hdl) { opened.put(hdl); });
        s.register_anon_op_handler(kDestroy, [&s, &entered, stopping, held = sentinel()](connection_hdl, Payload) {
            entered.hit();
            EXPECT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            delete &s;
        });
    });
    auto client = new_client(keys.public_key);
    watch(*client);
    client->connect(ws_uri("127.0.0.1", doomed->listening_port()));
    ASSERT_TRUE(wait_ready());
    const std::optional<connection_hdl> hdl = opened.take();
    ASSERT_TRUE(hdl);
    // The client leaves this request unanswered; it fails as soon as stop()
    // has begun, and the handler then destroys the server under the
    // waiting stop().
    std::future<Payload> unanswered = doomed->async_request(*hdl, PayloadBuilder(kPing).build());
    client->send(PayloadBuilder(kDestroy).build());
    // A message that comes after stop() has begun is no longer served.
    ASSERT_TRUE(entered.wait_for(1));
    std::thread stopper([doomed] { doomed->stop(); });
    EXPECT_EQ(unanswered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    stop_begun.set_value();
    expect_returns("stop()", [&stopper] { stopper.join(); });
    EXPECT_TRUE(wait_disconnected());
    client.reset();
    expect_gone_and_others_serve();
}

// The same for a client: disconnect() from another thread waits for the
// client thread when a handler destroys the client.
TEST_F(DestroyedFromHandlerTest, ClientDeletedByItsHandlerWhileAnotherThreadDisconnectsIt) {
    std::promise<void> disconnect_begun;
    std::shared_future<void> disconnecting = disconnect_begun.get_future().share();
    Counter entered;
    auto owned = make_client([&](WsClientWrapper& c) {
        c.register_op_handler(kDestroy, [&c, &entered, disconnecting, held = sentinel()](Payload) {
            entered.hit();
            EXPECT_EQ(disconnecting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            delete &c;
        });
    });
    ASSERT_TRUE(wait_ready());
    const connection_hdl hdl = server_side(*owned);
    WsClientWrapper* client = owned.release();
    // The server leaves this request unanswered (it has no handler for
    // it); it fails as soon as disconnect() has begun.
    std::future<Payload> unanswered = client->async_request(PayloadBuilder(kDestroy + 1).build());
    server->send_anonymous(hdl, PayloadBuilder(kDestroy).build());
    ASSERT_TRUE(entered.wait_for(1));
    std::thread disconnecter([client] { client->disconnect(); });
    EXPECT_EQ(unanswered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    disconnect_begun.set_value();
    expect_returns("disconnect()", [&disconnecter] { disconnecter.join(); });
    EXPECT_TRUE(wait_disconnected());
    expect_gone_and_others_serve();
}

}  // namespace
