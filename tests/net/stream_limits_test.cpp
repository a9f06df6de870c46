// How many streams a peer may hold open, on both endpoints: a start past
// the bound is answered with a cancel and makes no stream; streams that
// both sides ended, or that nobody here could end, leave at once, so that
// opening and ending streams one after another is never refused. And calls
// the endpoints refuse (no ready session, a handle of another server, a
// connection closing meanwhile) leave nothing in any table.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "support/scripted_server.h"
#include "support/stream_frames.h"
#include "net/exchange/stream_table.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

constexpr uint16_t kHold = 7;      // the application keeps the stream
constexpr uint16_t kEndsBack = 8;  // the application ends its side when the peer ends
constexpr uint16_t kNobody = 9;    // an empty entry: nobody takes the stream
constexpr uint16_t kFence = 0x60;  // the client's request, answered in order with everything before it
constexpr uint32_t kChurn = 5000;
constexpr size_t kBound = net::max_streams_per_connection;

using Handler = std::function<void(std::shared_ptr<Stream>)>;

void end_back(const std::shared_ptr<Stream>& stream) {
    stream->set_end_handler([weak = std::weak_ptr<Stream>(stream)] {
        if (auto own = weak.lock()) own->end();
    });
}

// The ids of the frames of one kind among `frames`.
std::vector<uint32_t> ids_of(const std::vector<Payload>& frames, uint16_t op) {
    std::vector<uint32_t> ids;
    for (const Payload& frame : frames)
        if (const auto id = frame_stream_id(frame, op)) ids.push_back(*id);
    return ids;
}

// `count` ids from `first`, in steps of two.
std::vector<uint32_t> id_run(uint32_t first, size_t count) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(first + 2 * static_cast<uint32_t>(i));
    return ids;
}

struct ChurnCase {
    const char* name;
    uint16_t op_code;
    size_t ends_back;  // end frames the peer gets back
    size_t most_left;  // streams still in the table afterwards
};
// Streams nobody took stay, since data after the peer's end would still
// be delivered, until a full connection needs their room.
const std::vector<ChurnCase> kChurnCases = {
    {"the application ends its side", kEndsBack, kChurn, 0},
    {"nobody takes the streams", kNobody, 0, kBound},
};

// The peer opens and at once ends kChurn streams, ids from `first`.
template <typename Send>
void send_churn(Send send, uint32_t first, const ChurnCase& c) {
    for (uint32_t id : id_run(first, kChurn)) {
        send(start_frame(id, c.op_code));
        send(end_frame(id));
    }
}

// No start was refused, the ends came back as the case says, and the
// endpoint's table kept no more than the case allows.
template <typename Sizes>
void expect_churn_left_nothing(const std::optional<std::vector<Payload>>& frames, const ChurnCase& c,
                               const Sizes& sizes) {
    ASSERT_TRUE(frames);
    EXPECT_TRUE(ids_of(*frames, kStreamCancel).empty());
    EXPECT_EQ(ids_of(*frames, kStreamEnd).size(), c.ends_back);
    EXPECT_LE(sizes.streams, c.most_left);
    EXPECT_LE(sizes.stream_connections, c.most_left == 0 ? 0u : 1u);
}

// ---- The server ------------------------------------------------------------

class ServerStreamLimits : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        // The fixture's peers are anonymous.
        s.register_anon_stream_handler(kHold, [this](std::shared_ptr<Stream> stream) { held.add(stream); });
        s.register_anon_stream_handler(kEndsBack, end_back);
        s.register_anon_stream_handler(kNobody, nullptr);
    }
    size_t streams() { return server->table_sizes().streams; }

    Recorder<std::shared_ptr<Stream>> held;
};

TEST_F(ServerStreamLimits, StartsPastTheBoundAreCancelled) {
    start(busy_config());
    auto client = established();
    ASSERT_TRUE(client);
    for (uint32_t id : id_run(0, kBound + 6)) client->send_payload(start_frame(id, kHold));
    auto frames = sync(*client);
    ASSERT_TRUE(frames);
    EXPECT_EQ(ids_of(*frames, kStreamCancel), id_run(2 * kBound, 6));
    EXPECT_EQ(held.size(), kBound);
    EXPECT_EQ(streams(), kBound);

    // The server's own start is refused too, and keeps nothing.
    EXPECT_ERROR(server->start_stream(hdl_of(*client)), RuntimeError, net::too_many_streams_text);
    EXPECT_ERROR(server->start_stream(hdl_of(*client), 3), RuntimeError, net::too_many_streams_text);
    EXPECT_EQ(streams(), kBound);

    // A stream that leaves makes room for one.
    client->send_payload(cancel_frame(0));
    client->send_payload(start_frame(2 * (kBound + 6), kHold));
    frames = sync(*client);
    ASSERT_TRUE(frames);
    EXPECT_TRUE(frames->empty());
    EXPECT_EQ(held.size(), kBound + 1);
    EXPECT_EQ(streams(), kBound);
    EXPECT_TRUE(client->is_open());
}

TEST_F(ServerStreamLimits, OpenAndEndChurnIsNeverRefused) {
    start(busy_config());
    for (const ChurnCase& c : kChurnCases) {
        SCOPED_TRACE(c.name);
        auto client = established();
        ASSERT_TRUE(client);
        send_churn([&](const Payload& frame) { client->send_payload(frame); }, 0, c);
        const auto frames = sync(*client);
        expect_churn_left_nothing(frames, c, server->table_sizes());
    }
}

// A handle of another server's connection, or of one that closed: every
// refused call leaves the tables as they were.
TEST_F(ServerStreamLimits, RefusedCallsLeaveNothing) {
    start();
    auto elsewhere = established();
    auto closing = established("::1");
    ASSERT_TRUE(elsewhere && closing);
    const net::connection_hdl closed = hdl_of(*closing);
    closing.reset();
    ASSERT_TRUE(eventually([&] { return server->table_sizes().open_connections == 1; }));
    net::WsServerWrapper other(Crypto::generate_sign_keypair(), test_config());
    other.run(0);

    struct HandleCase {
        const char* name;
        net::WsServerWrapper* asked;
        net::connection_hdl hdl;
    };
    const std::vector<HandleCase> handles = {
        {"another server's live connection", &other, hdl_of(*elsewhere)},
        {"a closed connection", server.get(), closed},
        {"an empty handle", server.get(), net::connection_hdl{}},
    };
    const Payload request = PayloadBuilder(kPing).build();
    for (const HandleCase& h : handles) {
        SCOPED_TRACE(h.name);
        const auto before = h.asked->table_sizes();
        for (int attempt = 0; attempt < 20; ++attempt) {
            EXPECT_ANY_THROW(h.asked->start_stream(h.hdl));
            EXPECT_ANY_THROW(h.asked->start_stream(h.hdl, kHold));
            EXPECT_ANY_THROW(h.asked->async_request(h.hdl, request));
        }
        const auto after = h.asked->table_sizes();
        EXPECT_EQ(after.pending_connections, before.pending_connections);
        EXPECT_EQ(after.stream_connections, before.stream_connections);
        EXPECT_EQ(after.streams, before.streams);
    }
    other.stop();
}

// Starts and requests from another thread while the connection closes:
// whatever the close overtakes leaves nothing behind.
TEST_F(ServerStreamLimits, CallsRacingACloseLeaveNothing) {
    start(busy_config());
    for (int round = 0; round < 40; ++round) {
        auto client = established();
        ASSERT_TRUE(client);
        const net::connection_hdl hdl = hdl_of(*client);
        std::atomic<bool> started{false};
        std::thread caller([&] {
            for (;;) {
                try {
                    server->start_stream(hdl)->cancel();  // so the bound never ends the loop
                    (void)server->async_request(hdl, PayloadBuilder(kPing).build());
                } catch (const std::exception&) {
                    return;
                }
                started = true;
            }
        });
        EXPECT_TRUE(eventually([&] { return started.load(); }));
        client.reset();
        caller.join();
    }
    expect_every_connection_forgotten(*server);
}

// ---- The client --------------------------------------------------------------

class ClientStreamLimits : public EndpointPair {
protected:
    std::unique_ptr<net::WsClientWrapper> connect_to(ScriptedServer& peer) {
        auto client = new_client(keys.public_key);
        watch(*client);
        client->register_stream_handler(kHold, [this](std::shared_ptr<Stream> stream) { held.add(stream); });
        client->register_stream_handler(kEndsBack, end_back);
        client->register_stream_handler(kNobody, nullptr);
        client->register_request_handler(kFence, [](PayloadReader&) { return PayloadBuilder(kFence).build(); });
        client->connect(peer.uri());
        return client;
    }
    // What the client sent until it answered a fence sent after everything else.
    std::optional<std::vector<Payload>> fence(ScriptedServer& peer) {
        peer.send_payload(PayloadBuilder(kFence).add_param(uint32_t{77}).build());
        std::vector<Payload> before;
        while (std::optional<Payload> payload = peer.next_payload()) {
            if (payload->op_code == kResponse) return before;
            before.push_back(std::move(*payload));
        }
        return std::nullopt;
    }

    Recorder<std::shared_ptr<Stream>> held;
};

TEST_F(ClientStreamLimits, StartsPastTheBoundAreCancelled) {
    ScriptedServer peer(keys);
    auto client = connect_to(peer);
    ASSERT_TRUE(wait_ready());
    for (uint32_t id : id_run(1, kBound + 6)) peer.send_payload(start_frame(id, kHold));
    auto frames = fence(peer);
    ASSERT_TRUE(frames);
    EXPECT_EQ(ids_of(*frames, kStreamCancel), id_run(1 + 2 * kBound, 6));
    EXPECT_EQ(held.size(), kBound);
    EXPECT_EQ(client->table_sizes().streams, kBound);

    EXPECT_ERROR(client->start_stream(), RuntimeError, net::too_many_streams_text);
    EXPECT_ERROR(client->start_stream(kHold), RuntimeError, net::too_many_streams_text);
    EXPECT_EQ(client->table_sizes().streams, kBound);

    held.items()[0]->cancel();  // this side's cancel makes room as well
    EXPECT_EQ(client->table_sizes().streams, kBound - 1);
    EXPECT_NO_THROW(client->start_stream());
    EXPECT_EQ(disconnect_count(), 0u);
}

TEST_F(ClientStreamLimits, OpenAndEndChurnIsNeverRefused) {
    ScriptedServer peer(keys);
    auto client = connect_to(peer);
    ASSERT_TRUE(wait_ready());
    uint32_t first = 1;
    for (const ChurnCase& c : kChurnCases) {
        SCOPED_TRACE(c.name);
        send_churn([&](const Payload& frame) { peer.send_payload(frame); }, first, c);
        first += 2 * kChurn;
        const auto frames = fence(peer);
        expect_churn_left_nothing(frames, c, client->table_sizes());
    }
}

// Refused before the handshake and after the connection ended; the
// streams of an ended connection leave with it.
TEST_F(ClientStreamLimits, RefusedCallsLeaveNothing) {
    ScriptedServer::Script script;
    script.hold_hello = true;
    ScriptedServer peer(keys, script);
    auto client = connect_to(peer);
    ASSERT_TRUE(peer.wait_hello());
    auto expect_refused = [&] {
        EXPECT_ERROR(client->start_stream(), LogicError, "Session not ready for sending data.");
        EXPECT_ERROR(client->start_stream(kHold), LogicError, "Session not ready for sending data.");
        EXPECT_ERROR(client->async_request(PayloadBuilder(kFence).build()), LogicError,
                     "Session not ready for sending requests.");
        const auto sizes = client->table_sizes();
        EXPECT_EQ(sizes.pending_connections, 0u);
        EXPECT_EQ(sizes.streams, 0u);
    };
    expect_refused();

    peer.answer_hello();
    ASSERT_TRUE(wait_ready());
    const auto kept = client->start_stream();
    auto waiting = client->async_request(PayloadBuilder(kFence).build());
    EXPECT_EQ(client->table_sizes().streams, 1u);
    client->disconnect();
    EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
    EXPECT_EQ(client->table_sizes().stream_connections, 0u);
    expect_refused();
}

}  // namespace
