// The client's opening, against servers that break it: one that answers
// the upgrade and then says nothing useful, one that never answers it, one
// whose upgrade names what the client never asked for; and URIs that would
// put anything into the request line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "support/event_probes.h"
#include "support/raw_server.h"
#include "support/server_fixture.h"
#include "support/expect_error.h"

namespace tamvix_test {
namespace {

using Tamvix::net::WsClientWrapper;

struct WatchedClient {
    Counter ready, gone;  // outlive the client, whose thread hits them
    std::unique_ptr<WsClientWrapper> client;

    explicit WatchedClient(Tamvix::Config config = test_config())
        : client(new_client(Tamvix::Crypto::generate_sign_keypair().public_key, std::move(config))) {
        client->set_on_ready_callback([this] { ready.hit(); });
        client->set_on_disconnect_callback([this] { gone.hit(); });
    }
};

Tamvix::Config opening_within(uint32_t handshake_ms) {
    Tamvix::Config config = test_config();
    config.timeouts.handshake_ms = handshake_ms;
    return config;
}

// What a server does after accepting, until the client gives up or 3 s pass.
struct Stall {
    const char* name;
    bool upgrade;             // answers the upgrade
    std::string first;        // and then sends these bytes once
    std::string every_100ms;  // and these again and again
};

TEST(ClientOpening, TheHandshakeTimeoutCoversTheWholeOpening) {
    const Stall stalls[] = {
        {"silent after the upgrade", true, "", ""},
        {"pings every 100 ms", true, "", raw_frame(0x9, "ping", false)},
        // A binary message begun and never finished: continuations without end.
        {"endless empty fragments", true, std::string("\x02\x00", 2), std::string(100, '\0')},
        {"never answers the upgrade", false, "", ""},
    };
    for (const Stall& stall : stalls) {
        StderrCapture captured;
        RawServer hostile;
        WatchedClient watched(opening_within(300));
        watched.client->connect(hostile.uri());
        ASSERT_TRUE(hostile.accept_upgrade()) << stall.name;
        if (stall.upgrade) ASSERT_TRUE(hostile.answer_upgrade() && hostile.write(stall.first)) << stall.name;
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (watched.gone.count() == 0 && std::chrono::steady_clock::now() < until) {
            if (!stall.every_100ms.empty()) hostile.write(stall.every_100ms);
            watched.gone.wait_for(1, 100ms);
        }
        EXPECT_EQ(watched.gone.count(), 1u) << stall.name << ": the client still waits";
        EXPECT_EQ(watched.ready.count(), 0u) << stall.name;
        watched.client->disconnect();
        const std::vector<std::string> lines = captured.our_lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Handshake timeout"), 1) << stall.name;
    }
}

TEST(ClientOpening, WithoutAHandshakeTimeoutTheClientWaits) {
    Tamvix::Config disabled = opening_within(100);
    disabled.timeouts.enabled = false;
    for (const Tamvix::Config& config : {opening_within(0), disabled}) {
        RawServer hostile;
        WatchedClient watched(config);
        watched.client->connect(hostile.uri());
        ASSERT_TRUE(hostile.accept_upgrade());
        ASSERT_TRUE(hostile.answer_upgrade());
        EXPECT_FALSE(watched.gone.wait_for(1, 600ms));
        watched.client->disconnect();
        EXPECT_EQ(watched.gone.count(), 1u);
    }
}

TEST(ClientOpening, AUriThatWouldBreakTheRequestIsRefusedBeforeAnythingIsSent) {
    RawServer listening;
    const std::string base = "ws://127.0.0.1:" + std::to_string(listening.port());
    const std::string uris[] = {
        base + "/x HTTP/1.1\r\nX-Injected: yes",
        base + "/a b",
        base + std::string("/a\0b", 4),
        base + "/\t",
        base + "/\x7f",
        "ws://:" + std::to_string(listening.port()) + "/",
        "ws:///",
    };
    for (const std::string& uri : uris) {
        WatchedClient watched;
        EXPECT_ERROR(watched.client->connect(uri), Tamvix::RuntimeError, "Could not create connection: invalid uri");
        watched.client->disconnect();
        EXPECT_EQ(watched.gone.count(), 0u);
    }
    EXPECT_FALSE(listening.accept_upgrade(300)) << "a refused URI still connected";
}

TEST(ClientOpening, AnUpgradeNamingWhatTheClientDidNotAskForFails) {
    const std::string headers[] = {
        "Sec-WebSocket-Extensions: permessage-deflate\r\n",
        "Sec-WebSocket-Protocol: chat\r\n",
    };
    for (const std::string& header : headers) {
        RawServer hostile;
        WatchedClient watched;
        watched.client->connect(hostile.uri());
        ASSERT_TRUE(hostile.accept_upgrade());
        ASSERT_TRUE(hostile.answer_upgrade(header));
        EXPECT_TRUE(watched.gone.wait_for(1, 3s)) << header;
        bool hello = false;
        while (const std::optional<RawFrame> frame = hostile.reader().next(200)) hello |= frame->opcode == 0x2;
        EXPECT_FALSE(hello) << header << ": the client went on with its hello";
        EXPECT_EQ(watched.ready.count(), 0u);
        watched.client->disconnect();
    }
}

}  // namespace
}  // namespace tamvix_test
