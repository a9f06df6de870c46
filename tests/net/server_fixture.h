// A running server on a free loopback port, with a signing key pair and a
// configuration whose limits suit tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/crypto.h"
#include "net/raw_client.h"
#include "net/ws_server_wrapper.h"

namespace tamvix_test {

// Generous admission limits: tests open many connections from one host.
inline Tamvix::Config test_config() {
    Tamvix::Config config = Tamvix::Config::with_defaults();
    config.rate_limit.connections_per_minute = 100000;
    config.rate_limit.handshake_attempts_per_minute = 100000;
    return config;
}

class ServerTest : public ::testing::Test {
protected:
    void start(Tamvix::Config config = test_config()) {
        server = std::make_unique<Tamvix::net::WsServerWrapper>(keys, std::move(config));
        configure(*server);
        server->run(0);
        port = server->listening_port();
        ASSERT_NE(port, 0);
    }
    // Registrations that must precede run().
    virtual void configure(Tamvix::net::WsServerWrapper&) {}

    std::unique_ptr<RawClient> connect(const std::string& host = "127.0.0.1") {
        return std::make_unique<RawClient>(host, port);
    }

    void TearDown() override {
        if (server) server->stop();
    }

    Tamvix::KeyPair keys = Tamvix::Crypto::generate_sign_keypair();
    std::unique_ptr<Tamvix::net::WsServerWrapper> server;
    uint16_t port = 0;
};

}  // namespace tamvix_test
