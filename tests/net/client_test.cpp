/*
 * Runs a client against a server over loopback. The first test has a client request answered by a
 * server request handler, then a request from the server answered by the client. The server has no
 * handle for the client until one arrives, so a one-way payload from the client delivers it first.
 * The second test checks that connect() refuses an unparsable URI and a wss endpoint with
 * different messages.
 */
#include <gtest/gtest.h>

#include "net/endpoint_pair.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

TEST_F(EndpointPair, RequestsBothWays) {
    start();
    std::promise<net::connection_hdl> opened;
    server->register_anon_request_handler(5, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(6).add_param(reader.read_string() + " back").build();
    });
    // Op 1 has no handler, so it reaches the default handler, which hands over the connection
    // handle. The client sends only one such payload, so set_value runs once.
    server->set_anon_default_payload_handler([&](net::connection_hdl hdl, Payload) { opened.set_value(hdl); });
    auto client = make_client([](net::WsClientWrapper& c) {
        c.register_request_handler(9, [](PayloadReader& reader) {
            return PayloadBuilder(10).add_param(reader.read_uint32() + 1).build();
        });
    });
    ASSERT_TRUE(wait_ready());
    const Payload response = client->sync_request(PayloadBuilder(5).add_param(std::string("there")).build());
    EXPECT_EQ(response.op_code, 6);
    EXPECT_EQ(PayloadReader(response).read_string(), "there back");

    client->send(PayloadBuilder(1).build());
    auto hdl = opened.get_future().get();
    const Payload answer = server->sync_request(hdl, PayloadBuilder(9).add_param(uint32_t{41}).build());
    EXPECT_EQ(answer.op_code, 10);
    EXPECT_EQ(PayloadReader(answer).read_uint32(), 42u);
    client->disconnect();
}

TEST_F(EndpointPair, ConnectRefusesUnusableUris) {
    start();
    net::WsClientWrapper client(keys, test_config());
    // An unparsable string and a wss URI each fail at once with their own message.
    EXPECT_ERROR(client.connect("not a uri"), RuntimeError, "Could not create connection: invalid uri");
    EXPECT_ERROR(client.connect("wss://127.0.0.1:1/"), RuntimeError,
                 "Could not create connection: endpoint not secure");
    // disconnect() after failed connects has no connection to close.
    client.disconnect();  // nothing was started
}
