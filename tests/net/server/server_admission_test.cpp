// Admission and timeouts: the WebSocket versions upgraded and the size of
// an upgrade request, the connection rate per host, the cap on open
// connections, the handshake and idle timeouts, and the open and close
// callbacks, failing ones included.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

#include "core/exceptions.h"
#include "support/server_fixture.h"
#include "support/tcp_peer.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

// Handles seen by the open and close callbacks.
class ServerAdmission : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        s.set_on_open_callback([this](net::connection_hdl hdl) { opened.add(hdl); });
        s.set_on_close_callback([this](net::connection_hdl hdl) { closed.add(hdl); });
    }
    static bool same(const net::connection_hdl& a, const net::connection_hdl& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }
    Recorder<net::connection_hdl> opened;
    Recorder<net::connection_hdl> closed;
};

// The TCP_NODELAY option of the server's end of a connection, found among
// this process's descriptors by its two ports; nothing when not found.
std::optional<int> server_side_no_delay(uint16_t server_port, uint16_t client_port) {
    DIR* fds = ::opendir("/proc/self/fd");
    std::optional<int> found;
    while (dirent* entry = fds ? ::readdir(fds) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in6 local{}, peer{};
        socklen_t local_size = sizeof(local), peer_size = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.sin6_family != AF_INET6 ||
            ntohs(local.sin6_port) != server_port || ntohs(peer.sin6_port) != client_port)
            continue;
        int value = 0;
        socklen_t size = sizeof(value);
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) found = value;
    }
    if (fds) ::closedir(fds);
    return found;
}

Config timeouts_config(uint32_t handshake_ms, uint32_t idle_ms) {
    Config config = test_config();
    config.timeouts.handshake_ms = handshake_ms;
    config.timeouts.idle_ms = idle_ms;
    config.timeouts.check_interval_ms = 50;
    return config;
}

// An upgrade request with these key and version headers.
std::string upgrade_request(const std::string& headers, const std::string& target = "/") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
           headers + "\r\n";
}

// The old draft's upgrade: two number keys, no version, and eight bytes
// after the headers.
const std::string kLegacyUpgrade =
    "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
    "Origin: http://localhost\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U";

}  // namespace

// The upgrade as RFC 6455 says. Only version 13 is upgraded: every other
// one, and none, is refused with 426 naming version 13 alone, before the
// upgrade, the old draft's too, whose frames the library would read past
// the message limit (a text frame that never ends follows its request
// here). A key that is not 16 bytes in base64, a key sent twice and the
// target "*" are refused with 400. No answer names what the server is
// built with.
TEST_F(ServerAdmission, TheUpgradeIsAnsweredAsRFC6455Says) {
    start();
    const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string kVersion = "Sec-WebSocket-Version: 13\r\n";
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"version 13", upgrade_request(kKey + kVersion), "101"},
        {"old draft", kLegacyUpgrade + '\0' + std::string(64 * 1024, 'a'), "426"},
        {"no version", upgrade_request(kKey), "426"},
        {"version 7", upgrade_request(kKey + "Sec-WebSocket-Version: 7\r\n"), "426"},
        {"version 8", upgrade_request(kKey + "Sec-WebSocket-Version: 8\r\n"), "426"},
        {"version 12", upgrade_request(kKey + "Sec-WebSocket-Version: 12\r\n"), "426"},
        {"version 14", upgrade_request(kKey + "Sec-WebSocket-Version: 14\r\n"), "426"},
        {"version 13 twice", upgrade_request(kKey + kVersion + kVersion), "426"},
        {"no upgrade", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "426"},
        {"no key", upgrade_request(kVersion), "400"},
        {"a key of 15 bytes", upgrade_request("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n" + kVersion), "400"},
        {"a key of 17 bytes", upgrade_request("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n" + kVersion), "400"},
        {"a key not in base64", upgrade_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ!=\r\n" + kVersion), "400"},
        {"the key twice", upgrade_request(kKey + kKey + kVersion), "400"},
        {"target *", upgrade_request(kKey + kVersion, "*"), "400"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TcpPeer peer("127.0.0.1", port);
        ASSERT_TRUE(peer.connected());
        peer.write(each.request);
        const std::string reply = each.status == std::string("101") ? peer.read_head() : peer.read_to_end();
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::string(each.status) + " ", 0), 0u) << reply;
        EXPECT_EQ(reply.find("\r\nServer:"), std::string::npos) << reply;
        if (each.status != std::string("426")) continue;
        EXPECT_NE(reply.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << reply;
    }
    EXPECT_TRUE(opened.wait_count(1));
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(established());
}

// A request line or header block that never ends is cut off by the
// library's limit on the size of a request: the server answers 431 while
// the peer is still writing, instead of keeping what it reads.
TEST_F(ServerAdmission, EndlessUpgradeRequestIsCutOff) {
    start();
    const struct {
        const char* name;
        std::string start, repeated;
    } cases[] = {
        {"request line", "GET /", std::string(1024, 'a')},
        {"header block", "GET / HTTP/1.1\r\nHost: localhost\r\n", "X-Filler: " + std::string(1012, 'b') + "\r\n"},
    };
    for (const auto& each : cases) {
        TcpPeer peer("127.0.0.1", port);
        ASSERT_TRUE(peer.write(each.start)) << each.name;
        size_t sent = 0;
        while (sent < 1024 * 1024 && !peer.answered() && peer.write(each.repeated)) sent += each.repeated.size();
        EXPECT_EQ(peer.read_to_end().rfind("HTTP/1.1 431 ", 0), 0u) << each.name;
    }
}

// Small messages must not wait for Nagle's algorithm on any accepted socket.
TEST_F(ServerAdmission, AcceptedSocketsSendWithoutDelay) {
    start();
    for (const std::string host : {"127.0.0.1", "::1"}) {
        auto client = established(host);
        ASSERT_TRUE(client);
        const std::string name = client->server_side_name();
        const auto client_port = static_cast<uint16_t>(std::stoi(name.substr(name.rfind(':') + 1)));
        EXPECT_EQ(server_side_no_delay(port, client_port), std::optional<int>(1)) << host;
    }
}

// Every connection from a host comes from a new port; they count under the
// host's address from their accept, whether they complete their upgrade or
// not, so the one past the limit is refused at its open.
TEST_F(ServerAdmission, ConnectionRateIsCountedPerHostFromTheAccept) {
    Config config = test_config();
    config.rate_limit.connections_per_minute = 4;
    start(config);
    std::vector<std::unique_ptr<RawClient>> admitted;
    for (int i = 0; i < 2; ++i) {
        admitted.push_back(established());
        ASSERT_TRUE(admitted.back());
    }
    std::vector<std::unique_ptr<TcpPeer>> never_upgrading;
    for (int i = 0; i < 2; ++i) {
        never_upgrading.push_back(std::make_unique<TcpPeer>("127.0.0.1", port));
        ASSERT_TRUE(never_upgrading.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return server->table_sizes().upgrading == 2; }));
    auto over = connect();
    expect_closed(*over, 1008, "Connection rate limit exceeded");
    // The refused one reaches the close callback, not the open callback.
    ASSERT_TRUE(closed.wait_count(1));
    EXPECT_EQ(opened.size(), 2u);

    auto other_host = established("::1");
    EXPECT_TRUE(other_host);
    // One entry per host in the rate limiter, not one per connection.
    EXPECT_EQ(server->table_sizes().rate_limiter_addresses, 2u);
}

// A connection counts against max_total from its open until its close,
// hello or not: a crowd that opens before any hello gets no more sessions
// than the limit. The refused ones had their connection recorded and reach
// the close callback without the open callback.
TEST_F(ServerAdmission, MaxTotalCountsConnectionsFromTheirOpen) {
    constexpr size_t kMaxTotal = 3, kCrowd = 8;
    Config config = test_config();
    config.connection_limits.max_total = kMaxTotal;
    start(config);
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (size_t i = 0; i < kCrowd; ++i) crowd.push_back(connect(i % 2 ? "::1" : "127.0.0.1"));
    for (auto& client : crowd) ASSERT_TRUE(client->wait_open());
    std::vector<std::unique_ptr<RawClient>> served;
    for (auto& client : crowd) {
        if (client->handshake(keys.public_key) && sync(*client))
            served.push_back(std::move(client));
        else
            expect_closed(*client, 1008, "Max connections reached");
    }
    EXPECT_EQ(served.size(), kMaxTotal);
    ASSERT_TRUE(closed.wait_count(kCrowd - kMaxTotal));
    EXPECT_EQ(opened.size(), kMaxTotal);
    for (const auto& refused_hdl : closed.items())
        for (const auto& hdl : opened.items()) EXPECT_FALSE(same(hdl, refused_hdl));

    // One that waits for its hello counts as well; one that closes no longer does.
    served.pop_back();
    ASSERT_TRUE(closed.wait_count(kCrowd - kMaxTotal + 1));
    auto waiting = connect();
    ASSERT_TRUE(waiting->wait_open());
    auto refused = connect("::1");
    expect_closed(*refused, 1008, "Max connections reached");
    EXPECT_TRUE(waiting->handshake(keys.public_key) && sync(*waiting));
}

TEST_F(ServerAdmission, HandshakeTimeoutClosesSilentConnections) {
    start(timeouts_config(200, 0));
    const auto before = std::chrono::steady_clock::now();
    auto silent = connect();
    auto established_client = established("::1");
    ASSERT_TRUE(established_client);
    expect_closed(*silent, 1008, "Handshake timeout");
    // The limit is strict: never before handshake_ms have passed.
    EXPECT_GE(ms_since(before), 200);
    // With idle_ms 0 nothing is closed for idleness.
    EXPECT_FALSE(established_client->wait_closed(300ms));
    EXPECT_TRUE(eventually([&] { return server->table_sizes().handshake_start_times == 0; }));
}

TEST_F(ServerAdmission, IdleTimeoutClosesQuietSessions) {
    // Long enough that a loaded machine keeps the busy one talking within it.
    constexpr uint32_t kIdleMs = 1000;
    start(timeouts_config(0, kIdleMs));
    auto quiet = established();
    auto busy = established("::1");
    ASSERT_TRUE(quiet && busy);
    const auto before_last_message = std::chrono::steady_clock::now();
    ASSERT_TRUE(sync(*quiet));
    // The busy one keeps talking, far more often than the limit, until well
    // after the quiet one has been closed.
    while (quiet->wait_closed(20ms) == std::nullopt) ASSERT_TRUE(sync(*busy));
    EXPECT_GE(ms_since(before_last_message), kIdleMs);  // strict: never before the limit
    expect_closed(*quiet, 1008, "Idle timeout");
    const auto quiet_closed = std::chrono::steady_clock::now();
    while (ms_since(quiet_closed) < 2 * kIdleMs) {
        ASSERT_FALSE(busy->wait_closed(20ms));
        ASSERT_TRUE(sync(*busy));
    }
}

TEST_F(ServerAdmission, TimeoutsOffRecordAndCloseNothing) {
    Config config = timeouts_config(100, 100);
    config.timeouts.enabled = false;
    start(config);
    auto silent = connect();
    auto quiet = established("::1");
    ASSERT_TRUE(quiet && opened.wait_count(2));
    EXPECT_EQ(server->table_sizes().handshake_start_times, 0u);
    EXPECT_FALSE(silent->wait_closed(400ms));
    EXPECT_TRUE(quiet->is_open());
}

// A clock that moves only when the test moves it, and counts its readings.
class ManualClock {
public:
    MonotonicClock clock() {
        return [this] {
            reads_.fetch_add(1);
            return now_ns_.load();
        };
    }
    void advance(std::chrono::milliseconds by) { now_ns_.fetch_add(int64_t{by.count()} * 1000000); }
    uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<int64_t> now_ns_{int64_t{1000} * 1000000000};  // a last activity of 0 would mean none
    std::atomic<uint64_t> reads_{0};
};

// The timeouts read the server's clock, so a test moves them past their
// limits at once, however long the limits are.
class ServerOnATestClock : public ServerAdmission {
protected:
    // Returns once a whole timeout check has decided on the present time:
    // a check reads the clock before it decides and once after.
    void wait_for_a_check() {
        const uint64_t before = time.reads();
        ASSERT_TRUE(eventually([&] { return time.reads() >= before + 4; }));
    }
    ManualClock time;
};

TEST_F(ServerOnATestClock, HandshakeAndIdleTimeoutsFollowTheServersClock) {
    clock = time.clock();
    Config config = timeouts_config(60000, 120000);
    config.timeouts.check_interval_ms = 5;
    start(config);
    auto silent = connect();
    ASSERT_TRUE(silent->wait_open());
    auto quiet = established("::1");  // its last message is the round trip
    ASSERT_TRUE(quiet && opened.wait_count(2));

    // Both limits are strict: at the limit itself nothing is closed.
    time.advance(60000ms);
    wait_for_a_check();
    EXPECT_EQ(server->table_sizes().handshake_start_times, 1u);
    time.advance(1ms);
    expect_closed(*silent, 1008, "Handshake timeout");
    EXPECT_TRUE(quiet->is_open());

    time.advance(60000ms - 1ms);
    wait_for_a_check();
    EXPECT_FALSE(quiet->wait_closed(100ms));
    time.advance(1ms);
    expect_closed(*quiet, 1008, "Idle timeout");
}

class ServerFailingOpen : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        s.set_on_open_callback([](net::connection_hdl) { throw std::runtime_error("open hook broke"); });
    }
};

// A failing callback costs one line; the connection and the server go on.
TEST_F(ServerFailingOpen, ConnectionStaysOpen) {
    StderrCapture capture;
    start();
    auto client = established();
    ASSERT_TRUE(client);
    auto another = established("::1");
    ASSERT_TRUE(another);
    EXPECT_EQ(count_line(capture.lines(), "Open callback failed: open hook broke"), 2u);
}

class ServerFailingClose : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        s.set_on_close_callback([this, self = &s](net::connection_hdl hdl) {
            // Called first: the session and its identity are still there.
            try {
                identities.add(self->get_client_identity(hdl).data);
            } catch (const LogicError&) {
            }
            throw std::runtime_error("close hook broke");
        });
    }
    Recorder<Bytes> identities;
};

TEST_F(ServerFailingClose, CleanUpStillRuns) {
    start();
    StderrCapture capture;
    const KeyPair identity = Crypto::generate_sign_keypair();
    auto client = established("127.0.0.1", identity);
    ASSERT_TRUE(client);
    const net::connection_hdl hdl = hdl_of(*client);
    std::future<Payload> pending = server->async_request(hdl, payload_of(0x10, "never answered"));
    server->start_stream(hdl);
    client.reset();

    // Looked at once the close has finished (the pending requests are failed
    // last, under their table's lock): ThreadSanitizer cannot see the standard
    // library's count of references to the exception the server and the
    // waiter share.
    expect_every_connection_forgotten(*server);
    ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
    EXPECT_ERROR(pending.get(), RuntimeError, "Client disconnected");
    const auto sizes = server->table_sizes();
    EXPECT_EQ(sizes.active_connections, 0u);
    EXPECT_EQ(sizes.rate_limiter_buckets, 0u);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities.items()[0], identity.public_key.data);
    EXPECT_ERROR(server->get_client_identity(hdl), LogicError, "Session not found for this connection.");

    // The io loop survived: the server still serves.
    auto next = established("::1");
    EXPECT_TRUE(next);
    next.reset();
    EXPECT_TRUE(eventually([&] { return server->table_sizes().open_connections == 0; }));
    EXPECT_EQ(count_line(capture.lines(), "Close callback failed: close hook broke"), 2u);
}
