// The connection writer on its own, with a socket pair in place of the
// connection: what it counts against the bound, when it stalls, what a
// pong, a close and a burst do, and frames the socket takes in part.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/steady_clock.h"
#include "net/transport/frame_writer.h"

namespace tamvix_test {
namespace {


using Tamvix::net::FrameWriter;
using Tamvix::net::SendQueueFull;
constexpr size_t kOverhead = Tamvix::net::kSendMessageOverhead;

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


TEST(FrameWriter, CountsUntilWritten) {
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
TEST(FrameWriter, EveryMessageCostsItsOverheadToo) {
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
TEST(FrameWriter, StallsOnlyWhileMessagesWaitUnwritten) {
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

// A frame larger than the socket takes is written in part by the caller
// and finished by the network thread; what is queued meanwhile follows in
// the same batch, whole and in order.
TEST(FrameWriter, AFrameTheSocketTakesInPartArrivesWhole) {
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
TEST(FrameWriter, OnePongWaitsAndTheCloseFrameEndsTheData) {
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
TEST(FrameWriter, ABurstIsTheNetworkThreadsUntilAPassFindsNothing) {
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
TEST(FrameWriter, ABurstMeetsTheBoundAndTheStallDeadline) {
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
TEST(FrameWriter, ACloseFrameEndsALingeringBurst) {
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

}  // namespace
}  // namespace tamvix_test
