// A running server and a client connected to it on loopback, with helpers
// to wait for the client to be ready or gone and to find the server's
// handle for the client's connection.
//
// A request failed on a network thread shares its exception object with
// the thread that reads the failure, and the object's reference count is
// kept inside the C++ runtime, out of the race detector's sight. Tests
// join that network thread (disconnect(), a client's destruction, stop())
// before they read such a failure, so that no report is a false one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "support/event_probes.h"
#include "support/server_fixture.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"

namespace tamvix_test {

// A client that pins `server_key`, with `config`'s limits.
inline std::unique_ptr<Tamvix::net::WsClientWrapper> new_client(const Tamvix::PublicKey& server_key,
                                                                Tamvix::Config config = test_config()) {
    Tamvix::KeyPair pinned;
    pinned.public_key = server_key;
    return std::make_unique<Tamvix::net::WsClientWrapper>(std::move(pinned), std::move(config));
}

class EndpointPair : public ServerTest {
protected:
    // Sent by server_side(); the server notes the connection it came on.
    static constexpr uint16_t kIntroduce = 0x7E00;

    void configure(Tamvix::net::WsServerWrapper& s) override {
        auto note = [this](Tamvix::net::connection_hdl hdl, Tamvix::Payload) { server_sides_.put(hdl); };
        s.register_op_handler(kIntroduce, note);
        s.register_anon_op_handler(kIntroduce, note);
    }

    // Connects a new client; `prepare` runs before connect() and may
    // replace the ready and disconnect callbacks installed here.
    std::unique_ptr<Tamvix::net::WsClientWrapper> make_client(
        const std::function<void(Tamvix::net::WsClientWrapper&)>& prepare = {},
        Tamvix::Config config = test_config(), const std::string& host = "127.0.0.1") {
        auto client = new_client(keys.public_key, std::move(config));
        watch(*client);
        if (prepare) prepare(*client);
        client->connect(ws_uri(host, port));
        return client;
    }

    // Installs the ready and disconnect callbacks that the waits below observe.
    void watch(Tamvix::net::WsClientWrapper& client) {
        readies_ = std::make_shared<Counter>();
        disconnects_ = std::make_shared<Counter>();
        client.set_on_ready_callback([this, counter = readies_] {
            ready_thread_ = std::this_thread::get_id();
            counter->hit();
        });
        client.set_on_disconnect_callback([this, counter = disconnects_] {
            disconnect_thread_ = std::this_thread::get_id();
            counter->hit();
        });
    }

    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return readies_->wait_for(1, timeout);
    }
    bool was_ready() { return readies_->count() != 0; }
    bool wait_disconnected(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return disconnects_->wait_for(1, timeout);
    }
    size_t disconnect_count() { return disconnects_->count(); }

    // The server's handle for a ready client's connection.
    Tamvix::net::connection_hdl server_side(Tamvix::net::WsClientWrapper& client) {
        client.send(Tamvix::PayloadBuilder(kIntroduce).build());
        std::optional<Tamvix::net::connection_hdl> hdl = server_sides_.take();
        EXPECT_TRUE(hdl) << "the server did not see the client";
        return hdl.value_or(Tamvix::net::connection_hdl{});
    }

    // Shared with the callbacks, which may outlive a test's view of them.
    std::shared_ptr<Counter> readies_ = std::make_shared<Counter>();
    std::shared_ptr<Counter> disconnects_ = std::make_shared<Counter>();
    std::atomic<std::thread::id> ready_thread_{};
    std::atomic<std::thread::id> disconnect_thread_{};
    Mailbox<Tamvix::net::connection_hdl> server_sides_;
};

}  // namespace tamvix_test
