// The client's opening, against servers that break it: one that answers
// the upgrade and then says nothing useful, one that never answers it, one
// whose upgrade names what the client never asked for, answers that are
// not an upgrade as RFC 6455 says; the line a failed opening writes; and
// URIs that would put anything into the request line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// The server's answer to the upgrade as RFC 6455 reads it: the status line
// "HTTP/1.1 101" alone, Upgrade and Connection matched as tokens in any
// case, interim answers passed over; anything else fails the opening with
// one line that says why, written before the disconnect callback runs.
TEST(ClientOpening, TheUpgradeAnswerIsReadAsRFC6455Says) {
    const std::string k101 = "HTTP/1.1 101 Switching Protocols\r\n";
    const std::string kUpgrade = "Upgrade: websocket\r\n";
    const std::string kConnection = "Connection: Upgrade\r\n";
    const struct {
        const char* name;
        std::string before;  // sent ahead of the answer
        std::string status, upgrade, connection;
        bool accept_right;
        const char* why;  // after "Connection failed: ", or null when ready
    } cases[] = {
        {"as it should be", "", k101, kUpgrade, kConnection, true, nullptr},
        {"tokens in lists, in other cases", "", k101, "Upgrade: WebSocket\r\n", "Connection: keep-alive, UPGRADE\r\n",
         true, nullptr},
        {"after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", k101, kUpgrade, kConnection, true, nullptr},
        {"after two interim answers", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
         k101, kUpgrade, kConnection, true, nullptr},
        {"another upgrade", "", k101, "Upgrade: notwebsocketatall\r\n", kConnection, true,
         "the server's answer upgrades to \"notwebsocketatall\", not to websocket"},
        {"no upgrade in Connection", "", k101, kUpgrade, "Connection: keep-alive, noupgradex\r\n", true,
         "the server's answer has no Upgrade in its Connection header"},
        {"101abc", "", "HTTP/1.1 101abc Switching Protocols\r\n", kUpgrade, kConnection, true,
         "the server answered \"HTTP/1.1 101abc Switching Protocols\""},
        {"HTTP/2", "", "HTTP/2 101 Switching Protocols\r\n", kUpgrade, kConnection, true,
         "the server answered \"HTTP/2 101 Switching Protocols\""},
        {"HTTP/1.0", "", "HTTP/1.0 101 Switching Protocols\r\n", kUpgrade, kConnection, true,
         "the server answered \"HTTP/1.0 101 Switching Protocols\""},
        {"an HTTP error", "", "HTTP/1.1 404 Not Found\r\n", "", "", true, "the server answered \"HTTP/1.1 404 Not Found\""},
        {"a wrong Accept", "", k101, kUpgrade, kConnection, false,
         "the server's Sec-WebSocket-Accept does not answer the key"},
    };
    const Tamvix::KeyPair signing = Tamvix::Crypto::generate_sign_keypair();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        StderrCapture captured;
        RawServer server;
        Counter ready, gone;
        {
            auto client = new_client(signing.public_key);
            client->set_on_ready_callback([&] { ready.hit(); });
            client->set_on_disconnect_callback([&] {
                std::fprintf(stderr, "disconnect callback\n");
                gone.hit();
            });
            client->connect(server.uri());
            ASSERT_TRUE(server.accept_upgrade());
            const std::string accept = each.accept_right ? server.accept_key() : "dGhlIHNhbXBsZSBub25jZQ==";
            ASSERT_TRUE(server.write(each.before + each.status + each.upgrade + each.connection +
                                     "Sec-WebSocket-Accept: " + accept + "\r\n\r\n"));
            if (each.why == nullptr) {
                ASSERT_TRUE(server.answer_hello(signing));
                EXPECT_TRUE(ready.wait_for(1));
            } else {
                EXPECT_TRUE(gone.wait_for(1));
                EXPECT_EQ(ready.count(), 0u);
            }
            client->disconnect();
        }
        const std::vector<std::string> lines = captured.our_lines();
        if (each.why == nullptr) {
            EXPECT_EQ(lines, std::vector<std::string>{"disconnect callback"});
            continue;
        }
        EXPECT_EQ(lines, (std::vector<std::string>{std::string("Connection failed: ") + each.why, "disconnect callback"}));
    }
}

// Every opening that fails before the upgrade is answered says why in one
// line, before the disconnect callback: a port where nothing listens, a
// name that does not resolve, a server that ends the connection. An
// opening the client ends itself has its own line alone.
TEST(ClientOpening, AFailedOpeningSaysWhyInOneLine) {
    Tamvix::Config no_deadline = test_config();
    no_deadline.timeouts.enabled = false;  // whatever the resolver takes, it answers
    const struct {
        const char* name;
        std::string uri;
        Tamvix::Config config;
        bool server_ends;
        const char* line;  // the whole line, or null for "Connection failed: " and any reason
    } cases[] = {
        {"nothing listens", ws_uri("127.0.0.1", unused_port("127.0.0.1")), test_config(), false,
         "Connection failed: Connection refused"},
        {"a name that does not resolve", "ws://tamvix-test.invalid:80/", no_deadline, false, nullptr},
        {"the server ends the connection", "", test_config(), true, nullptr},
        {"the client's own deadline", "", opening_within(200), false, "Handshake timeout"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        StderrCapture captured;
        RawServer server;
        Counter gone;
        {
            auto client = new_client(Tamvix::Crypto::generate_sign_keypair().public_key, each.config);
            client->set_on_disconnect_callback([&] {
                std::fprintf(stderr, "disconnect callback\n");
                gone.hit();
            });
            client->connect(each.uri.empty() ? server.uri() : each.uri);
            if (each.uri.empty()) ASSERT_TRUE(server.accept_upgrade());
            if (each.server_ends) server.close();
            EXPECT_TRUE(gone.wait_for(1, 20s));
            client->disconnect();
        }
        const std::vector<std::string> lines = captured.our_lines();
        ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines.front());
        if (each.line != nullptr)
            EXPECT_EQ(lines[0], each.line);
        else
            EXPECT_EQ(lines[0].rfind("Connection failed: ", 0), 0u) << lines[0];
        EXPECT_LE(lines[0].size(), 200u);
        EXPECT_EQ(lines[1], "disconnect callback");
    }
}

}  // namespace
}  // namespace tamvix_test
