// Load program: many native clients making many requests and one-way sends
// against one server, then many idle connections to measure the server's
// memory per established connection. The clients run in a child process so
// that the figures are the server's alone.
//
//   load_bench [--clients N] [--requests M] [--idle K]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"
#include "process_stats.h"

using namespace Tamvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kEcho = 1;
constexpr uint16_t kEchoReply = 2;
constexpr uint16_t kOneWay = 3;

Config load_config(uint32_t max_total) {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 1000000;
    config.rate_limit.handshake_attempts_per_minute = 1000000;
    config.rate_limit.messages_per_second = 1000000;
    config.rate_limit.burst_size = 1000000;
    config.connection_limits.max_total = max_total;
    return config;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- Child: the clients ----------------------------------------------------

std::unique_ptr<net::WsClientWrapper> ready_client(const PublicKey& server_key, uint16_t port) {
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
                    const bool same = reply.op_code == kEchoReply && reader.read_uint32() == uint32_t(c) &&
                                      reader.read_uint32() == uint32_t(r);
                    ++(same ? answered : mismatched);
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
    for (std::thread& thread : threads) thread.join();
    std::printf("requests made %ld, answered %ld, mismatched %ld, errors %ld, one-way sent %ld\n", made.load(),
                answered.load(), mismatched.load(), errors.load(), one_way.load());
    return mismatched == 0 && errors == 0 && answered == made ? 0 : 1;
}

// Opens `count` connections and holds them until standard input closes.
int hold_idle(const PublicKey& server_key, uint16_t port, int count) {
    std::vector<std::unique_ptr<net::WsClientWrapper>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = ready_client(server_key, port);
        if (!client) {
            std::fprintf(stderr, "idle connection %d failed\n", i);
            return 1;
        }
        clients.push_back(std::move(client));
    }
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    for (auto& client : clients) client->disconnect();
    return 0;
}

// ---- Parent: the server ----------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, int* stdin_pipe) {
    int fds[2];
    if (stdin_pipe != nullptr && pipe(fds) != 0) return -1;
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool tables_empty(net::WsServerWrapper& server) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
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

int run_server(int clients, int requests, int idle) {
    const KeyPair keys = Crypto::generate_sign_keypair();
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

    const auto started = Clock::now();
    const pid_t load = spawn({"load_bench", "--child-load", port, key, std::to_string(clients), std::to_string(requests)}, nullptr);
    const int load_status = wait_child(load);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%d clients x %d requests in %.2f s: %.0f requests/s; one-way received by the server %ld\n", clients,
                requests, seconds, clients * requests / seconds, one_way_received.load());
    bool ok = load_status == 0 && tables_empty(server);

    const long before = tamvix_bench::resident_kib();
    int hold = -1;
    const pid_t idler = spawn({"load_bench", "--child-idle", port, key, std::to_string(idle)}, &hold);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (server.table_sizes().anon_sessions < static_cast<size_t>(idle) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t established = server.table_sizes().anon_sessions;
    const long after = tamvix_bench::resident_kib();
    std::printf("%zu idle connections established: server RSS %ld KiB -> %ld KiB, %.1f KiB per connection\n",
                established, before, after, established ? double(after - before) / established : 0.0);
    close(hold);
    ok = wait_child(idler) == 0 && established == static_cast<size_t>(idle) && tables_empty(server) && ok;
    server.stop();
    std::printf("%s\n", ok ? "load run passed" : "load run FAILED");
    return ok ? 0 : 1;
}

int int_option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (Crypto::init() != 0) return 1;
    tamvix_bench::raise_fd_limit();
    if (argc >= 6 && std::strcmp(argv[1], "--child-load") == 0)
        return run_clients(PublicKey{from_hex(argv[3])}, static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[4]),
                           std::atoi(argv[5]));
    if (argc >= 5 && std::strcmp(argv[1], "--child-idle") == 0)
        return hold_idle(PublicKey{from_hex(argv[3])}, static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[4]));
    return run_server(int_option(argc, argv, "--clients", 500), int_option(argc, argv, "--requests", 200),
                      int_option(argc, argv, "--idle", 1000));
}
