// A running server and a client connected to it on loopback, with helpers
// to wait for the client to be ready or gone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "net/server_fixture.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"

namespace tamvix_test {

class EndpointPair : public ServerTest {
protected:
    // Connects a new client; `prepare` runs before connect().
    std::unique_ptr<Tamvix::net::WsClientWrapper> make_client(
        const std::function<void(Tamvix::net::WsClientWrapper&)>& prepare = {},
        Tamvix::Config config = test_config(), const std::string& host = "127.0.0.1") {
        Tamvix::KeyPair pinned;
        pinned.public_key = keys.public_key;
        auto client = std::make_unique<Tamvix::net::WsClientWrapper>(std::move(pinned), std::move(config));
        auto ready = std::make_shared<std::promise<void>>();
        ready_ = ready->get_future();
        client->set_on_ready_callback([ready] { ready->set_value(); });
        if (prepare) prepare(*client);
        const std::string uri = "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                std::to_string(port) + "/";
        client->connect(uri);
        return client;
    }
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return ready_.wait_for(timeout) == std::future_status::ready;
    }

    std::future<void> ready_;
};

}  // namespace tamvix_test
