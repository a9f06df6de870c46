/*
 * Checks the server against raw clients: an anonymous handshake pinned to the server's public key,
 * followed by a request over IPv4 and IPv6 whose handler's answer comes back, and a stop that
 * closes an established client.
 */
#include <gtest/gtest.h>

#include "net/server_fixture.h"

using namespace tamvix_test;
using namespace Tamvix;

TEST_F(ServerTest, AnonymousHandshakeAndEcho) {
    start();
    server->register_anon_request_handler(7, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(8).add_param(reader.read_string() + "!").build();
    });
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto client = connect(host);
        ASSERT_TRUE(client->handshake(keys.public_key)) << host;
        // The request's first parameter, 0, is echoed in the response so the client can match it.
        client->send_payload(PayloadBuilder(7).add_param(uint32_t{0}).add_param(std::string("hi")).build());
        const auto response = client->next_payload();
        ASSERT_TRUE(response) << host;
        EXPECT_EQ(response->op_code, 0xFFFF);
        // The response frame carries the id, then the handler's own payload serialized as bytes.
        PayloadReader reader(*response);
        EXPECT_EQ(reader.read_uint32(), 0u);
        const Payload inner = Payload::deserialize(reader.read_bytes());
        EXPECT_EQ(inner.op_code, 8);
        EXPECT_EQ(PayloadReader(inner).read_string(), "hi!");
    }
}

TEST_F(ServerTest, StopClosesEstablishedClients) {
    start();
    auto client = connect();
    ASSERT_TRUE(client->handshake(keys.public_key));
    server->stop();
    const auto closed = client->wait_closed();
    ASSERT_TRUE(closed);
    // 1001 is the WebSocket going-away close code.
    EXPECT_EQ(closed->code, 1001);
    EXPECT_EQ(closed->reason, "Server shutdown");
}
