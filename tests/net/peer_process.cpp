// A peer in a process of its own, for tests that kill it while the other
// side waits on it. It reports on standard output, one line per event, and
// runs until standard input closes or it is killed.
//
//   peer_process server
//     Runs a server on a free loopback port and prints "listening <port>
//     <public key as hex>". Request 1 is answered with its parameters;
//     op 2 (also sent as a request) is reported as "request" and never
//     answered.
//   peer_process client <port> <server key as hex>
//     Connects an anonymous client and prints "ready"; on ready it sends
//     op 3 so that the server learns its connection. Op 2 from the server
//     (also sent as a request) is reported as "request" and never answered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/crypto.h"
#include "support/hex.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"

using namespace Tamvix;
using tamvix_test::from_hex;
using tamvix_test::to_hex;

namespace {

constexpr uint16_t kEcho = 1;
constexpr uint16_t kUnanswered = 2;
constexpr uint16_t kIntroduce = 3;

std::mutex out_mutex;

void report(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Config peer_config() {
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;
    return config;
}

void wait_for_stdin_to_close() {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
}

int run_server() {
    const KeyPair keys = Crypto::generate_sign_keypair();
    net::WsServerWrapper server(keys, peer_config());
    server.register_anon_request_handler(kEcho, [](net::connection_hdl, PayloadReader& reader) {
        return Payload{kEcho, reader.remaining_bytes()};
    });
    server.register_anon_op_handler(kUnanswered, [](net::connection_hdl, Payload) { report("request"); });
    server.run(0);
    report("listening " + std::to_string(server.listening_port()) + " " + to_hex(keys.public_key.data));
    wait_for_stdin_to_close();
    server.stop();
    return 0;
}

int run_client(uint16_t port, const std::string& key_hex) {
    KeyPair pinned;
    pinned.public_key = PublicKey{from_hex(key_hex)};
    net::WsClientWrapper client(std::move(pinned), peer_config());
    client.register_op_handler(kUnanswered, [](Payload) { report("request"); });
    client.set_on_ready_callback([&client] {
        client.send(PayloadBuilder(kIntroduce).build());
        report("ready");
    });
    client.set_on_disconnect_callback([] { report("disconnected"); });
    client.connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    wait_for_stdin_to_close();
    client.disconnect();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (Crypto::init() != 0) return 1;
    if (argc == 2 && std::strcmp(argv[1], "server") == 0) return run_server();
    if (argc == 4 && std::strcmp(argv[1], "client") == 0)
        return run_client(static_cast<uint16_t>(std::atoi(argv[2])), argv[3]);
    std::fprintf(stderr, "usage: peer_process server | client <port> <server key as hex>\n");
    return 2;
}
