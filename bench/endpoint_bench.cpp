// End-to-end benchmark on loopback: the protocol's client against its
// server, and in the same run a bare websocketpp echo pair (plain TCP,
// TCP_NODELAY on both ends, the same sizes) as the reference. After the
// table each measurement prints its time against its reference.
//
//   round trips:  BM_ClientRoundTrip/N   sync_request of N bytes, echoed
//                 BM_BareRoundTrip/N     one message of N bytes, echoed
//   one-way:      BM_ClientOneWay/64     1000 payloads of 64 bytes, timed until the server has all
//                 BM_BareOneWay/64       1000 messages of 64 bytes, likewise
//   streams:      BM_ClientStream60KiB   16 chunks of 60 KiB on one stream (960 KiB)
//                 BM_BareOneWay64KiB     15 messages of 64 KiB (the same 960 KiB)
//   connections:  BM_ClientConnect       a new client: connect, handshake, ready, disconnect
//                 BM_BareConnect         a new websocketpp client: connect, open, close
//
// Then the message paths are measured once more, each against its
// reference in alternating rounds (the order flips every round), and the
// medians printed with the rate of each path as a multiple of its
// reference's: round trips of 64 B and 64 KiB, and 200,000 one-way
// messages of 64 B. --rounds=N sets the rounds (7); --paths_only skips
// the table above.
//
// Large messages: glibc hands freed heap tops back to the system, so each
// fresh 60 KiB buffer may cost new page faults, and the protocol makes more
// such buffers per message than the bare pair. Run with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=16777216
// to see the figures without that churn.
#include "net/transport/asio_setup.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/server.hpp>

#include "core/crypto.h"
#include "net/transport/frame_writer.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"
#include "native_endpoints.h"
#include "ratio_reporter.h"

using namespace Tamvix;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEcho = 1;
constexpr uint16_t kOneWay = 2;
constexpr int kOneWayBatch = 1000;
constexpr size_t kChunk = 60 * 1024;
constexpr int kChunksPerRound = 16;  // 960 KiB, as 15 bare messages of 64 KiB
constexpr size_t kBareChunk = 64 * 1024;
constexpr int kBareChunksPerRound = 15;
constexpr auto kPatience = std::chrono::seconds(30);
// The "64 KiB" round trip: the most data a response holds, with its
// request id and the response's own framing, under the default limit of
// 65535 parameter bytes.
constexpr size_t kLargeRoundTrip = 65500;
constexpr int kOneWayMessages = 200'000;

// What a receiving thread has taken in; a measuring thread waits for a total.
class Tally {
public:
    void add(uint64_t amount) {
        const uint64_t now = count_.fetch_add(amount, std::memory_order_relaxed) + amount;
        if (now >= target_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(mutex_);
            changed_.notify_all();
        }
    }
    uint64_t count() const { return count_.load(); }
    // Waits until `total` has been taken in, counted from the tally's start.
    bool wait_for_total(uint64_t total) {
        target_ = total;
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_.load() >= total; });
    }

private:
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> target_{UINT64_MAX};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// ---- The protocol's endpoints -----------------------------------------------

struct NativeRig {
    KeyPair keys = Crypto::generate_sign_keypair();
    net::WsServerWrapper server{keys, tamvix_bench::bench_config()};
    std::unique_ptr<net::WsClientWrapper> client;
    Tally one_way, stream_bytes;
    uint16_t port = 0;

    NativeRig() {
        server.register_anon_request_handler(kEcho, [](net::connection_hdl, PayloadReader& reader) {
            return PayloadBuilder(kEcho).add_param(reader.read_bytes()).build();
        });
        server.register_anon_op_handler(kOneWay, [this](net::connection_hdl, Payload) { one_way.add(1); });
        server.register_incoming_stream_handler([this](std::shared_ptr<Stream> stream) {
            stream->set_data_handler([this](Bytes data) { stream_bytes.add(data.size()); });
        });
        server.run(0);
        port = server.listening_port();
        client = connect_client();
    }
    ~NativeRig() {
        client.reset();
        server.stop();
    }

    std::unique_ptr<net::WsClientWrapper> connect_client() {
        return tamvix_bench::connect_client(keys.public_key, port, kPatience);
    }
};

// ---- The bare websocketpp pair ---------------------------------------------------

using bare_server = websocketpp::server<websocketpp::config::asio>;
using bare_client = websocketpp::client<websocketpp::config::asio_client>;

// A websocketpp server that either echoes every message or only counts it.
class BareServer {
public:
    explicit BareServer(bool echo) : echo_(echo) {
        endpoint_.clear_access_channels(websocketpp::log::alevel::all);
        endpoint_.clear_error_channels(websocketpp::log::elevel::all);
        endpoint_.init_asio();
        endpoint_.set_reuse_addr(true);
        endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
            std::error_code ignored;
            endpoint_.get_con_from_hdl(hdl)->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        });
        endpoint_.set_message_handler([this](websocketpp::connection_hdl hdl, bare_server::message_ptr message) {
            if (echo_) {
                std::error_code ignored;
                endpoint_.send(hdl, message->get_payload(), message->get_opcode(), ignored);
            } else {
                messages.add(1);
                bytes.add(message->get_payload().size());
            }
        });
        endpoint_.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        endpoint_.start_accept();
        std::error_code ignored;
        port = endpoint_.get_local_endpoint(ignored).port();
        thread_ = std::thread([this] { endpoint_.run(); });
    }
    ~BareServer() {
        asio::post(endpoint_.get_io_service(), [this] {
            std::error_code ignored;
            endpoint_.stop_listening(ignored);
            endpoint_.stop();
        });
        thread_.join();
    }

    uint16_t port = 0;
    Tally messages, bytes;

private:
    const bool echo_;
    bare_server endpoint_;
    std::thread thread_;
};

// A websocketpp client on a thread of its own, connected once.
class BareClient {
public:
    explicit BareClient(uint16_t port) {
        endpoint_.clear_access_channels(websocketpp::log::alevel::all);
        endpoint_.clear_error_channels(websocketpp::log::elevel::all);
        endpoint_.init_asio();
        endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
            std::error_code ignored;
            endpoint_.get_con_from_hdl(hdl)->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        });
        endpoint_.set_open_handler([this](websocketpp::connection_hdl) { signal(opened_); });
        endpoint_.set_close_handler([this](websocketpp::connection_hdl) { signal(closed_); });
        endpoint_.set_fail_handler([this](websocketpp::connection_hdl) { signal(closed_); });
        endpoint_.set_message_handler(
            [this](websocketpp::connection_hdl, bare_client::message_ptr) { signal(echoes_); });
        std::error_code error;
        connection_ = endpoint_.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", error);
        endpoint_.connect(connection_);
        thread_ = std::thread([this] { endpoint_.run(); });
    }
    ~BareClient() {
        close();
        endpoint_.stop();
        thread_.join();
    }

    bool wait_open() { return wait(opened_, 1); }
    void send(const std::string& message) {
        std::error_code ignored;
        endpoint_.send(connection_, message, websocketpp::frame::opcode::binary, ignored);
    }
    // Sends and waits for the echo.
    bool round_trip(const std::string& message) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = echoes_;
        }
        send(message);
        return wait(echoes_, seen + 1);
    }
    void close() {
        std::error_code ignored;
        connection_->close(websocketpp::close::status::going_away, "", ignored);  // refused when closed already
        wait(closed_, 1);
    }

private:
    void signal(uint64_t& counter) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }
    bool wait(uint64_t& counter, uint64_t at_least) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return counter >= at_least; });
    }

    bare_client endpoint_;
    bare_client::connection_ptr connection_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t opened_ = 0, closed_ = 0, echoes_ = 0;
};

struct BareRig {
    BareServer echo{true};
    BareServer sink{false};
    std::unique_ptr<BareClient> echo_client = std::make_unique<BareClient>(echo.port);
    std::unique_ptr<BareClient> sink_client = std::make_unique<BareClient>(sink.port);
    bool ready() { return echo_client->wait_open() && sink_client->wait_open(); }
};

NativeRig* native = nullptr;
BareRig* bare = nullptr;

// A send that meets a full send queue waits for room, as an application
// that wants every message through would.
void send_through(net::WsClientWrapper& client, const Payload& payload) {
    for (;;) {
        try {
            client.send(payload);
            return;
        } catch (const net::SendQueueFull&) {
            std::this_thread::yield();
        }
    }
}

// ---- Round trips ---------------------------------------------------------------

void BM_ClientRoundTrip(benchmark::State& state) {
    const Payload request = PayloadBuilder(kEcho).add_param(Bytes(state.range(0), 0x5A)).build();
    for (auto _ : state) {
        Payload response = native->client->sync_request(request);
        benchmark::DoNotOptimize(response);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareRoundTrip(benchmark::State& state) {
    const std::string message(state.range(0), 'Z');
    for (auto _ : state) {
        if (!bare->echo_client->round_trip(message)) {
            state.SkipWithError("no echo");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- One-way payloads ------------------------------------------------------------

void BM_ClientOneWay(benchmark::State& state) {
    const Payload payload = PayloadBuilder(kOneWay).add_param(Bytes(state.range(0), 0x5A)).build();
    uint64_t total = native->one_way.count();
    net::WsClientWrapper& client = *native->client;  // see native_one_way
    for (auto _ : state) {
        for (int i = 0; i < kOneWayBatch; ++i) send_through(client, payload);
        total += kOneWayBatch;
        if (!native->one_way.wait_for_total(total)) {
            state.SkipWithError("the server did not receive everything");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kOneWayBatch);
}

void BM_BareOneWay(benchmark::State& state) {
    const std::string message(state.range(0), 'Z');
    uint64_t total = bare->sink.messages.count();
    for (auto _ : state) {
        for (int i = 0; i < kOneWayBatch; ++i) bare->sink_client->send(message);
        total += kOneWayBatch;
        if (!bare->sink.messages.wait_for_total(total)) {
            state.SkipWithError("the server did not receive everything");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kOneWayBatch);
}

// ---- Stream throughput -------------------------------------------------------------

void BM_ClientStream60KiB(benchmark::State& state) {
    const std::shared_ptr<Stream> stream = native->client->start_stream();
    const Bytes chunk(kChunk, 0x5A);
    uint64_t total = native->stream_bytes.count();
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerRound; ++i) stream->write(chunk);
        total += kChunk * kChunksPerRound;
        if (!native->stream_bytes.wait_for_total(total)) {
            state.SkipWithError("the server did not receive everything");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunk * kChunksPerRound);
}

void BM_BareOneWay64KiB(benchmark::State& state) {
    const std::string message(kBareChunk, 'Z');
    uint64_t total = bare->sink.bytes.count();
    for (auto _ : state) {
        for (int i = 0; i < kBareChunksPerRound; ++i) bare->sink_client->send(message);
        total += kBareChunk * kBareChunksPerRound;
        if (!bare->sink.bytes.wait_for_total(total)) {
            state.SkipWithError("the server did not receive everything");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBareChunk * kBareChunksPerRound);
}

// ---- New connections -----------------------------------------------------------------

void BM_ClientConnect(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<net::WsClientWrapper> client = native->connect_client();
        if (!client) {
            state.SkipWithError("no handshake");
            break;
        }
        client.reset();  // disconnect: close handshake, join
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareConnect(benchmark::State& state) {
    for (auto _ : state) {
        BareClient client(bare->echo.port);
        if (!client.wait_open()) {
            state.SkipWithError("no open");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- The message paths, interleaved ------------------------------------------------

using Clock = std::chrono::steady_clock;

// Seconds per message of one measured stretch of a path; negative when it failed.
using Measure = std::function<double()>;

struct Path {
    const char* name;
    Measure ours, reference;
};

template <typename Step>
double per_step(int steps, Step&& step) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < steps; ++i)
        if (!step()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count() / steps;
}

Measure native_round_trips(size_t size, int count) {
    return [size, count] {
        const Payload request = PayloadBuilder(kEcho).add_param(Bytes(size, 0x5A)).build();
        return per_step(count, [&] { return native->client->sync_request(request).parameters.size() == size + 2; });
    };
}

Measure bare_round_trips(size_t size, int count) {
    return [size, count] {
        const std::string message(size, 'Z');
        return per_step(count, [&] { return bare->echo_client->round_trip(message); });
    };
}

// Sent as fast as the sender takes them, timed until the server has all.
double native_one_way() {
    const Payload payload = PayloadBuilder(kOneWay).add_param(Bytes(64, 0x5A)).build();
    const uint64_t total = native->one_way.count() + kOneWayMessages;
    // Looked up once: the rig's client pointer shares a cache line with the
    // tally the server's thread writes for every message.
    net::WsClientWrapper& client = *native->client;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kOneWayMessages; ++i) send_through(client, payload);
    if (!native->one_way.wait_for_total(total)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count() / kOneWayMessages;
}

double bare_one_way() {
    const std::string message(64, 'Z');
    const uint64_t total = bare->sink.messages.count() + kOneWayMessages;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kOneWayMessages; ++i) bare->sink_client->send(message);
    if (!bare->sink.messages.wait_for_total(total)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count() / kOneWayMessages;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each round measures every path and its reference back to back, the
// reference first in every other round, so that a machine that speeds up
// or slows down over the run favours neither.
bool compare_paths(int rounds) {
    const Path paths[] = {
        {"round trip 64 B", native_round_trips(64, 3000), bare_round_trips(64, 3000)},
        {"round trip 64 KiB", native_round_trips(kLargeRoundTrip, 400), bare_round_trips(kLargeRoundTrip, 400)},
        {"one-way 64 B x 200,000", native_one_way, bare_one_way},
    };
    native_round_trips(64, 500)();  // warm-up
    bare_round_trips(64, 500)();
    bool all_ok = true;
    std::printf("\nMessage paths against bare websocketpp (TCP_NODELAY), %d alternating rounds:\n", rounds);
    for (const Path& path : paths) {
        std::vector<double> ours, reference;
        for (int round = 0; round < rounds; ++round) {
            const bool reference_first = round % 2 == 1;
            if (reference_first) reference.push_back(path.reference());
            ours.push_back(path.ours());
            if (!reference_first) reference.push_back(path.reference());
        }
        if (*std::min_element(ours.begin(), ours.end()) < 0 ||
            *std::min_element(reference.begin(), reference.end()) < 0) {
            std::printf("  %-24s failed: a message was not answered or received in time\n", path.name);
            all_ok = false;
            continue;
        }
        const double our_median = median(ours), reference_median = median(reference);
        std::printf("  %-24s %9.2f us  bare %9.2f us  rate %.2fx bare's\n", path.name, our_median * 1e6,
                    reference_median * 1e6, reference_median / our_median);
    }
    return all_ok;
}

// Takes the options of our own out of argv before the benchmark library sees it.
bool take_flag(int& argc, char** argv, const char* prefix, const char** value) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) != 0) continue;
        *value = argv[i] + std::strlen(prefix);
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
        return true;
    }
    return false;
}

}  // namespace

BENCHMARK(BM_ClientRoundTrip)->Arg(64)->Arg(1024)->Arg(kLargeRoundTrip)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Arg(64)->Arg(1024)->Arg(kLargeRoundTrip)->UseRealTime();
BENCHMARK(BM_ClientOneWay)->Arg(64)->UseRealTime();
BENCHMARK(BM_BareOneWay)->Arg(64)->UseRealTime();
BENCHMARK(BM_ClientStream60KiB)->UseRealTime();
BENCHMARK(BM_BareOneWay64KiB)->UseRealTime();
BENCHMARK(BM_ClientConnect)->UseRealTime();
BENCHMARK(BM_BareConnect)->UseRealTime();

int main(int argc, char** argv) {
    if (Crypto::init() != 0) return 1;
    const char* value = nullptr;
    const int rounds = take_flag(argc, argv, "--rounds=", &value) ? std::max(1, std::atoi(value)) : 7;
    const bool paths_only = take_flag(argc, argv, "--paths_only", &value);
    benchmark::Initialize(&argc, argv);
    auto native_rig = std::make_unique<NativeRig>();
    auto bare_rig = std::make_unique<BareRig>();
    if (!native_rig->client || !bare_rig->ready()) {
        std::fprintf(stderr, "endpoint_bench: the loopback pairs did not connect\n");
        return 1;
    }
    native = native_rig.get();
    bare = bare_rig.get();
    tamvix_bench::RatioReporter reporter({{"BM_ClientRoundTrip", "BM_BareRoundTrip"},
                                          {"BM_ClientOneWay", "BM_BareOneWay"},
                                          {"BM_ClientStream60KiB", "BM_BareOneWay64KiB"},
                                          {"BM_ClientConnect", "BM_BareConnect"}});
    if (!paths_only) benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const bool compared = compare_paths(rounds);
    bare = nullptr;
    native = nullptr;
    return compared ? 0 : 1;
}
