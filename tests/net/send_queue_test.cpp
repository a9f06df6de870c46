// The bound on what a connection has queued for sending: application sends
// to a peer that does not read are refused once it is reached and accepted
// again when the peer reads; a peer that asks for replies it never reads is
// closed; and sends from many threads racing the peer's close stay sound.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/session.h"
#include "core/steady_clock.h"
#include "net/endpoint_pair.h"
#include "net/frame_writer.h"
#include "net/event_probes.h"
#include "net/protocol_peer.h"
#include "net/raw_server.h"
#include "net/tcp_peer.h"

namespace tamvix_test {
namespace {

using Tamvix::Payload;
using Tamvix::PayloadBuilder;
using Tamvix::net::FrameWriter;
using Tamvix::net::SendQueueFull;
constexpr size_t kOverhead = Tamvix::net::kSendMessageOverhead;

constexpr uint16_t kBulk = 0x7A00;
const std::string kChunk(60000, 'x');

// A writer whose "socket" is one end of a socket pair that the test reads,
// with the test in the network thread's place: it counts the kicks the
// writer asks for and runs resume() itself.
struct WriterOnPair {
    explicit WriterOnPair(FrameWriter::Side side = FrameWriter::Side::server, int send_buffer = 0) : writer(side) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (send_buffer != 0) setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        writer.attach(fds[0], [this] { ++kicks; });
    }
    ~WriterOnPair() {
        writer.detach();
        close(fds[0]);
        close(fds[1]);
    }
    bool append(const std::string& bytes) {
        return writer.append_data(bytes.size(), [&](uint8_t* out) { std::memcpy(out, bytes.data(), bytes.size()); });
    }
    // Reads what has arrived, without waiting.
    std::string read_some() {
        std::string got;
        char chunk[65536];
        ssize_t n;
        while ((n = recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.append(chunk, static_cast<size_t>(n));
        return got;
    }
    // Drains the pair while resuming the writer until it gives the writes
    // back: each call stands for a pass of the network thread, whether it
    // waited for room or lingered in a burst.
    std::string drain() {
        std::string got;
        for (int round = 0; round < 100000; ++round) {
            got += read_some();
            const FrameWriter::Resumed resumed = writer.resume();
            if (!resumed.blocked && !resumed.linger) break;
        }
        return got + read_some();
    }

    FrameWriter writer;
    int fds[2] = {-1, -1};
    std::atomic<int> kicks{0};
};

// The frame the writer makes of `payload`, unmasked.
std::string binary_frame(const std::string& payload) {
    std::string frame(Tamvix::net::frame_header_size(payload.size(), false), '\0');
    Tamvix::net::write_frame_header(reinterpret_cast<uint8_t*>(&frame[0]), Tamvix::net::ws_opcode::binary,
                                    payload.size(), nullptr);
    return frame + payload;
}

TEST(SendQueueUnit, CountsUntilWritten) {
    constexpr size_t kCost = 600 + kOverhead;
    FrameWriter unattached(FrameWriter::Side::server);
    unattached.configure(kCost + 400 + kOverhead, Tamvix::steady_ns);
    ASSERT_TRUE(unattached.append_data(600, [](uint8_t*) {}));
    EXPECT_THROW(unattached.append_data(500, [](uint8_t*) {}), SendQueueFull);
    EXPECT_EQ(unattached.unwritten_bytes(), kCost);
    ASSERT_TRUE(unattached.append_data(400, [](uint8_t*) {}));
    unattached.flush();  // no socket yet: nothing written
    EXPECT_EQ(unattached.unwritten_bytes(), kCost + 400 + kOverhead);

    WriterOnPair pair;
    pair.writer.configure(kCost + 400 + kOverhead, Tamvix::steady_ns);
    ASSERT_TRUE(pair.append(std::string(600, 'a')));
    EXPECT_EQ(pair.writer.unwritten_bytes(), kCost);
    pair.writer.flush();  // idle: the caller writes it
    EXPECT_EQ(pair.writer.unwritten_bytes(), 0u);
    EXPECT_EQ(pair.kicks.load(), 0);
    EXPECT_EQ(pair.read_some(), binary_frame(std::string(600, 'a')));
    EXPECT_TRUE(pair.append(std::string(kCost + 400, 'b')));
}

// Small messages cost what they hold in memory, not their bytes alone:
// a bound of 100 small messages' bytes takes far fewer of them.
TEST(SendQueueUnit, EveryMessageCostsItsOverheadToo) {
    FrameWriter writer(FrameWriter::Side::server);
    writer.configure(100 * 48, Tamvix::steady_ns);
    size_t held = 0;
    try {
        for (int i = 0; i < 100; ++i, ++held) writer.append_data(48, [](uint8_t*) {});
    } catch (const SendQueueFull&) {
    }
    EXPECT_EQ(held, 100 * 48 / (48 + kOverhead));
    EXPECT_THROW(writer.append_data(100 * 48, [](uint8_t*) {}), SendQueueFull);  // never fits, even empty
    writer.detach();  // the socket is gone: what was queued is dropped
    EXPECT_EQ(writer.unwritten_bytes(), 0u);
}

// A queue is stalled once messages wait and none was written for longer
// than the deadline; an empty queue never is, and its time starts with the
// first message queued.
TEST(SendQueueUnit, StallsOnlyWhileMessagesWaitUnwritten) {
    using Tamvix::net::kSendStallMs;
    std::atomic<int64_t> clock_ms{1000};  // the writer's own clock, moved by hand
    FrameWriter writer(FrameWriter::Side::server);
    writer.configure(1 << 20, [&clock_ms] { return clock_ms.load() * 1000000; });
    const int64_t now = clock_ms.load();
    EXPECT_FALSE(writer.stalled(now + 10 * kSendStallMs));
    ASSERT_TRUE(writer.append_data(10, [](uint8_t*) {}));
    ASSERT_TRUE(writer.append_data(10, [](uint8_t*) {}));
    EXPECT_FALSE(writer.stalled(now + kSendStallMs));
    EXPECT_TRUE(writer.stalled(now + kSendStallMs + 1));
    EXPECT_TRUE(writer.stalled(now + 1001, 1000));  // the deadline is the caller's
    clock_ms += kSendStallMs / 2;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer.attach(fds[0], [] {});
    writer.flush();  // two frames in a burst: left to the network thread,
    writer.resume();  // which writes them whole
    EXPECT_FALSE(writer.stalled(now + 10 * kSendStallMs));
    clock_ms += kSendStallMs;
    const int64_t queued = clock_ms.load();
    ASSERT_TRUE(writer.append_data(10, [](uint8_t*) {}));
    EXPECT_FALSE(writer.stalled(queued + kSendStallMs));
    EXPECT_TRUE(writer.stalled(queued + kSendStallMs + 1));
    writer.detach();
    close(fds[0]);
    close(fds[1]);
}

TEST(SendQueueUnit, FramesInTheShortestLengthForm) {
    struct Case {
        size_t size;
        bool masked;
        std::string header_start;
        size_t header_size;
    };
    const Case cases[] = {
        {5, false, "\x82\x05", 2},
        {125, false, "\x82\x7d", 2},
        {126, false, std::string("\x82\x7e\x00\x7e", 4), 4},
        {65535, true, "\x82\xfe\xff\xff", 8},
        {65536, false, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), 10},
    };
    const uint8_t key[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        const size_t size = Tamvix::net::frame_header_size(c.size, c.masked);
        EXPECT_EQ(size, c.header_size) << c.size;
        std::string header(Tamvix::net::kMaxFrameHeader, '\0');
        Tamvix::net::write_frame_header(reinterpret_cast<uint8_t*>(&header[0]), Tamvix::net::ws_opcode::binary, c.size,
                                        c.masked ? key : nullptr);
        EXPECT_EQ(header.substr(0, c.header_start.size()), c.header_start) << c.size;
        if (c.masked) EXPECT_EQ(header.substr(size - 4, 4), "\x01\x02\x03\x04") << c.size;
    }
}

// Word by word and byte by byte alike, whatever the length and alignment.
TEST(SendQueueUnit, MaskingWordWiseMatchesTheKeyByteByByte) {
    const uint8_t key[4] = {0x12, 0x9a, 0xff, 0x01};
    for (size_t offset = 0; offset < 3; ++offset)
        for (size_t size = 0; size <= 40; ++size) {
            std::vector<uint8_t> bytes(offset + size);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
            std::vector<uint8_t> expected = bytes;
            for (size_t i = 0; i < size; ++i) expected[offset + i] ^= key[i & 3];
            Tamvix::net::mask_payload(bytes.data() + offset, size, key);
            EXPECT_EQ(bytes, expected) << offset << " " << size;
            Tamvix::net::mask_payload(bytes.data() + offset, size, key);
            for (size_t i = 0; i < size; ++i) expected[offset + i] ^= key[i & 3];
            EXPECT_EQ(bytes, expected) << "twice restores, " << size;
        }
}

// A frame larger than the socket takes is written in part by the caller
// and finished by the network thread; what is queued meanwhile follows in
// the same batch, whole and in order.
TEST(SendQueueUnit, AFrameTheSocketTakesInPartArrivesWhole) {
    WriterOnPair pair(FrameWriter::Side::server, 4096);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(pair.append(big));
    pair.writer.flush();
    EXPECT_EQ(pair.kicks.load(), 1) << "the rest was not left to the network thread";
    EXPECT_GT(pair.writer.unwritten_bytes(), 0u);
    ASSERT_TRUE(pair.append("after"));
    pair.writer.flush();  // a write is under way: it waits its turn
    EXPECT_EQ(pair.kicks.load(), 1);
    EXPECT_EQ(pair.drain(), binary_frame(big) + binary_frame("after"));
    EXPECT_EQ(pair.writer.unwritten_bytes(), 0u);
}

// While a pong waits unwritten, later pings wait for it; a close frame of
// the library ends the data and the pongs (the latest ping is not answered
// after it), and its completion runs once it is written.
TEST(SendQueueUnit, OnePongWaitsAndTheCloseFrameEndsTheData) {
    WriterOnPair pair(FrameWriter::Side::server, 4096);
    ASSERT_TRUE(pair.append(std::string(1 << 20, 'z')));
    pair.writer.flush();
    for (int n = 0; n < 1000; ++n) pair.writer.answer_ping("ping " + std::to_string(n));
    const char close_header[2] = {'\x88', '\x02'};
    const char close_code[2] = {'\x03', '\xe8'};
    const FrameWriter::Bytes close_frame[2] = {{close_header, 2}, {close_code, 2}};
    int completed = 0;
    EXPECT_FALSE(pair.writer.library_write(close_frame, 2, FrameWriter::LibraryBytes::frames, [&](const std::error_code& error) {
        EXPECT_FALSE(error);
        ++completed;
    })) << "a resume is due already";
    EXPECT_FALSE(pair.append("too late")) << "data after the close frame";
    pair.writer.answer_ping("too late");
    std::string got;
    for (int round = 0; round < 100000 && completed == 0; ++round) {
        got += pair.read_some();
        FrameWriter::Resumed resumed = pair.writer.resume();
        for (auto& done : resumed.written) done({});
        if (!resumed.blocked && completed == 0) break;
    }
    got += pair.read_some();
    EXPECT_EQ(completed, 1);
    const std::string expected = binary_frame(std::string(1 << 20, 'z')) + std::string("\x8a\x06ping 0", 8) +
                                 std::string("\x88\x02\x03\xe8", 4);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "frames lost, doubled or out of order";
}

// A writer whose burst clock the test moves by hand, one microsecond per
// frame unless it says otherwise.
struct WriterOnHandClock : WriterOnPair {
    explicit WriterOnHandClock(size_t limit = Tamvix::net::kSendQueueBytes, int send_buffer = 0)
        : WriterOnPair(FrameWriter::Side::server, send_buffer) {
        writer.configure(limit, [this] { return clock_ns.load(); });
    }
    bool send(const std::string& bytes, int64_t after_ns = 1000) {
        clock_ns += after_ns;
        if (!append(bytes)) return false;
        writer.flush();
        return true;
    }
    std::atomic<int64_t> clock_ns{int64_t{1} << 40};
};

// A sender in a burst pays one kick for all of it: the network thread keeps
// the writes, takes what gathered at each pass, and gives them back after
// a pass that found nothing. A lone frame after that goes out at once.
TEST(SendQueueUnit, ABurstIsTheNetworkThreadsUntilAPassFindsNothing) {
    WriterOnHandClock pair;
    ASSERT_TRUE(pair.send("first", 1000000));
    EXPECT_EQ(pair.read_some(), binary_frame("first")) << "a lone frame waits";
    std::string burst;
    for (int n = 0; n < 50; ++n) {
        ASSERT_TRUE(pair.send("b" + std::to_string(n)));
        burst += binary_frame("b" + std::to_string(n));
    }
    EXPECT_EQ(pair.kicks.load(), 1);
    EXPECT_EQ(pair.read_some(), "") << "the sender wrote part of a burst itself";
    FrameWriter::Resumed pass = pair.writer.resume();
    EXPECT_TRUE(pass.linger);
    EXPECT_FALSE(pass.blocked);
    EXPECT_EQ(pair.read_some(), burst);
    // Frames queued while it lingers wait for its next pass, however far
    // apart they come.
    std::string gathered;
    for (int n = 0; n < 10; ++n) {
        ASSERT_TRUE(pair.send("c" + std::to_string(n), n == 5 ? 1000000 : 1000));
        gathered += binary_frame("c" + std::to_string(n));
    }
    EXPECT_EQ(pair.read_some(), "");
    EXPECT_EQ(pair.kicks.load(), 1);
    pass = pair.writer.resume();
    EXPECT_TRUE(pass.linger);
    EXPECT_EQ(pair.read_some(), gathered);
    EXPECT_EQ(pair.writer.unwritten_bytes(), 0u);
    // Silence: the next pass ends the linger.
    pass = pair.writer.resume();
    EXPECT_FALSE(pass.linger);
    EXPECT_FALSE(pass.blocked);
    ASSERT_TRUE(pair.send("lone", 1000000));
    EXPECT_EQ(pair.read_some(), binary_frame("lone")) << "a lone frame after a burst waits";
    EXPECT_EQ(pair.kicks.load(), 1);
}

// The bound and the stall deadline hold for a burst as for anything else:
// a burst into a socket that takes nothing more is refused past the bound,
// the network thread waits for room instead of lingering, and the stall
// shows until the peer reads; then everything arrives whole and in order.
TEST(SendQueueUnit, ABurstMeetsTheBoundAndTheStallDeadline) {
    constexpr size_t kLimit = 64 << 10;
    WriterOnHandClock pair(kLimit, 4096);
    const std::string frame(1000, 'q');
    std::string sent;
    bool refused = false;
    for (int n = 0; n < 1000 && !refused; ++n) {
        try {
            ASSERT_TRUE(pair.send(frame));
            sent += binary_frame(frame);
        } catch (const SendQueueFull&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(pair.writer.unwritten_bytes(), kLimit);
    FrameWriter::Resumed pass = pair.writer.resume();
    EXPECT_TRUE(pass.blocked) << "the socket is full";
    EXPECT_FALSE(pass.linger);
    const int64_t now_ms = pair.clock_ns.load() / 1000000;
    EXPECT_TRUE(pair.writer.stalled(now_ms + Tamvix::net::kSendStallMs + 1));
    EXPECT_TRUE(pair.drain() == sent) << "frames lost, doubled or out of order";
    EXPECT_EQ(pair.writer.unwritten_bytes(), 0u);
    EXPECT_FALSE(pair.writer.stalled(now_ms + 10 * Tamvix::net::kSendStallMs));
}

// A close frame the library queues while the network thread lingers goes
// out at its next pass behind the burst, and ends both the data and the
// linger.
TEST(SendQueueUnit, ACloseFrameEndsALingeringBurst) {
    WriterOnHandClock pair;
    std::string expected;
    for (int n = 0; n < 5; ++n) {
        ASSERT_TRUE(pair.send("d" + std::to_string(n)));
        expected += binary_frame("d" + std::to_string(n));
    }
    ASSERT_TRUE(pair.writer.resume().linger);
    ASSERT_TRUE(pair.send("last"));
    expected += binary_frame("last");
    const char close_frame_bytes[4] = {'\x88', '\x02', '\x03', '\xe8'};
    const FrameWriter::Bytes close_frame[2] = {{close_frame_bytes, 2}, {close_frame_bytes + 2, 2}};
    int completed = 0;
    EXPECT_FALSE(pair.writer.library_write(close_frame, 2, FrameWriter::LibraryBytes::frames, [&](const std::error_code& error) {
        EXPECT_FALSE(error);
        ++completed;
    })) << "the lingering pass is due already";
    EXPECT_FALSE(pair.append("too late"));
    FrameWriter::Resumed pass = pair.writer.resume();
    for (auto& done : pass.written) done({});
    EXPECT_EQ(completed, 1);
    EXPECT_FALSE(pass.linger) << "nothing can follow a close frame";
    EXPECT_FALSE(pass.blocked);
    EXPECT_EQ(pair.read_some(), expected + std::string(close_frame_bytes, 4));
}

class SendQueueTest : public EndpointPair {
protected:
    void configure(Tamvix::net::WsServerWrapper& s) override {
        EndpointPair::configure(s);
        auto bulk = [](Tamvix::net::connection_hdl, Tamvix::PayloadReader&) {
            return PayloadBuilder(kBulk).add_param(kChunk).build();
        };
        s.register_request_handler(kBulk, bulk);
        s.register_anon_request_handler(kBulk, bulk);
    }
};

TEST_F(SendQueueTest, SendsToAPeerThatDoesNotReadAreRefusedThenAcceptedAgain) {
    start(busy_config());
    std::atomic<bool> reading{false};
    std::atomic<size_t> received{0};
    auto client = make_client([&](Tamvix::net::WsClientWrapper& c) {
        c.register_op_handler(kBulk, [&](Tamvix::Payload) {
            // Holds the client's thread, so the client reads nothing more.
            while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++received;
        });
    });
    ASSERT_TRUE(wait_ready());
    const Tamvix::net::connection_hdl hdl = server_side(*client);
    const Payload bulk = PayloadBuilder(kBulk).add_param(kChunk).build();
    size_t sent = 0;
    std::string refusal;
    // Far more than the bound and every kernel buffer on the way hold.
    for (; sent < 2000 && refusal.empty(); ++sent) {
        try {
            server->send(hdl, bulk);
        } catch (const SendQueueFull& full) {
            refusal = full.what();
        }
    }
    EXPECT_EQ(refusal, "The connection's send queue is full.");
    EXPECT_GT(sent, Tamvix::net::kSendQueueBytes / kChunk.size());
    reading = true;
    // Once the peer reads, the queue drains and sends are taken again.
    EXPECT_TRUE(eventually([&] {
        try {
            server->send(hdl, bulk);
            return true;
        } catch (const SendQueueFull&) {
            return false;
        }
    }));
    EXPECT_TRUE(eventually([&] { return received.load() >= sent; }));
}

TEST_F(SendQueueTest, APeerAskingForRepliesItDoesNotReadIsClosed) {
    start(busy_config());
    NonReadingPeer peer(port, keys.public_key);
    ASSERT_TRUE(peer.ready());
    // Each small request asks for a 60 kB reply; the peer reads none until
    // it has asked for far more than the bound.
    for (uint32_t id = 1; id <= 2000; ++id)
        if (!peer.send_payload(PayloadBuilder(kBulk).add_param(id).build())) break;
    // The close frame waits behind what is queued, and the library gives a
    // peer that does not answer a close little time: the peer may see the
    // connection end without it.
    const std::optional<uint16_t> code = peer.read_until_ended();
    ASSERT_TRUE(code) << "the server kept a peer that reads nothing";
    if (*code != 0) EXPECT_EQ(*code, websocketpp::close::status::policy_violation);
    EXPECT_TRUE(eventually([&] { return server->table_sizes().sessions == 0; }));
}

// A peer that asks for less than the bound and never reads used to hold
// its queue for ever; past the send deadline it is closed.
TEST_F(SendQueueTest, APeerThatStopsReadingIsClosedAfterTheSendDeadline) {
    Tamvix::Config config = busy_config();
    config.timeouts.check_interval_ms = 250;
    config.timeouts.idle_ms = 0;
    config.message_limits.max_ws_frame_size = 4u << 20;  // a bound of 16 MiB
    start(config);
    NonReadingPeer peer(port, keys.public_key);
    ASSERT_TRUE(peer.ready());
    // 12 MB of replies: below the bound, above what the kernel's buffers
    // on the way take (at most 4 MiB for sending, by default).
    for (uint32_t id = 1; id <= 200; ++id) ASSERT_TRUE(peer.send_payload(PayloadBuilder(kBulk).add_param(id).build()));
    ASSERT_TRUE(eventually([&] { return server->table_sizes().anon_sessions == 1; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return server->table_sizes().anon_sessions == 0; },
                           std::chrono::milliseconds(Tamvix::net::kSendStallMs + 10000)))
        << "a peer that reads nothing kept its connection";
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(Tamvix::net::kSendStallMs - 1000));
}

// The same for a client whose server has stopped reading: it disconnects.
TEST(ClientSendQueue, AServerThatStopsReadingIsLeftAfterTheSendDeadline) {
    RawServer hostile(4096);
    const Tamvix::KeyPair signing = Tamvix::Crypto::generate_sign_keypair();
    Tamvix::Config config = test_config();
    config.message_limits.max_ws_frame_size = 4u << 20;  // a bound of 16 MiB
    Counter ready, gone;  // outlive the client, whose thread hits them
    auto client = new_client(signing.public_key, config);
    client->set_on_ready_callback([&] { ready.hit(); });
    client->set_on_disconnect_callback([&] { gone.hit(); });
    client->connect(hostile.uri());
    ASSERT_TRUE(hostile.accept_upgrade() && hostile.answer_upgrade() && hostile.answer_hello(signing));
    ASSERT_TRUE(ready.wait_for(1));
    // 12 MB: below the bound, above what the kernel's buffers take.
    const Payload bulk = PayloadBuilder(kBulk).add_param(kChunk).build();
    for (int n = 0; n < 200; ++n) client->send(bulk);
    EXPECT_TRUE(gone.wait_for(1, std::chrono::milliseconds(Tamvix::net::kSendStallMs + 10000)))
        << "a server that reads nothing kept the client";
}

// The close the client starts goes behind what it has queued: the server
// reads every message, then the close, and both ends see it complete.
TEST_F(SendQueueTest, TheCloseHandshakeCompletesBehindQueuedMessages) {
    start(busy_config());
    constexpr uint16_t kCount = 0x7A01;
    constexpr int kMessages = 20;  // 1.2 MB, sent faster than the server opens them
    std::atomic<int> received{0};
    Counter closed;
    server->register_anon_op_handler(kCount, [&](Tamvix::net::connection_hdl, Tamvix::Payload) { ++received; });
    server->set_on_close_callback([&](Tamvix::net::connection_hdl) { closed.hit(); });
    auto client = make_client();
    ASSERT_TRUE(wait_ready());
    const Payload bulk = PayloadBuilder(kCount).add_param(kChunk).build();
    for (int n = 0; n < kMessages; ++n) client->send(bulk);
    client->disconnect();
    EXPECT_TRUE(wait_disconnected());
    EXPECT_TRUE(closed.wait_for(1));
    EXPECT_EQ(received.load(), kMessages) << "messages queued before the close were lost";
}

// Each way, a burst of small messages followed by silence arrives whole
// and in order with nothing more sent to push it out, and so does a lone
// message after it.
TEST_F(SendQueueTest, ABurstFollowedBySilenceArrivesWholeEachWay) {
    start(busy_config());
    constexpr uint16_t kNumbered = 0x7A02;
    constexpr uint32_t kBurst = 3000;
    struct InOrder {
        void take(const Payload& payload) {
            if (Tamvix::PayloadReader(payload).read_uint32() != next) out_of_order = true;
            ++next;
            arrived.hit();
        }
        std::atomic<uint32_t> next{0};
        std::atomic<bool> out_of_order{false};
        Counter arrived;
    };
    InOrder at_server, at_client;
    auto at_server_take = [&](Tamvix::net::connection_hdl, Payload payload) { at_server.take(payload); };
    server->register_op_handler(kNumbered, at_server_take);
    server->register_anon_op_handler(kNumbered, at_server_take);
    auto client = make_client(
        [&](Tamvix::net::WsClientWrapper& c) { c.register_op_handler(kNumbered, [&](Payload p) { at_client.take(p); }); });
    ASSERT_TRUE(wait_ready());
    const Tamvix::net::connection_hdl hdl = server_side(*client);
    auto numbered = [](uint32_t n) { return PayloadBuilder(kNumbered).add_param(n).build(); };
    for (uint32_t n = 0; n < kBurst; ++n) client->send(numbered(n));
    for (uint32_t n = 0; n < kBurst; ++n) server->send(hdl, numbered(n));
    EXPECT_TRUE(at_server.arrived.wait_for(kBurst)) << at_server.next.load() << " of the client's burst arrived";
    EXPECT_TRUE(at_client.arrived.wait_for(kBurst)) << at_client.next.load() << " of the server's burst arrived";
    client->send(numbered(kBurst));
    server->send(hdl, numbered(kBurst));
    EXPECT_TRUE(at_server.arrived.wait_for(kBurst + 1)) << "the lone message after a burst";
    EXPECT_TRUE(at_client.arrived.wait_for(kBurst + 1)) << "the lone message after a burst";
    EXPECT_FALSE(at_server.out_of_order);
    EXPECT_FALSE(at_client.out_of_order);
}

// Application threads send while the peer hangs up; the network thread
// alone touches the WebSocket library's connection, so nothing races.
TEST_F(SendQueueTest, SendsRacingThePeersCloseStaySound) {
    start(busy_config());
    for (int round = 0; round < 10; ++round) {
        auto client = make_client();
        ASSERT_TRUE(wait_ready());
        const Tamvix::net::connection_hdl hdl = server_side(*client);
        std::atomic<bool> go{true};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t)
            senders.emplace_back([&] {
                while (go) {
                    try {
                        server->send(hdl, PayloadBuilder(kBulk).add_param(std::string(100, 'y')).build());
                    } catch (const std::exception&) {
                        // Refused once the session is gone, or while the queue is full.
                    }
                }
            });
        client->disconnect();
        EXPECT_TRUE(eventually([&] { return server->table_sizes().sessions == 0; }));
        go = false;
        for (std::thread& sender : senders) sender.join();
    }
}

}  // namespace
}  // namespace tamvix_test
