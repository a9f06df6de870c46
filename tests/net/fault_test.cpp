// Faults around the endpoints: a client process killed while the server
// waits on its requests, a server process killed while a client waits on
// its own, stop() while a hundred clients send, and peers that open TCP and
// never upgrade, or upgrade and stay silent, while others are served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "support/hex.h"
#include "support/server_fixture.h"
#include "support/tcp_peer.h"
#include "support/expect_error.h"

extern char** environ;

using namespace tamvix_test;
using namespace Tamvix;

namespace {

// The op codes of peer_process.
constexpr uint16_t kEcho = 1;
constexpr uint16_t kUnanswered = 2;
constexpr uint16_t kIntroduce = 3;

// peer_process in a child process. Its standard output is read line by
// line; closing its standard input asks it to end. It inherits no other
// descriptor: a socket of this process held open in the child would keep
// that connection alive after this process closed it.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::vector<std::string> all = {TAMVIX_PEER_PROCESS};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, TAMVIX_PEER_PROCESS, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    ~PeerProcess() {
        ::close(in_);
        if (pid_ > 0) {
            // Asked to end; killed if it does not within the time limit.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill();
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
        ::close(out_);
    }

    bool started() const { return pid_ > 0; }

    // The next line it printed, without its end of line.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[256];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // SIGKILL: the process ends at once, and the system closes its sockets.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Clients of the server under test, native or raw, in this process.
class Faults : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        auto note = [this](net::connection_hdl hdl, Payload) { introduced_.put(hdl); };
        s.register_op_handler(kIntroduce, note);
        s.register_anon_op_handler(kIntroduce, note);
    }

    // A ready native client, with its disconnect callback counted.
    std::unique_ptr<net::WsClientWrapper> ready_client(Counter& disconnects,
                                                        const std::function<void(net::WsClientWrapper&)>& prepare = {}) {
        auto client = new_client(keys.public_key, busy_config());
        auto ready = std::make_shared<Counter>();  // the callback may still be leaving it as this returns
        client->set_on_ready_callback([ready] { ready->hit(); });
        client->set_on_disconnect_callback([&disconnects] { disconnects.hit(); });
        if (prepare) prepare(*client);
        client->connect(ws_uri("127.0.0.1", port));
        EXPECT_TRUE(ready->wait_for(1, 10s));
        return client;
    }

    Mailbox<net::connection_hdl> introduced_;
};

}  // namespace

TEST_F(Faults, ClientProcessKilledWhileTheServerWaitsOnIt) {
    start(busy_config());
    PeerProcess child({"client", std::to_string(port), to_hex(keys.public_key.data)});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.next_line(), "ready");
    const std::optional<net::connection_hdl> doomed = introduced_.take();
    ASSERT_TRUE(doomed);

    // A client in this process with a request of the server's own pending on it.
    Counter bystander_disconnects;
    Mailbox<Payload> bystander_asked;
    auto bystander = ready_client(bystander_disconnects, [&](net::WsClientWrapper& c) {
        c.register_op_handler(kUnanswered, [&](Payload p) { bystander_asked.put(std::move(p)); });
    });
    bystander->send(PayloadBuilder(kIntroduce).build());
    const std::optional<net::connection_hdl> staying = introduced_.take();
    ASSERT_TRUE(staying);
    std::future<Payload> staying_request = server->async_request(*staying, PayloadBuilder(kUnanswered).build());
    const std::optional<Payload> asked = bystander_asked.take();
    ASSERT_TRUE(asked);

    std::vector<std::future<Payload>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(server->async_request(*doomed, PayloadBuilder(kUnanswered).build()));
    waiters.push_back(std::async(std::launch::async, [&] {
        return server->sync_request(*doomed, PayloadBuilder(kUnanswered).build());
    }));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(child.next_line(), "request");

    StderrCapture err;
    child.kill();
    // The server lets go of the dead connection's requests as it closes:
    // only the bystander's entry is left.
    ASSERT_TRUE(eventually([&] { return server->table_sizes().pending_connections == 1; }, 10s));
    for (std::future<Payload>& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        EXPECT_ERROR(waiter.get(), RuntimeError, "Client disconnected");
    }

    // Nothing else was disturbed: the bystander's request is still pending
    // and its answer completes it; the bystander is served as before.
    EXPECT_EQ(staying_request.wait_for(0s), std::future_status::timeout);
    bystander->send_response(PayloadReader(*asked).read_uint32(), payload_of(0x44, "late but fine"));
    ASSERT_EQ(staying_request.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(PayloadReader(staying_request.get()).read_string(), "late but fine");
    EXPECT_EQ(PayloadReader(bystander->sync_request(payload_of(kPing, ""))).has_more(), false);
    EXPECT_EQ(bystander_disconnects.count(), 0u);
    bystander->disconnect();
    expect_every_connection_forgotten(*server);
    EXPECT_EQ(err.our_lines(), std::vector<std::string>{});
}

TEST_F(Faults, ServerProcessKilledWhileAClientWaitsOnIt) {
    PeerProcess child({"server"});
    ASSERT_TRUE(child.started());
    const std::optional<std::string> listening = child.next_line();
    ASSERT_TRUE(listening);
    std::istringstream fields(*listening);
    std::string word, key_hex;
    uint16_t child_port = 0;
    fields >> word >> child_port >> key_hex;
    ASSERT_EQ(word, "listening");

    Counter ready, disconnects;  // outlive the client, whose callbacks reach them
    auto client = new_client(PublicKey{from_hex(key_hex)}, busy_config());
    client->set_on_ready_callback([&ready] { ready.hit(); });
    client->set_on_disconnect_callback([&disconnects] { disconnects.hit(); });
    client->connect(ws_uri("127.0.0.1", child_port));
    ASSERT_TRUE(ready.wait_for(1, 10s));
    const Payload echoed = client->sync_request(payload_of(kEcho, "alive"));
    EXPECT_EQ(PayloadReader(echoed).read_string(), "alive");

    std::future<Payload> waiting =
        std::async(std::launch::async, [&] { return client->sync_request(PayloadBuilder(kUnanswered).build()); });
    std::future<Payload> also_waiting = client->async_request(PayloadBuilder(kUnanswered).build());
    ASSERT_EQ(child.next_line(), "request");
    ASSERT_EQ(child.next_line(), "request");

    StderrCapture err;
    child.kill();
    ASSERT_TRUE(disconnects.wait_for(1, 10s));
    EXPECT_ERROR(client->send(PayloadBuilder(kEcho).build()), LogicError, "Session not ready for sending data.");
    client->disconnect();  // joins the thread that failed the requests (see endpoint_pair.h)
    EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");
    EXPECT_ERROR(also_waiting.get(), RuntimeError, "Client disconnected");
    EXPECT_EQ(disconnects.count(), 1u);
    EXPECT_EQ(err.our_lines(), std::vector<std::string>{});
}

// Half the clients are raw, to see the close the server sends; half are
// native, which learn of it through their requests and callbacks. All of
// them connect before any begins to send, so that a slow machine does not
// keep late handshakes waiting behind the others' traffic.
TEST_F(Faults, StopWhileAHundredClientsSend) {
    start(busy_config());
    constexpr int kClients = 100;
    Counter connected;  // each client counts once, connected or not
    Counter sending;    // each client counts once, when it has had an answer
    auto all_connected = [&] { connected.hit(), connected.wait_for(kClients, 60s); };
    std::vector<std::optional<RawClient::Closed>> raw_closes(kClients / 2);
    std::vector<std::string> native_ends(kClients / 2);
    std::vector<std::unique_ptr<Counter>> native_disconnects;
    for (int i = 0; i < kClients / 2; ++i) native_disconnects.push_back(std::make_unique<Counter>());
    StderrCapture err;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients / 2; ++i) {
        clients.emplace_back([&, i] {
            auto client = established(i % 2 ? "::1" : "127.0.0.1");
            all_connected();
            if (!client) return;
            for (bool counted = false;;) {
                for (int n = 0; n < 20; ++n) client->send_payload(payload_of(0x60, "one way"));
                if (!sync(*client)) break;
                if (!counted) sending.hit(), counted = true;
            }
            raw_closes[i] = client->wait_closed();
        });
        clients.emplace_back([&, i] {
            auto client = ready_client(*native_disconnects[i]);
            all_connected();
            for (bool counted = false;;) {
                try {
                    for (int n = 0; n < 20; ++n) client->send(payload_of(0x60, "one way"));
                    client->sync_request(payload_of(kPing, ""));
                } catch (const std::exception& error) {
                    native_ends[i] = error.what();
                    break;
                }
                if (!counted) sending.hit(), counted = true;
            }
            client->disconnect();
        });
    }
    EXPECT_TRUE(sending.wait_for(kClients, 60s));
    auto stopping = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
    for (std::thread& client : clients) client.join();

    // A peer too slow to answer the close within its time limit has its
    // connection dropped instead (1006: closed without a close frame).
    size_t told = 0;
    for (int i = 0; i < kClients / 2; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_TRUE(raw_closes[i]);
        if (raw_closes[i]->code != 1006) {
            EXPECT_EQ(raw_closes[i]->code, 1001);
            EXPECT_EQ(raw_closes[i]->reason, "Server shutdown");
            ++told;
        }
        // A request under way fails; one made or a send after the close is refused.
        EXPECT_TRUE(native_ends[i] == "Client disconnected" || native_ends[i] == "Session not ready for sending data." ||
                    native_ends[i] == "Session not ready for sending requests.")
            << native_ends[i];
        EXPECT_EQ(native_disconnects[i]->count(), 1u);
    }
    EXPECT_GT(told, 0u);
    expect_no_connection_state(server->table_sizes());
    // A request handled as stop() closes the connections has no session
    // left to answer on, or, when its close frame already went out, a
    // connection that takes no more: which of the two a loaded machine
    // shows depends on when the request's packet was read.
    for (const std::string& line : err.our_lines())
        EXPECT_TRUE(line == "Decryption failed for anonymous session: Session not ready for sending data." ||
                    line == "Decryption failed for anonymous session: Anonymous session not ready for sending data." ||
                    line == "Error sending packet: invalid state" ||
                    line == "Error sending packet to anonymous session: invalid state")
            << line;
}

// Peers that hold a connection and say nothing: some never complete the
// WebSocket upgrade, some upgrade and never send a hello, some complete the
// handshake and then fall silent. The handshake and idle timeouts close the
// ones they concern, and everyone else is served as usual meanwhile.
TEST_F(Faults, SilentPeersDoNotHoldUpOthers) {
    Config config = busy_config();
    config.timeouts.handshake_ms = 400;
    config.timeouts.idle_ms = 1200;
    config.timeouts.check_interval_ms = 50;
    start(config);
    std::vector<std::unique_ptr<TcpPeer>> never_upgrade;
    for (int i = 0; i < 20; ++i) {
        never_upgrade.push_back(std::make_unique<TcpPeer>(i % 2 ? "::1" : "127.0.0.1", port));
        ASSERT_TRUE(never_upgrade.back()->connected());
        if (i % 3 == 0) never_upgrade.back()->write("GET / HTTP/1.1\r\nHost: localhost\r\n");
    }
    std::vector<std::unique_ptr<RawClient>> no_hello, fell_silent;
    for (int i = 0; i < 20; ++i) {
        no_hello.push_back(connect(i % 2 ? "::1" : "127.0.0.1"));
        ASSERT_TRUE(no_hello.back()->wait_open());
    }
    for (int i = 0; i < 10; ++i) {
        fell_silent.push_back(established());
        ASSERT_TRUE(fell_silent.back());
    }
    const auto began = std::chrono::steady_clock::now();

    // Served meanwhile: requests on an open connection, and newcomers
    // through their whole handshake, until the idle timeout has passed.
    Counter disconnects;
    auto busy = ready_client(disconnects);
    int requests = 0, newcomers = 0;
    while (ms_since(began) < 1500) {
        EXPECT_EQ(PayloadReader(busy->sync_request(payload_of(kPing, ""))).has_more(), false);
        ++requests;
        if (requests % 20 == 0) {
            auto newcomer = established(newcomers % 2 ? "::1" : "127.0.0.1");
            ASSERT_TRUE(newcomer);
            ++newcomers;
        }
    }
    EXPECT_GT(newcomers, 0);

    for (auto& peer : no_hello) expect_closed(*peer, 1008, "Handshake timeout");
    for (auto& peer : fell_silent) expect_closed(*peer, 1008, "Idle timeout");
    EXPECT_EQ(disconnects.count(), 0u);
    busy->disconnect();
    // The peers that never upgraded are not sessions and hold nothing of
    // the server's but their connection, which stop() ends.
    EXPECT_TRUE(eventually([&] {
        const auto sizes = server->table_sizes();
        return sizes.sessions + sizes.anon_sessions + sizes.handshake_start_times == 0;
    }));
    server->stop();
    for (auto& peer : never_upgrade) EXPECT_TRUE(peer->ended_by_server());
}
