// The server under overload and failure: a crowd of peers that never
// complete the upgrade, more of them than the descriptors would hold, a
// process out of descriptors, and an exception out of the network thread's
// event loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "net/server/connection_record.h"
#include "support/server_fixture.h"
#include "support/tcp_peer.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

using ServerOverload = ServerTest;

size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A server in a child process that may open only a few more descriptors
// than it has when it starts, so that the limit is that process's alone.
// Its standard error goes to a file that the test reads.
class LimitedServer {
public:
    LimitedServer(const KeyPair& keys, size_t spare_descriptors) {
        char path[] = "/tmp/tamvix_limited_server_XXXXXX";
        log_ = ::mkstemp(path);
        ::unlink(path);
        int ports[2], quit[2];
        if (log_ < 0 || ::pipe(ports) != 0 || ::pipe(quit) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ports[0]);
            ::close(quit[1]);
            ::dup2(log_, STDERR_FILENO);
            ::_exit(serve(keys, spare_descriptors, ports[1], quit[0]));
        }
        ::close(ports[1]);
        ::close(quit[0]);
        quit_ = quit[1];
        if (::read(ports[0], &port_, sizeof(port_)) != sizeof(port_)) port_ = 0;
        ::close(ports[0]);
    }
    ~LimitedServer() {
        stop();
        ::close(log_);
    }

    uint16_t port() const { return port_; }
    // Stops the server; true when its process then ended well.
    bool stop() {
        if (pid_ <= 0) return false;
        ::close(quit_);
        int status = 0;
        const bool waited = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // What the server has written to its standard error so far.
    std::vector<std::string> lines() {
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = ::pread(log_, buffer, sizeof(buffer), static_cast<off_t>(text.size()))) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

private:
    // The child's work; its exit status.
    static int serve(const KeyPair& keys, size_t spare_descriptors, int port_out, int quit_in) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = open_descriptors() + spare_descriptors;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        try {
            net::WsServerWrapper server(keys, test_config());
            server.run(0);
            const uint16_t port = server.listening_port();
            if (::write(port_out, &port, sizeof(port)) != sizeof(port)) return 1;
            char byte;
            while (::read(quit_in, &byte, 1) > 0) {
            }
            server.stop();
            return 0;
        } catch (const std::exception&) {
            return 1;
        }
    }

    int log_ = -1;
    int quit_ = -1;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Lowers this process's descriptor limit to what is open now and `spare`
// more, while it lives; a server made meanwhile takes its bounds from it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(size_t spare) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = open_descriptors() + spare;
        limit_ = lowered.rlim_cur;
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool lowered() const { return lowered_; }
    uint64_t limit() const { return limit_; }

private:
    rlimit saved_{};
    uint64_t limit_ = 0;
    bool lowered_ = false;
};

// The undefined-behaviour checks that come with the address sanitizer's
// build probe memory through a pipe; with no descriptor left they take
// sound objects for broken ones and end the server.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMVIX_PROBES_NEED_DESCRIPTORS
#endif
#endif
#ifdef TAMVIX_PROBES_NEED_DESCRIPTORS
constexpr bool kProbesNeedDescriptors = true;
#else
constexpr bool kProbesNeedDescriptors = false;
#endif

// The library ends a connection that has not upgraded after 5 s, which
// would make room by itself: a genuine client must be served well before.
constexpr auto kServedBehindACrowd = 3s;

size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    size_t count = 0;
    for (const std::string& line : lines) count += line.find(part) != std::string::npos;
    return count;
}

// Every accept records its connection as upgrading; the records of those
// gone are swept out now and then, never by a walk over all of them per
// accept, which would cost the square of the crowd.
TEST_F(ServerOverload, AcceptingACrowdCostsInProportionToIt) {
    start();
    constexpr size_t kCrowd = 300;
    std::vector<std::unique_ptr<TcpPeer>> crowd;
    for (size_t i = 0; i < kCrowd; ++i) {
        // From ten hosts, each within its share of peers without a session.
        crowd.push_back(std::make_unique<TcpPeer>("127.0.0.1", port, "127.0.0." + std::to_string(1 + i % 10)));
        ASSERT_TRUE(crowd.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return server->table_sizes().upgrading == kCrowd; }));
    EXPECT_LE(server->table_sizes().upgrading_visits, 3 * kCrowd);
    crowd.clear();
    EXPECT_TRUE(eventually([&] { return server->table_sizes().upgrading == 0; }));
}

// A crowd of silent peers from one host, more than the descriptors left
// could hold if each were kept: the server keeps only its share of them,
// the oldest going for each new one, and genuine clients, from another
// host or from the crowd's, are served behind the crowd while it is held.
TEST_F(ServerOverload, GenuineClientsAreServedBehindACrowdOfSilentPeers) {
    constexpr size_t kCrowd = 300;
    // The crowd's own ends take 300 of these; kept, the server's would too.
    const DescriptorLimit limit(kCrowd + 172);
    ASSERT_TRUE(limit.lowered());
    start();
    std::vector<std::unique_ptr<TcpPeer>> crowd;
    for (size_t i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<TcpPeer>("127.0.0.1", port));
        ASSERT_TRUE(crowd.back()->connected());
    }
    for (const std::string host : {"::1", "127.0.0.1"}) {
        RawClient genuine(host, port);
        ASSERT_TRUE(genuine.wait_open(kServedBehindACrowd)) << host;
        EXPECT_TRUE(genuine.handshake(keys.public_key) && sync(genuine)) << host;
    }
    const net::PreSessionBounds bounds = net::PreSessionBounds::for_descriptor_limit(limit.limit());
    EXPECT_LE(server->table_sizes().pre_session, bounds.per_address);
    EXPECT_TRUE(crowd.front()->ended_by_server());  // the oldest made room
    crowd.clear();
    EXPECT_TRUE(eventually([&] { return server->table_sizes().pre_session == 0; }));
}

// The process out of descriptors while peers without a session hold some:
// the oldest of the host that holds the most goes for each accept that
// fails (of hosts as heavy, the one whose oldest came first), and a genuine
// client behind a crowd from several hosts is served while it is held.
TEST(ServerOutOfDescriptors, DropsTheOldestPeerWithoutASessionToAccept) {
    if (kProbesNeedDescriptors) GTEST_SKIP() << "the sanitizers' memory probes need descriptors";
    const KeyPair keys = Crypto::generate_sign_keypair();
    // Fewer descriptors than the least bound on peers without a session,
    // once the server has taken its own, and a crowd from enough hosts to
    // reach that bound.
    LimitedServer server(keys, 20);
    ASSERT_NE(server.port(), 0);
    std::vector<std::unique_ptr<TcpPeer>> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(std::make_unique<TcpPeer>("127.0.0.1", server.port(), "127.0.0." + std::to_string(1 + i % 8)));
        ASSERT_TRUE(crowd.back()->connected());
    }
    {
        RawClient genuine("::1", server.port());
        ASSERT_TRUE(genuine.wait_open(kServedBehindACrowd));
        EXPECT_TRUE(genuine.handshake(keys.public_key));
    }
    EXPECT_TRUE(crowd.front()->ended_by_server());
    crowd.clear();
    ASSERT_TRUE(server.stop());
    EXPECT_EQ(count_containing(server.lines(), "handle_accept"), 0u);
}

// Out of descriptors with nothing to drop (sessions hold them all), the
// server pauses accepting, a little longer each time, with one line per
// pause, and takes up the peers that waited once descriptors are free again.
TEST(ServerOutOfDescriptors, PausesAcceptingAndResumesByItself) {
    if (kProbesNeedDescriptors) GTEST_SKIP() << "the sanitizers' memory probes need descriptors";
    const KeyPair keys = Crypto::generate_sign_keypair();
    LimitedServer server(keys, 32);
    ASSERT_NE(server.port(), 0);
    const std::string kPause = "Accepting paused for ";
    std::vector<std::unique_ptr<RawClient>> sessions;
    std::unique_ptr<RawClient> waiting;
    while (!waiting) {
        ASSERT_LT(sessions.size(), 32u);
        auto next = std::make_unique<RawClient>("127.0.0.1", server.port());
        ASSERT_TRUE(eventually([&] { return next->is_open() || count_prefix(server.lines(), kPause) != 0; }));
        if (next->is_open()) {
            ASSERT_TRUE(next->handshake(keys.public_key));
            sessions.push_back(std::move(next));
        } else {
            waiting = std::move(next);
        }
    }
    std::vector<std::unique_ptr<TcpPeer>> crowd;
    for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<TcpPeer>("127.0.0.1", server.port()));
    // A stretch of the shortage, to see what the server does meanwhile.
    std::this_thread::sleep_for(500ms);
    crowd.clear();
    const size_t freed_one_by_one = sessions.size();
    sessions.clear();
    EXPECT_TRUE(waiting->handshake(keys.public_key));
    waiting.reset();
    {
        RawClient genuine("127.0.0.1", server.port());
        EXPECT_TRUE(genuine.handshake(keys.public_key));
    }
    ASSERT_TRUE(server.stop());
    const std::vector<std::string> lines = server.lines();
    const size_t pauses = count_prefix(lines, kPause);
    // A pause doubles while the shortage lasts (10 ms to 640 ms: seven
    // lines); as the sessions leave, one by one, each descriptor they give
    // back may be taken by a peer that waited, and a short shortage start
    // again from the first pause.
    EXPECT_LE(pauses, freed_one_by_one + 8);
    EXPECT_GE(count_line(lines, kPause + "10 ms: Too many open files"), 1u);
    EXPECT_GE(count_line(lines, kPause + "20 ms: Too many open files"), 1u);
    EXPECT_EQ(count_containing(lines, "Too many open files"), pauses);
    EXPECT_EQ(count_containing(lines, "handle_accept"), 0u);
}

// Not derived from std::exception, and thrown outside every handler: by
// the server's clock, once on its network thread after the first open, so
// that nothing on the server's paths catches it and it leaves the event loop.
struct Escaping {};

class ServerLoopFailure : public ServerTest {
protected:
    // Shared with the clock, which the server reads until it is gone.
    struct Trap {
        std::atomic<std::thread::id> network_thread{};  // set at the first open: armed
        std::atomic<bool> thrown{false};
    };

    ServerLoopFailure() {
        clock = [trap = trap_] {
            if (std::this_thread::get_id() == trap->network_thread.load() && !trap->thrown.exchange(true))
                throw Escaping{};
            return Tamvix::steady_ns();
        };
    }
    void configure(net::WsServerWrapper& s) override {
        s.set_on_open_callback([trap = trap_](net::connection_hdl) {
            trap->network_thread = std::this_thread::get_id();
        });
    }
    bool thrown() const { return trap_->thrown.load(); }

    const std::shared_ptr<Trap> trap_ = std::make_shared<Trap>();
};

// The network thread reports the exception and goes on: accepting, serving
// and the periodic check, until stop().
TEST_F(ServerLoopFailure, ServiceGoesOnAfterAnExceptionLeavesTheLoop) {
    StderrCapture capture;
    Config config = test_config();
    config.timeouts.handshake_ms = 200;
    config.timeouts.check_interval_ms = 50;
    start(config);
    auto first = connect();
    ASSERT_TRUE(first->wait_open());
    ASSERT_TRUE(eventually([&] { return thrown(); }));
    auto next = established("::1");
    EXPECT_TRUE(next);
    auto silent = connect();
    expect_closed(*silent, 1008, "Handshake timeout");
    server->stop();
    EXPECT_EQ(count_line(capture.our_lines(), "Server thread exception: unknown exception"), 1u);
}

}  // namespace
