// New authenticated connections per second, made one after another on
// loopback: the protocol's client against its server (connect, signed
// hello, ready, disconnect) next to the full TLS 1.3 handshakes of
// `openssl s_time -new` against an `openssl s_server` holding an Ed25519
// certificate made for this run. Rounds of the two alternate, so that both
// see the same load on the machine; the totals and their ratio come last.
//
//   connect_bench [seconds per round, default 2] [rounds, default 3]
//
// The openssl rate is its connection count over the wall time of the whole
// s_time process, start-up included (a few milliseconds a round).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "native_endpoints.h"
#include "net/ws_server_wrapper.h"

using namespace Tamvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

struct Count {
    long connections = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? connections / seconds : 0; }
    void add(const Count& other) {
        connections += other.connections;
        seconds += other.seconds;
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A directory for the certificate, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/tamvix_connect_bench_XXXXXX";
        if (mkdtemp(name)) path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool accepts_on(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// `openssl s_server` in a child process. Its standard input is a pipe held
// open here, because the server ends when its input ends.
class OpensslServer {
public:
    OpensslServer(const std::string& dir, uint16_t port) : port_(port) {
        int input[2];
        if (pipe(input) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            const std::string accept = "127.0.0.1:" + std::to_string(port);
            const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
            execlp("openssl", "openssl", "s_server", "-quiet", "-tls1_3", "-accept", accept.c_str(), "-cert",
                   cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        input_ = input[1];
    }
    ~OpensslServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) close(input_);
    }
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    // The server gives no sign of readiness when quiet: its port is tried
    // until it answers or the process has ended.
    bool wait_listening() const {
        const Clock::time_point start = Clock::now();
        while (pid_ > 0 && seconds_since(start) < 10) {
            if (accepts_on(port_)) return true;
            if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// Runs `openssl s_time -new` for `seconds` and reads its connection count.
std::optional<Count> openssl_round(uint16_t port, int seconds) {
    const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                                " -new -tls1_3 -time " + std::to_string(seconds) + " 2>&1";
    const Clock::time_point start = Clock::now();
    FILE* output = popen(command.c_str(), "r");
    if (!output) return std::nullopt;
    std::optional<Count> count;
    char line[4096];
    while (std::fgets(line, sizeof line, output)) {
        long connections = 0;
        double user_seconds = 0;
        if (!count && std::strstr(line, "connections/user sec") &&
            std::sscanf(line, "%ld connections in %lf", &connections, &user_seconds) == 2)
            count = Count{connections, 0};
    }
    const int status = pclose(output);
    if (!count || status != 0) return std::nullopt;
    count->seconds = seconds_since(start);
    return count;
}

std::optional<Count> tamvix_round(const PublicKey& server_key, uint16_t port, int seconds) {
    Count count;
    const Clock::time_point start = Clock::now();
    while (seconds_since(start) < seconds) {
        if (!tamvix_bench::connect_client(server_key, port, kPatience)) return std::nullopt;
        ++count.connections;  // the client was disconnected and joined as it went
    }
    count.seconds = seconds_since(start);
    return count;
}

// Started before any thread of this process, since it forks.
std::unique_ptr<OpensslServer> start_openssl_server(const std::string& dir) {
    // The free port may be taken between the probe and the server's bind.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto server = std::make_unique<OpensslServer>(dir, free_loopback_port());
        if (server->wait_listening()) return server;
    }
    return nullptr;
}

int fail(const char* what) {
    std::fprintf(stderr, "connect_bench: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (!run_quietly("command -v openssl")) {
        std::printf("connect_bench: openssl not found, comparison skipped\n");
        return 0;
    }
    if (Crypto::init() != 0) return fail("libsodium did not initialise");
    TempDir dir;
    if (dir.path().empty()) return fail("no temporary directory");
    if (!run_quietly("openssl req -x509 -newkey ed25519 -nodes -days 1 -subj /CN=localhost -keyout " +
                     dir.path() + "/key.pem -out " + dir.path() + "/cert.pem"))
        return fail("openssl could not make an Ed25519 certificate");
    const std::unique_ptr<OpensslServer> openssl_server = start_openssl_server(dir.path());
    if (!openssl_server) return fail("openssl s_server did not start");

    const KeyPair keys = Crypto::generate_sign_keypair();
    net::WsServerWrapper server(keys, tamvix_bench::bench_config());
    server.run(0);
    Count tamvix_total, openssl_total;
    for (int round = 1; round <= rounds; ++round) {
        const std::optional<Count> ours = tamvix_round(keys.public_key, server.listening_port(), seconds);
        if (!ours) return fail("a client did not become ready");
        const std::optional<Count> theirs = openssl_round(openssl_server->port(), seconds);
        if (!theirs) return fail("openssl s_time failed");
        std::printf("round %d: tamvix %.1f/s (%ld in %.2f s), openssl %.1f/s (%ld in %.2f s)\n", round,
                    ours->rate(), ours->connections, ours->seconds, theirs->rate(), theirs->connections,
                    theirs->seconds);
        tamvix_total.add(*ours);
        openssl_total.add(*theirs);
    }
    server.stop();
    std::printf("tamvix (connect, signed hello, ready, disconnect): %.1f connections/s\n", tamvix_total.rate());
    std::printf("openssl s_time -new (TLS 1.3, Ed25519 certificate): %.1f connections/s\n", openssl_total.rate());
    std::printf("ratio tamvix / openssl: %.3f (rate)\n", tamvix_total.rate() / openssl_total.rate());
    return 0;
}
