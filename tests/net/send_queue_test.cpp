// The bound on what a connection has queued for sending: application sends
// to a peer that does not read are refused once it is reached and accepted
// again when the peer reads; a peer that asks for replies it never reads is
// closed; and sends from many threads racing the peer's close stay sound.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/session.h"
#include "net/endpoint_pair.h"
#include "net/send_queue.h"
#include "net/tcp_peer.h"

namespace tamvix_test {
namespace {

using Tamvix::Payload;
using Tamvix::PayloadBuilder;
using Tamvix::net::SendQueue;
using Tamvix::net::SendQueueFull;

constexpr uint16_t kBulk = 0x7A00;
const std::string kChunk(60000, 'x');

TEST(SendQueueUnit, CountsUntilTheLibraryLetsGo) {
    SendQueue queue(1000);
    auto first = queue.reserve(600);
    EXPECT_THROW(queue.reserve(500), SendQueueFull);
    EXPECT_EQ(queue.unwritten_bytes(), 600u);
    EXPECT_TRUE(queue.push(first));
    EXPECT_FALSE(queue.push(queue.reserve(400)));  // one take is due already
    first.reset();
    EXPECT_EQ(queue.unwritten_bytes(), 1000u);  // still queued
    std::vector<Tamvix::net::MessagePtr> taken = queue.take();
    ASSERT_EQ(taken.size(), 2u);
    taken.clear();
    EXPECT_EQ(queue.unwritten_bytes(), 0u);
    EXPECT_TRUE(queue.push(queue.reserve(1000)));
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
    for (const Case& c : cases) {
        SendQueue queue(1 << 20);
        const auto message = c.masked ? queue.reserve_masked(c.size) : queue.reserve(c.size);
        EXPECT_EQ(message->get_header().size(), c.header_size) << c.size;
        EXPECT_EQ(message->get_header().substr(0, c.header_start.size()), c.header_start) << c.size;
        EXPECT_EQ(message->get_payload().size(), c.size);
        EXPECT_TRUE(message->get_prepared());
    }
}

TEST(SendQueueUnit, MaskingTwiceRestoresThePayload) {
    SendQueue queue(1 << 20);
    const auto message = queue.reserve_masked(7);
    message->get_raw_payload() = "payload";
    Tamvix::net::apply_mask(*message);
    Tamvix::net::apply_mask(*message);
    EXPECT_EQ(message->get_payload(), "payload");
}

// A peer that speaks the protocol over a plain socket and reads nothing
// after the hello unless told to: its small receive buffer makes the
// server's queue fill soon.
class NonReadingPeer {
public:
    NonReadingPeer(uint16_t port, const Tamvix::PublicKey& server_key)
        : session_(Tamvix::Role::CLIENT, pinned(server_key), {Tamvix::V1_1, Tamvix::V1_0}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        const timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        write_all(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string response;
        while (response.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) return;
            response.push_back(c);
        }
        if (response.compare(0, 12, "HTTP/1.1 101") != 0) return;
        const std::vector<uint8_t> hello = session_.client_initiate_handshake().serialize();
        write_frame(std::string(hello.begin(), hello.end()));
        const std::string server_hello = read_frame();
        session_.client_finalize_handshake(
            Tamvix::ServerHello::deserialize(std::vector<uint8_t>(server_hello.begin(), server_hello.end())));
        ready_ = session_.is_handshake_complete();
    }
    ~NonReadingPeer() { ::close(fd_); }

    bool ready() const { return ready_; }

    bool send_payload(const Payload& payload) {
        std::string packet(Tamvix::Crypto::packet_size(payload), '\0');
        session_.encrypt_payload_into(payload, reinterpret_cast<uint8_t*>(&packet[0]));
        return write_frame(packet);
    }

    // Reads until the server ends the connection: the code of its close
    // frame, or 0 when the connection ended without one. Nothing when the
    // connection is still open after the socket's time limit.
    std::optional<uint16_t> read_until_ended() {
        for (;;) {
            uint8_t opcode = 0;
            const std::string body = read_frame(&opcode);
            if (opcode == 0) return ended_ ? std::optional<uint16_t>(0) : std::nullopt;
            if (opcode == 8)
                return body.size() >= 2 ? static_cast<uint16_t>((uint8_t(body[0]) << 8) | uint8_t(body[1])) : 0;
        }
    }

private:
    static Tamvix::KeyPair pinned(const Tamvix::PublicKey& key) {
        Tamvix::KeyPair pair;
        pair.public_key = key;
        return pair;
    }

    bool write_all(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // A masked binary frame with an all-zero key, so the payload goes as it is.
    bool write_frame(const std::string& payload) {
        std::string frame("\x82", 1);
        if (payload.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | payload.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(payload.size() >> 8));
            frame.push_back(static_cast<char>(payload.size()));
        }
        frame.append(4, '\0');
        return write_all(frame + payload);
    }

    bool read_exact(void* out, size_t size) {
        auto* bytes = static_cast<char*>(out);
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd_, bytes + got, size - got, 0);
            ended_ = n == 0 || (n < 0 && errno == ECONNRESET);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    std::string read_frame(uint8_t* opcode = nullptr) {
        uint8_t head[2];
        if (!read_exact(head, 2)) return {};
        uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            uint8_t extended[8];
            const size_t width = size == 126 ? 2 : 8;
            if (!read_exact(extended, width)) return {};
            size = 0;
            for (size_t i = 0; i < width; ++i) size = (size << 8) | extended[i];
        }
        std::string body(size, '\0');
        if (size != 0 && !read_exact(&body[0], size)) return {};
        if (opcode) *opcode = head[0] & 0x0F;
        return body;
    }

    int fd_ = -1;
    bool ready_ = false;
    bool ended_ = false;
    Tamvix::Session session_;
};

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
