// Load program: many native clients making many requests and one-way sends
// against one server, then many idle connections to measure the server's
// memory per established connection. The clients run in a child process so
// that the figures are the server's alone.
//
//   load_bench [--clients N] [--requests M] [--idle K]
//
// The idle phase prints the server's resident memory and memory mappings
// at every quarter of K, against the figures before the first connection.
#include "net/transport/asio_setup.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "core/crypto.h"
#include "core/session.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"
#include "process_stats.h"

using namespace Tamvix;
using Clock = std::chrono::steady_clock;

namespace {

// The server answers kEcho with kEchoReply rather than the same code, so a client that checks the
// reply's op code can tell a real answer from a returned request; kOneWay gets no answer and is
// only counted.
constexpr uint16_t kEcho = 1;
constexpr uint16_t kEchoReply = 2;
constexpr uint16_t kOneWay = 3;

// Rate limits go to 1,000,000 so that throttling does not cap the load; run_server passes idle +
// 16 as the connection cap, and the clients pass 0.
Config load_config(uint32_t max_total) {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 1000000;
    config.rate_limit.handshake_attempts_per_minute = 1000000;
    config.rate_limit.messages_per_second = 1000000;
    config.rate_limit.burst_size = 1000000;
    config.connection_limits.max_total = max_total;
    return config;
}

// Writes each byte as two lowercase hex digits, so the server's public key can travel to a child
// process as a command-line argument; for example the bytes 0x0a, 0xff become "0aff".
std::string to_hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// Reads two digits at a time, so "0aff" gives 0x0a, 0xff; an odd last character is dropped by the
// i + 1 bound, and a pair that is not hex makes std::stoul throw.
std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- Child: the clients ----------------------------------------------------

std::unique_ptr<net::WsClientWrapper> ready_client(const PublicKey& server_key, uint16_t port) {
    // Only the public key is set, which pins the server's identity for the handshake; the caller
    // gets nullptr when the ready callback has not fired within 30 seconds.
    KeyPair pinned;
    pinned.public_key = server_key;
    auto client = std::make_unique<net::WsClientWrapper>(std::move(pinned), load_config(0));
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> is_ready = ready->get_future();
    client->set_on_ready_callback([ready] { ready->set_value(); });
    client->connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (is_ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
    return client;
}

// Each thread owns one client. The result is 0 only when nothing mismatched, nothing threw and
// every request made was answered. A client that never became ready counts as an error without
// adding to made.
int run_clients(const PublicKey& server_key, uint16_t port, int clients, int requests) {
    std::atomic<long> made{0}, answered{0}, mismatched{0}, errors{0}, one_way{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto client = ready_client(server_key, port);
            if (!client) {
                ++errors;
                return;
            }
            for (int r = 0; r < requests; ++r) {
                try {
                    ++made;
                    const Payload reply = client->sync_request(
                        PayloadBuilder(kEcho).add_param(uint32_t(c)).add_param(uint32_t(r)).build());
                    PayloadReader reader(reply);
                    // The && chain reads the two parameters left to right, so c is compared before
                    // r, in the order the request added them.
                    const bool same = reply.op_code == kEchoReply && reader.read_uint32() == uint32_t(c) &&
                                      reader.read_uint32() == uint32_t(r);
                    // The conditional yields one of the two atomics, and that one is incremented.
                    ++(same ? answered : mismatched);
                    // A one-way send follows requests 0, 10, 20 and so on, which is 20 sends for
                    // 200 requests.
                    if (r % 10 == 0) {
                        client->send(PayloadBuilder(kOneWay).add_param(uint32_t(c)).build());
                        ++one_way;
                    }
                } catch (const std::exception& error) {
                    ++errors;
                    std::fprintf(stderr, "client %d: %s\n", c, error.what());
                }
            }
            client->disconnect();
        });
    }
    // Every thread is joined before the totals are printed, so each counter is final.
    for (std::thread& thread : threads) thread.join();
    std::printf("requests made %ld, answered %ld, mismatched %ld, errors %ld, one-way sent %ld\n", made.load(),
                answered.load(), mismatched.load(), errors.load(), one_way.load());
    return mismatched == 0 && errors == 0 && answered == made ? 0 : 1;
}

// Many idle connections from one process and one thread: a websocketpp
// client endpoint whose connections each run a client Session by hand, a
// bounded number of handshakes in flight at a time. A client endpoint per
// connection would cost a thread each, and 20,000 of them would measure
// the client, not the server.
class IdleHolder {
public:
    // Every handler is installed before open_all makes the first connection; close_all must follow
    // open_all, since it joins the thread that open_all starts.
    IdleHolder(const PublicKey& server_key, uint16_t port, int count)
        : server_key_(server_key), uri_("ws://127.0.0.1:" + std::to_string(port) + "/"), count_(count) {
        endpoint_.clear_access_channels(websocketpp::log::alevel::all);
        endpoint_.clear_error_channels(websocketpp::log::elevel::all);
        endpoint_.init_asio();
        endpoint_.set_open_handler([this](websocketpp::connection_hdl hdl) { on_open(hdl); });
        endpoint_.set_message_handler(
            [this](websocketpp::connection_hdl hdl, Endpoint::message_ptr message) { on_reply(hdl, message); });
        endpoint_.set_fail_handler([this](websocketpp::connection_hdl) { fail(); });
        endpoint_.set_close_handler([this](websocketpp::connection_hdl) { ++closed_; });
    }

    // True when every connection completed its handshake.
    bool open_all() {
        // At most kInFlight connections start here, on the caller's thread before the endpoint
        // runs. Each handshake that settles starts one more, so with count 100, 64 start now and
        // 36 follow as earlier ones finish.
        for (int i = 0; i < std::min(count_, kInFlight); ++i) start_one();
        thread_ = std::thread([this] { endpoint_.run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        // Failed handshakes also end the wait, so it lasts until every connection has settled one
        // way or the other, or for 300 seconds at most.
        done_.wait_for(lock, std::chrono::seconds(300), [this] { return ready_ + failed_ == count_; });
        return ready_ == count_;
    }

    void close_all() {
        // The closes are posted to the endpoint's thread, which owns sessions_. The caller then
        // polls closed_ until it reaches the number that opened or 60 seconds pass.
        asio::post(endpoint_.get_io_service(), [this] {
            for (auto& entry : sessions_) {
                std::error_code ignored;
                endpoint_.close(entry.first, websocketpp::close::status::going_away, "", ignored);
            }
        });
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (closed_ < ready_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        endpoint_.stop();
        thread_.join();
    }

private:
    using Endpoint = websocketpp::client<websocketpp::config::asio_client>;
    using Hdl = websocketpp::connection_hdl;
    static constexpr int kInFlight = 64;

    // Runs on the endpoint's thread, or before it starts.
    void start_one() {
        // Keeps the total started at count_ however many settle callbacks call here.
        if (started_ == count_) return;
        ++started_;
        std::error_code error;
        Endpoint::connection_ptr connection = endpoint_.get_connection(uri_, error);
        // fail() counts the connection as failed and starts a replacement, so a connection that
        // cannot be created still settles.
        if (error) return fail();
        endpoint_.connect(connection);
    }

    void on_open(Hdl hdl) {
        KeyPair pinned;
        pinned.public_key = server_key_;
        // The session is stored under its handle before the hello goes out, so the reply that
        // on_reply looks up always finds it.
        auto session = std::make_unique<Session>(Role::CLIENT, std::move(pinned), SUPPORTED_VERSIONS);
        const std::vector<uint8_t> hello = session->client_initiate_handshake().serialize();
        sessions_.emplace(hdl, std::move(session));
        std::error_code error;
        endpoint_.send(hdl, hello.data(), hello.size(), websocketpp::frame::opcode::binary, error);
        if (error) fail();
    }

    void on_reply(Hdl hdl, Endpoint::message_ptr message) {
        const auto entry = sessions_.find(hdl);
        // Only a connection's first message is taken as the server hello; messages after the
        // handshake, and messages from unknown handles, are ignored.
        if (entry == sessions_.end() || entry->second->is_handshake_complete()) return;
        try {
            const std::string& raw = message->get_payload();
            entry->second->client_finalize_handshake(
                ServerHello::deserialize(std::vector<uint8_t>(raw.begin(), raw.end())));
        } catch (const std::exception&) {
            // A reply that does not parse, or that the session rejects, counts as failed and
            // starts a replacement.
            return fail();
        }
        settle([this] { ++ready_; });
        start_one();
    }

    void fail() {
        settle([this] { ++failed_; });
        start_one();
    }

    // The change happens under mutex_ so that open_all's predicate sees ready_ and failed_
    // together; the notify comes after the lock is released.
    template <typename Change>
    void settle(Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        done_.notify_all();
    }

    const PublicKey server_key_;
    const std::string uri_;
    const int count_;
    Endpoint endpoint_;
    std::thread thread_;
    // Handles are weak pointers with no operator<, so owner_less orders them by their control
    // block.
    std::map<Hdl, std::unique_ptr<Session>, std::owner_less<Hdl>> sessions_;
    // started_ is used only before the endpoint thread starts or on that thread, so it has no
    // lock.
    int started_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    int ready_ = 0;
    int failed_ = 0;
    // closed_ is atomic because close_all reads it from the caller's thread while the close
    // handler increments it.
    std::atomic<int> closed_{0};
};

// Opens `count` connections and holds them until standard input closes.
int hold_idle(const PublicKey& server_key, uint16_t port, int count) {
    IdleHolder holder(server_key, port, count);
    const bool ok = holder.open_all();
    if (!ok) std::fprintf(stderr, "idle connections failed\n");
    char byte;
    // The loop blocks until the parent closes the write end of this process's stdin pipe, and only
    // then are the connections closed.
    while (read(0, &byte, 1) > 0) {
    }
    holder.close_all();
    return ok ? 0 : 1;
}

// ---- Parent: the server ----------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, int* stdin_pipe) {
    // The program runs itself again through /proc/self/exe, with args[0] as its name. When a pipe
    // is asked for, its read end becomes the child's standard input and the parent keeps the write
    // end; an exec that fails exits with 127.
    int fds[2];
    // Close-on-exec, so that no later child holds an earlier child's pipe open.
    if (stdin_pipe != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (stdin_pipe != nullptr) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    if (stdin_pipe != nullptr) {
        close(fds[0]);
        *stdin_pipe = fds[1];
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as status 1, that is, as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Polls every 20 ms for up to 60 seconds until all seven tables are empty, so entries that
// disconnects have not yet removed get time to go.
bool tables_empty(net::WsServerWrapper& server) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    net::WsServerWrapper::TableSizes sizes{};
    while (Clock::now() < deadline) {
        sizes = server.table_sizes();
        if (sizes.sessions + sizes.anon_sessions + sizes.handshake_start_times + sizes.pending_connections +
                sizes.stream_connections + sizes.open_connections + sizes.active_connections ==
            0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("server tables not empty: %zu sessions, %zu anonymous, %zu open\n", sizes.sessions,
                sizes.anon_sessions, sizes.open_connections);
    return false;
}

// The server's figures as idle connections grow to `idle`, held by child
// processes of kPerHolder connections each (a process's descriptor limit).
bool hold_idle_connections(net::WsServerWrapper& server, const std::string& port, const std::string& key, int idle) {
    // For example, 6000 idle connections give holders of 2500, 2500 and 1000.
    constexpr int kPerHolder = 2500;
    const long rss_before = tamvix_bench::resident_kib();
    const long maps_before = tamvix_bench::mappings();
    std::printf("before idle connections: server RSS %ld KiB, %ld mappings\n", rss_before, maps_before);
    std::vector<std::pair<pid_t, int>> holders;
    for (int held = 0; held < idle; held += kPerHolder) {
        int hold = -1;
        const pid_t pid = spawn({"load_bench", "--child-idle", port, key, std::to_string(std::min(kPerHolder, idle - held))}, &hold);
        holders.emplace_back(pid, hold);
    }
    auto report = [&](size_t established) {
        const long rss = tamvix_bench::resident_kib(), maps = tamvix_bench::mappings();
        std::printf("%6zu idle connections: server RSS %ld KiB (%.1f KiB per connection), %ld mappings (%.3f per connection)\n",
                    established, rss, established ? double(rss - rss_before) / established : 0.0, maps,
                    established ? double(maps - maps_before) / established : 0.0);
    };
    // Waits while the count still grows: a server that runs out of memory
    // or mappings stops admitting, and the figures up to there are the result.
    auto last_growth = Clock::now();
    // Reports fall at each quarter: with idle 1000, at 250, 500 and 750, then a final one after
    // the loop. With idle below 4, the step is 0 and only the final report prints.
    size_t next_report = static_cast<size_t>(idle) / 4;
    size_t established = 0;
    // The loop ends when the server has all the connections or when the count has not grown for 20
    // seconds.
    while (Clock::now() - last_growth < std::chrono::seconds(20)) {
        const size_t now = server.table_sizes().anon_sessions;
        if (now >= static_cast<size_t>(idle)) break;
        if (now > established) last_growth = Clock::now();
        established = now;
        if (next_report > 0 && established >= next_report) {
            report(established);
            next_report += static_cast<size_t>(idle) / 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Let the network thread finish whatever the last handshakes left behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    report(established = server.table_sizes().anon_sessions);
    bool ok = established == static_cast<size_t>(idle);
    // Every pipe is closed before any child is awaited, so all holders close their connections at
    // once rather than one after another.
    for (auto& [pid, hold] : holders) close(hold);
    // wait_child runs before && ok is checked, so every child is reaped even after an earlier
    // failure.
    for (auto& [pid, hold] : holders) ok = wait_child(pid) == 0 && ok;
    return tables_empty(server) && ok;
}

int run_server(int clients, int requests, int idle) {
    const KeyPair keys = Crypto::generate_sign_keypair();
    // The connection cap leaves 16 above the idle count, so the idle phase itself is not refused
    // at the limit.
    net::WsServerWrapper server(keys, load_config(static_cast<uint32_t>(idle + 16)));
    std::atomic<long> one_way_received{0};
    server.register_anon_request_handler(kEcho, [](net::connection_hdl, PayloadReader& reader) {
        PayloadBuilder reply(kEchoReply);
        reply.add_param(reader.read_uint32()).add_param(reader.read_uint32());
        return reply.build();
    });
    server.register_anon_op_handler(kOneWay, [&](net::connection_hdl, Payload) { ++one_way_received; });
    server.run(0);
    const std::string port = std::to_string(server.listening_port());
    const std::string key = to_hex(keys.public_key.data);

    // The clock starts before the fork, so the figure includes the child's start-up and every
    // client's handshake.
    const auto started = Clock::now();
    const pid_t load = spawn({"load_bench", "--child-load", port, key, std::to_string(clients), std::to_string(requests)}, nullptr);
    const int load_status = wait_child(load);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The rate is taken from planned requests, not answered ones: 500 × 200 = 100,000 requests in
    // 4 s prints 25,000 requests/s.
    std::printf("%d clients x %d requests in %.2f s: %.0f requests/s; one-way received by the server %ld\n", clients,
                requests, seconds, clients * requests / seconds, one_way_received.load());
    // After every client has disconnected, the server's tables must drain to empty.
    bool ok = load_status == 0 && tables_empty(server);

    // The idle phase is evaluated first, so it runs even when the load phase failed.
    ok = hold_idle_connections(server, port, key, idle) && ok;
    server.stop();
    std::printf("%s\n", ok ? "load run passed" : "load run FAILED");
    return ok ? 0 : 1;
}

// A name must be followed by a value, so a trailing name is ignored; std::atoi turns text that is
// not a number into 0.
int int_option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (Crypto::init() != 0) return 1;
    // Progress lines reach a pipe or file as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The server holds one descriptor per idle connection and a few more.
    const long fds = tamvix_bench::raise_fd_limit(65536);
    // The child modes read their arguments by position: port, hex key, then the count or counts.
    // They are checked before any option parsing meant for the parent.
    if (argc >= 6 && std::strcmp(argv[1], "--child-load") == 0)
        return run_clients(PublicKey{from_hex(argv[3])}, static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[4]),
                           std::atoi(argv[5]));
    if (argc >= 5 && std::strcmp(argv[1], "--child-idle") == 0)
        return hold_idle(PublicKey{from_hex(argv[3])}, static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[4]));
    const int idle = int_option(argc, argv, "--idle", 1000);
    // A limit that is too low only prints a warning; the run goes ahead, and the idle phase may
    // then stop short.
    if (fds < idle + 64) std::printf("descriptor limit %ld is too low for %d idle connections\n", fds, idle);
    return run_server(int_option(argc, argv, "--clients", 500), int_option(argc, argv, "--requests", 200), idle);
}
