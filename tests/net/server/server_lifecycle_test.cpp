// The server's life: run and its refusals, stop in every state (never run,
// twice, with silent, established and half-upgraded peers), run, stop and
// destruction called from two threads at once, and stop racing fifty
// clients that connect, handshake and close.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/at_once.h"
#include "support/server_fixture.h"
#include "support/tcp_peer.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

class ServerLifecycle : public ServerTest {};

}  // namespace

TEST_F(ServerLifecycle, StopBeforeRunAndStopTwice) {
    {
        net::WsServerWrapper never_ran(keys, test_config());
        never_ran.stop();
        expect_no_connection_state(never_ran.table_sizes());
        EXPECT_ERROR(never_ran.run(0), LogicError, "Server has been stopped.");
    }
    { net::WsServerWrapper destroyed_unused(keys, test_config()); }

    start();
    auto client = established();
    ASSERT_TRUE(client);
    server->stop();
    expect_closed(*client, 1001, "Server shutdown");
    server->stop();
    EXPECT_EQ(server->listening_port(), 0);
    expect_no_connection_state(server->table_sizes());
}

TEST_F(ServerLifecycle, RunRefusesWhatItCannotDo) {
    start();
    EXPECT_ERROR(server->run(0), LogicError, "Server is already running.");

    net::WsServerWrapper second(keys, test_config());
    EXPECT_ERROR(second.run(port), RuntimeError,
                 "Failed to listen on port " + std::to_string(port) + ": Address already in use.");
    // It started no thread: the same object can still run, elsewhere.
    second.run(0);
    ASSERT_NE(second.listening_port(), 0);
    EXPECT_NE(second.listening_port(), port);
    RawClient client("::1", second.listening_port());
    EXPECT_TRUE(client.handshake(keys.public_key));
    second.stop();
    EXPECT_ERROR(second.run(0), LogicError, "Server has been stopped.");
}

TEST_F(ServerLifecycle, StopClosesSilentAndEstablishedClients) {
    start();
    const KeyPair identity = Crypto::generate_sign_keypair();
    auto silent = connect();
    ASSERT_TRUE(silent->wait_open());
    auto anonymous = established("::1");
    auto authenticated = established("127.0.0.1", identity);
    ASSERT_TRUE(anonymous && authenticated);
    const net::connection_hdl hdl = hdl_of(*authenticated);
    std::future<Payload> pending = server->async_request(hdl, payload_of(0x10, "unanswered"));
    std::future<Payload> anon_pending = server->async_request(hdl_of(*anonymous), payload_of(0x10, "unanswered"));

    server->stop();
    for (RawClient* client : {silent.get(), anonymous.get(), authenticated.get()})
        expect_closed(*client, 1001, "Server shutdown");
    EXPECT_ERROR(pending.get(), RuntimeError, "Server is stopping");
    EXPECT_ERROR(anon_pending.get(), RuntimeError, "Server is stopping");
    EXPECT_ERROR(server->get_client_identity(hdl), LogicError, "Session not found for this connection.");
    EXPECT_ERROR(server->send(hdl, payload_of(0x11, "")), LogicError, "Session not ready for sending data.");
    expect_no_connection_state(server->table_sizes());
}

// Peers stuck before the end of the WebSocket upgrade would keep the io
// loop alive until the library's 5 s open-handshake timeout: those held
// before stop(), and those whose connection is being accepted as it runs.
TEST_F(ServerLifecycle, StopIsPromptWhilePeersNeverCompleteTheUpgrade) {
    start();
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (const char* host : {"127.0.0.1", "::1", "127.0.0.1"}) {
        peers.push_back(std::make_unique<TcpPeer>(host, port));
        ASSERT_TRUE(peers.back()->connected()) << host;
    }
    peers.back()->write("GET / HTTP/1.1\r\nHost: localhost\r\n");
    // Connections are accepted in order: once a later one is open, the
    // server has taken all the raw ones.
    auto later = connect();
    ASSERT_TRUE(later->wait_open());

    // Newcomers keep arriving, and stay, while stop() runs.
    std::atomic<bool> stopped{false};
    Recorder<bool> arriving;
    std::vector<std::unique_ptr<TcpPeer>> newcomers;
    std::thread arrivals([&] {
        while (!stopped && newcomers.size() < 300) {
            newcomers.push_back(std::make_unique<TcpPeer>(newcomers.size() % 2 ? "::1" : "127.0.0.1", port));
            arriving.add(newcomers.back()->connected());
        }
    });
    EXPECT_TRUE(arriving.wait_count(20));
    auto stopping = std::async(std::launch::async, [&] { server->stop(); });
    const bool prompt = stopping.wait_for(1s) == std::future_status::ready;
    stopped = true;
    arrivals.join();
    if (!prompt) {
        // Let the peers go, so that the test ends in a failure and not a hang.
        ADD_FAILURE() << "stop() still running after one second";
        newcomers.clear();
        peers.clear();
    }
    stopping.get();
    for (auto& peer : peers) EXPECT_TRUE(peer->ended_by_server());
    expect_closed(*later, 1001, "Server shutdown");
}

// Two callers at once, over twenty rounds each: the second waits for the
// first and then acts as a call made after it.
constexpr int kRounds = 20;

TEST_F(ServerLifecycle, TwoThreadsRunningAtOnce) {
    for (int round = 0; round < kRounds; ++round) {
        net::WsServerWrapper racing(keys, test_config());
        EXPECT_EQ(refusals_at_once([&racing] { racing.run(0); }), "Server is already running.") << "round " << round;
        ASSERT_NE(racing.listening_port(), 0);
        RawClient client("::1", racing.listening_port());
        EXPECT_TRUE(client.handshake(keys.public_key));
        racing.stop();
    }
}

TEST_F(ServerLifecycle, TwoThreadsStoppingAtOnce) {
    for (int round = 0; round < kRounds; ++round) {
        start();
        auto client = established();
        ASSERT_TRUE(client);
        at_once([this] { server->stop(); }, [this] { server->stop(); });
        expect_closed(*client, 1001, "Server shutdown");
        EXPECT_EQ(server->listening_port(), 0);
        expect_no_connection_state(server->table_sizes());
    }
}

// The destructor, arriving while another thread is inside stop(), waits
// for that stop to end before the server goes.
TEST_F(ServerLifecycle, DestroyedWhileAnotherThreadStops) {
    for (int round = 0; round < kRounds; ++round) {
        start();
        auto client = established();
        ASSERT_TRUE(client);
        std::future<Payload> pending = server->async_request(hdl_of(*client), payload_of(0x10, "unanswered"));
        net::WsServerWrapper* stopped = server.get();
        std::thread stopping([stopped] { stopped->stop(); });
        pending.wait();  // stop() is under way: failing the requests is its first step
        server.reset();
        stopping.join();
        expect_closed(*client, 1001, "Server shutdown");
        EXPECT_ERROR(pending.get(), RuntimeError, "Server is stopping");
    }
}

// Every connected client leaves state in every per-connection table: a
// session, a start time until its hello, an identity for some, a stream
// and a request it never answers.
class ServerChurn : public ServerTest {
protected:
    static constexpr uint16_t kWork = 0x20;

    void configure(net::WsServerWrapper& s) override {
        auto work = [this, self = &s](net::connection_hdl hdl, Payload) {
            self->start_stream(hdl);
            std::future<Payload> request = self->async_request(hdl, payload_of(0x21, "unanswered"));
            std::lock_guard<std::mutex> lock(requests_mutex);
            requests.push_back(std::move(request));
        };
        s.register_op_handler(kWork, work);
        s.register_anon_op_handler(kWork, work);
        s.set_on_open_callback([this](net::connection_hdl) { opened.add(true); });
    }

    Recorder<bool> opened;
    std::mutex requests_mutex;
    std::vector<std::future<Payload>> requests;
};

TEST_F(ServerChurn, FiftyClientsComeAndGoWhileStopRuns) {
    start();
    const KeyPair identity = Crypto::generate_sign_keypair();
    constexpr int kClients = 50;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            RawClient client(i % 2 ? "::1" : "127.0.0.1", port);
            const std::optional<KeyPair> as = i % 3 == 0 ? std::optional<KeyPair>(identity) : std::nullopt;
            if (!client.handshake(keys.public_key, as)) return;
            client.send_payload(PayloadBuilder(kWork).build());
            // Some leave by themselves; stop() closes the others.
            if (i % 4 == 0) client.close();
            client.wait_closed();
        });
    }
    EXPECT_TRUE(opened.wait_count(kClients / 5));
    const auto began = std::chrono::steady_clock::now();
    server->stop();
    // A connection left behind would hold the io loop until the library's
    // 5 s open-handshake timeout.
    EXPECT_LT(ms_since(began), 3000);
    for (std::thread& client : clients) client.join();

    const auto sizes = server->table_sizes();
    expect_no_connection_state(sizes);
    // Sessions that stop() dropped stay counted by the rate limiter, and
    // only those keep a message bucket.
    EXPECT_LE(sizes.active_connections, static_cast<uint32_t>(kClients));
    EXPECT_LE(sizes.rate_limiter_buckets, sizes.active_connections);
    std::lock_guard<std::mutex> lock(requests_mutex);
    for (std::future<Payload>& request : requests) {
        ASSERT_EQ(request.wait_for(0s), std::future_status::ready);
        try {
            request.get();
            ADD_FAILURE() << "a request nobody answered completed";
        } catch (const RuntimeError& error) {
            const std::string text = error.what();
            EXPECT_TRUE(text == "Server is stopping" || text == "Client disconnected") << text;
        }
    }
}
