// What an endpoint writes when peers make it write: the WebSocket
// library's chatter for every frame stays unwritten, each address has its
// share of the lines, and a standard error that nobody reads never holds
// up the network thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>

#include "support/endpoint_pair.h"
#include "net/log/failure_log.h"
#include "support/raw_frames.h"
#include "support/server_fixture.h"
#include "support/tcp_peer.h"

namespace tamvix_test {
namespace {

using Tamvix::PayloadBuilder;

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

class LineBudgetTest : public EndpointPair {};

// A bad hello, then a thousand frames into the close that follows: the
// library used to write a line for each.
TEST_F(LineBudgetTest, FramesWhileClosingWriteNothing) {
    start();
    StderrCapture captured;
    {
        TcpPeer peer("127.0.0.1", port);
        ASSERT_TRUE(peer.connected());
        std::string flood = kUpgrade + raw_frame(0x2, "x", true);
        for (int i = 0; i < 1000; ++i) flood += raw_frame(0x1, "frame", true);
        ASSERT_TRUE(peer.write(flood));
        EXPECT_TRUE(peer.ended_by_server());
    }
    auto client = make_client();
    ASSERT_TRUE(wait_ready());
    const std::vector<std::string> lines = captured.lines();
    EXPECT_EQ(count_containing(lines, "got non-close frame"), 0u);
    EXPECT_EQ(count_containing(lines, "Handshake failed: "), 1u);
}

// Bad packets from one address, then one from another: the second's line
// is still written.
TEST_F(LineBudgetTest, OneAddressesFloodLeavesOthersTheirLines) {
    start(busy_config());
    const std::string kFailed = "Decryption failed for anonymous session: ";
    const auto round_trip = [](RawClient& peer) {
        peer.send_payload(PayloadBuilder(kPing).add_param(uint32_t{7}).build());
        return peer.next_payload().has_value();
    };
    auto flooding = established("127.0.0.1");
    ASSERT_TRUE(flooding);
    {
        StderrCapture captured;
        for (int i = 0; i < 100; ++i) flooding->send_binary(Bytes(40, 0x55));
        ASSERT_TRUE(round_trip(*flooding));
        EXPECT_LE(count_containing(captured.lines(), kFailed), Tamvix::net::FailureLog::source_burst_lines + 2);
    }
    auto other = established("::1");
    ASSERT_TRUE(other);
    StderrCapture captured;
    other->send_binary(Bytes(40, 0x55));
    ASSERT_TRUE(round_trip(*other));
    EXPECT_EQ(count_containing(captured.lines(), kFailed), 1u) << "the flood spent the other address's lines";
}

// Standard error becomes a pipe that is full and that nobody reads. Peers
// make the server write; a genuine client is served all the same.
TEST_F(LineBudgetTest, AStandardErrorNobodyReadsHoldsNothingUp) {
    start();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Filled through a description of its own, so that standard error stays blocking.
    const int filler = ::open(("/proc/self/fd/" + std::to_string(pipe_ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(4096, '#');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    bool served = false;
    {
        for (int i = 0; i < 5; ++i) {
            TcpPeer peer("127.0.0.1", port);
            peer.write(kUpgrade + raw_frame(0x2, "x", true));  // "Handshake failed: ..."
            peer.ended_by_server();
        }
        auto client = make_client();
        if (wait_ready()) {
            std::future<Tamvix::Payload> answer = client->async_request(PayloadBuilder(kPing).build());
            served = answer.wait_for(5s) == std::future_status::ready && answer.get().op_code == kPing;
        }
    }
    // Read, so that a thread that did block goes on, then give standard error back.
    ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    char sink[65536];
    while (::read(pipe_ends[0], sink, sizeof sink) > 0) {
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_TRUE(served) << "a blocked standard error held the server up";
}

}  // namespace
}  // namespace tamvix_test
