// Hostile peers. Once through a genuine handshake, a peer that holds the
// session keys sends authenticated garbage: random plaintexts, payloads
// that are nearly right for the reserved op codes and for requests (ids of
// every size, missing, short, long and extra parameters, length prefixes
// that run past the end), responses for ids nobody asked, stream frames for
// unknown and reused ids; mixed with raw bytes, replays, reordered packets
// and packets sealed with another key. The server keeps such a connection
// open through every packet and goes on serving it and everyone else; the
// client ends its connection cleanly at the first message it cannot accept.
// The seeds are fixed: every run sends the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "support/endpoint_pair.h"
#include "net/log/failure_log.h"
#include "support/scripted_server.h"
#include "support/server_fixture.h"
#include "support/expect_error.h"

using namespace tamvix_test;
using namespace Tamvix;

namespace {

constexpr uint16_t kStreamOp = 7;        // the server has a stream handler for it
constexpr uint16_t kServerAsks = 0x30;   // the server's request to the hostile peer
constexpr uint16_t kClientAnswers = 100; // the client's request handler
constexpr uint16_t kUnanswered = 104;    // the client's request the peer never answers
const std::vector<uint16_t> kReserved = {kResponse, kStreamStart, kStreamData, kStreamEnd, kStreamCancel};

// Builds garbage from a seeded generator. Parameters follow the payload
// encoding (a 2-byte big-endian length, then the bytes) unless a method
// says it breaks it.
class Garbage {
public:
    explicit Garbage(uint32_t seed) : rng_(seed) {}

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    uint8_t byte() { return static_cast<uint8_t>(below(256)); }
    Bytes bytes(size_t max_size) {
        Bytes out(below(max_size + 1));
        for (uint8_t& b : out) b = byte();
        return out;
    }
    template <typename T>
    T pick(const std::vector<T>& from) {
        return from[below(from.size())];
    }

    static Bytes head(uint16_t op_code) { return {static_cast<uint8_t>(op_code >> 8), static_cast<uint8_t>(op_code)}; }
    static void param(Bytes& out, const Bytes& value) {
        out.push_back(static_cast<uint8_t>(value.size() >> 8));
        out.push_back(static_cast<uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    static Bytes be32(uint32_t value) {
        return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value)};
    }
    // Ids from a small set, so that streams are reused and responses repeat;
    // none of them is an id the endpoints' own requests use here.
    uint32_t id() { return below(4) == 0 ? static_cast<uint32_t>(rng_()) : 0x10000u + static_cast<uint32_t>(below(8)); }
    void id_param(Bytes& out) { param(out, be32(id())); }
    // A parameter whose size is anything but 4 (or, for op codes, 2) bytes.
    void misfit_param(Bytes& out, size_t avoid) {
        size_t size = below(9);
        if (size == avoid) size += 1 + below(3);
        param(out, bytes_of_size(size));
    }
    // Breaks the encoding: a length prefix that runs past the end (up to
    // 65535), or half a prefix.
    void broken_param(Bytes& out) {
        if (below(3) == 0) {
            out.push_back(byte());
            return;
        }
        const Bytes tail = bytes(6);
        const size_t claimed = below(2) == 0 ? 0xFFFF : tail.size() + 1 + below(300);
        out.push_back(static_cast<uint8_t>(claimed >> 8));
        out.push_back(static_cast<uint8_t>(claimed));
        out.insert(out.end(), tail.begin(), tail.end());
    }
    // Parameters after the ones a frame names are never read.
    void extras(Bytes& out) {
        for (size_t n = below(3); n > 0; --n) below(2) == 0 ? param(out, bytes(10)) : broken_param(out);
    }
    // A serialized payload that deserializes, or one that is too short.
    Bytes inner_payload(bool valid) {
        if (!valid) return bytes_of_size(below(2));
        Bytes inner = head(static_cast<uint16_t>(rng_()));
        for (size_t n = below(3); n > 0; --n) param(inner, bytes(8));
        return inner;
    }

    // Well-formed frames and responses that no receiver may hold against
    // the connection: responses for ids nobody asked, stream frames for
    // unknown or reused ids, payloads for op codes without a handler.
    Bytes well_formed(bool* unknown_response = nullptr) {
        const size_t kind = below(6);
        if (unknown_response) *unknown_response = kind == 0;
        Bytes out;
        switch (kind) {
        case 0:  // a response for an id no one asked about
            out = head(kResponse);
            param(out, be32(1000000 + static_cast<uint32_t>(below(1000))));
            param(out, inner_payload(true));
            break;
        case 1:  // a stream opened, or opened again, with or without an op code
            out = head(kStreamStart);
            id_param(out);
            if (below(2) == 0) param(out, {0, below(2) == 0 ? uint8_t{kStreamOp} : byte()});
            return out;  // a further parameter would be read as the op code
        case 2:
            out = head(kStreamData);
            id_param(out);
            param(out, bytes(30));
            break;
        case 3:
            out = head(pick(std::vector<uint16_t>{kStreamEnd, kStreamCancel}));
            id_param(out);
            break;
        default:  // an op code without a handler, parameters of any shape
            out = head(static_cast<uint16_t>(0x1000 + below(0x1000)));
            Bytes tail = bytes(40);
            out.insert(out.end(), tail.begin(), tail.end());
            return out;
        }
        extras(out);
        return out;
    }

    // Payloads that break on reading: a reserved op code or a request whose
    // named parameters are missing, of the wrong size or cut short; and
    // plaintexts too short to be a payload at all.
    Bytes malformed(const std::vector<uint16_t>& request_ops) {
        switch (below(7)) {
        case 0:
            return bytes_of_size(below(2));
        case 1: {  // the first named parameter
            Bytes out = head(below(3) == 0 ? pick(request_ops) : pick(kReserved));
            const size_t how = below(3);
            if (how == 1) misfit_param(out, 4);
            if (how == 2) broken_param(out);
            return out;
        }
        case 2: {  // a response whose inner payload is missing, short or cut
            Bytes out = head(kResponse);
            id_param(out);
            const size_t how = below(3);
            if (how == 1) param(out, inner_payload(false));
            if (how == 2) broken_param(out);
            return out;
        }
        case 3: {  // a stream start whose op code is not 2 bytes
            Bytes out = head(kStreamStart);
            id_param(out);
            below(2) == 0 ? misfit_param(out, 2) : broken_param(out);
            return out;
        }
        case 4: {  // stream data without its data
            Bytes out = head(kStreamData);
            id_param(out);
            if (below(2) == 0) broken_param(out);
            return out;
        }
        default: {  // a valid frame cut anywhere inside its named parameters
            Bytes out = head(pick(kReserved));
            const Bytes id_bytes = be32(id());
            param(out, id_bytes);
            out.resize(2 + below(6));
            return out;
        }
        }
    }

    // Anything at all: well-formed, malformed, random, or mutated.
    Bytes anything(const std::vector<uint16_t>& request_ops) {
        switch (below(5)) {
        case 0:
            return bytes(60);
        case 1: {  // a request whose id has any size, and whatever follows
            Bytes out = head(pick(request_ops));
            below(2) == 0 ? param(out, bytes_of_size(below(9))) : broken_param(out);
            extras(out);
            return out;
        }
        case 2: {
            Bytes out = below(2) == 0 ? well_formed() : malformed(request_ops);
            mutate(out);
            return out;
        }
        case 3:
            return malformed(request_ops);
        default:
            return well_formed();
        }
    }

    void mutate(Bytes& out) {
        switch (below(3)) {
        case 0:
            if (!out.empty()) out[below(out.size())] ^= static_cast<uint8_t>(1 + below(255));
            break;
        case 1:
            out.resize(below(out.size() + 1));
            break;
        default: {
            const Bytes tail = bytes(8);
            out.insert(out.end(), tail.begin(), tail.end());
        }
        }
    }

private:
    Bytes bytes_of_size(size_t size) {
        Bytes out(size);
        for (uint8_t& b : out) b = byte();
        return out;
    }

    std::mt19937 rng_;
};

// ---- Against the server --------------------------------------------------------

Bytes a_payload(Bytes plain) {
    while (plain.size() < 2) plain.push_back(0xEE);
    return plain;
}

class HostileToServer : public ServerTest {
protected:
    void configure(net::WsServerWrapper& s) override {
        // Streams that echo what they receive, so that garbage meets a
        // server that is sending on the same connection.
        auto echo = [](std::shared_ptr<Stream> stream) {
            stream->set_data_handler([weak = std::weak_ptr<Stream>(stream)](Bytes data) {
                if (auto self = weak.lock()) self->write(data);
            });
        };
        s.register_incoming_stream_handler(echo);
        s.register_stream_handler(kStreamOp, echo);
        s.register_anon_stream_handler(kStreamOp, echo);
    }
};

TEST_F(HostileToServer, EveryConnectionSurvivesEveryPacket) {
    start(busy_config());
    const struct {
        const char* name;
        std::optional<KeyPair> identity;
        const char* prefix;
        const char* response_line;
    } kinds[] = {
        {"anonymous", std::nullopt, "Decryption failed for anonymous session: ",
         "[SERVER] Received anonymous response for unknown "},
        {"authenticated", Crypto::generate_sign_keypair(), "Decryption failed for authenticated session: ",
         "[SERVER] Received response for unknown "},
    };
    const std::vector<std::string> reasons = {
        "Failed to decrypt message. Authentication tag may be invalid.",
        "Packet too small to be valid.",
        "Counter mismatch. Possible replay attack.",
        "Data too small to be a valid payload.",
        "Invalid payload data: not enough data to read parameter length.",
        "Invalid payload data: not enough data for parameter length.",
        "Invalid payload data: not enough data for parameter content.",
        "Invalid payload data: parameter size mismatch for the requested type.",
    };
    constexpr int kBatches = 40;
    constexpr int kPerBatch = 100;
    uint32_t seed = 10;
    // One capture for both kinds: the server writes only so many lines of
    // failed messages a second, and the count of those it left out may come
    // later, at the latest when the server ends.
    StderrCapture err;
    size_t certainly_refused = 0;  // raw bytes, replays, reorders, foreign keys, flips, hellos
    const auto began = std::chrono::steady_clock::now();
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Garbage garbage(seed++);
        auto bystander = established("::1");
        ASSERT_TRUE(bystander);
        auto hostile = connect();
        ASSERT_TRUE(hostile->raw_handshake(kind.identity));
        ASSERT_TRUE(sync(*hostile));
        const net::connection_hdl hdl = hdl_of(*hostile);

        // A request of the server's own waits through the garbage.
        std::future<Payload> asked = server->async_request(hdl, payload_of(kServerAsks, "answer me"));
        const std::optional<Payload> request = hostile->next_payload();
        ASSERT_TRUE(request && request->op_code == kServerAsks);
        const uint32_t asked_id = PayloadReader(*request).read_uint32();

        std::deque<Bytes> sent;        // for replays
        // Bounded by count and by time; a slow machine does fewer batches.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        int batches = 0;
        for (; batches < kBatches && std::chrono::steady_clock::now() < deadline; ++batches) {
            for (int i = 0; i < kPerBatch; ++i) {
                const size_t how = garbage.below(20);
                if (how == 0) {
                    hostile->send_binary(garbage.bytes(80));
                    ++certainly_refused;
                } else if (how == 1 && !sent.empty()) {
                    hostile->send_binary(sent[garbage.below(sent.size())]);
                    ++certainly_refused;
                } else if (how == 2) {
                    // Packets whose plaintext is too short to be a payload leave
                    // the counter where it was: these two must be payloads.
                    const Bytes first = hostile->seal_plain(a_payload(garbage.anything({kPing})));
                    const Bytes second = hostile->seal_plain(a_payload(garbage.anything({kPing})));
                    hostile->send_binary(second);
                    hostile->send_binary(first);
                    ++certainly_refused;
                } else if (how == 3) {
                    hostile->send_binary(seal_plain(garbage.anything({kPing}), 1u << 30, Bytes(32, garbage.byte())));
                    ++certainly_refused;
                } else if (how == 4) {
                    Bytes packet = hostile->seal_plain(garbage.anything({kPing}));
                    packet[garbage.below(packet.size())] ^= 0x20;
                    hostile->send_binary(packet);
                    ++certainly_refused;
                } else if (how == 5) {
                    ClientHello hello;
                    hello.supported_versions = {V1_1};
                    hello.ephemeral_pk = Crypto::generate_kx_keypair().public_key;
                    hostile->send_binary(hello.serialize());
                    ++certainly_refused;
                } else if (how == 6) {
                    hostile->send_text("not a packet");
                } else {
                    const Bytes plain = garbage.anything({kPing});
                    const Bytes packet = hostile->seal_plain(plain);
                    hostile->send_binary(packet);
                    if (plain.size() < 2) continue;  // its counter was not taken: not a replay later
                    sent.push_back(packet);
                    if (sent.size() > 16) sent.pop_front();
                }
            }
            // Both connections are still served, the hostile one in order.
            ASSERT_TRUE(sync(*hostile)) << "after batch " << batches;
            ASSERT_TRUE(sync(*bystander)) << "after batch " << batches;
        }
        EXPECT_GE(batches, 5);

        // The genuine answer to the server's request still completes it.
        hostile->send_payload(PayloadBuilder(kResponse)
                                  .add_param(asked_id)
                                  .add_param(payload_of(0x31, "answered").serialize())
                                  .build());
        ASSERT_TRUE(sync(*hostile));
        ASSERT_EQ(asked.wait_for(0s), std::future_status::ready);
        const Payload answer = asked.get();
        EXPECT_EQ(answer.op_code, 0x31);
        EXPECT_EQ(PayloadReader(answer).read_string(), "answered");

        hostile.reset();
        bystander.reset();
        expect_every_connection_forgotten(*server);
    }
    const double seconds = static_cast<double>(ms_since(began)) / 1000.0;
    server->stop();
    server.reset();  // writes the count of lines still left out

    // Every line is a dropped-packet line of either kind of session, or a
    // count of such lines left out. The packets that no key opens are each
    // accounted for by a line of their own, or among those left out.
    size_t unopened = 0;
    uint64_t left_out = 0;
    const auto all_lines = err.our_lines();
    for (const std::string& line : all_lines) {
        if (const std::optional<uint64_t> count = left_out_in(line)) {
            left_out += *count;
            continue;
        }
        const auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) {
            return line.rfind(k.prefix, 0) == 0 || line.rfind(k.response_line, 0) == 0;
        });
        ASSERT_NE(kind, std::end(kinds)) << line;
        if (line.rfind(kind->response_line, 0) == 0) continue;
        const std::string reason = line.substr(std::string(kind->prefix).size());
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << line;
        unopened += reason == reasons[0] || reason == reasons[1] || reason == reasons[2];
    }
    EXPECT_LE(unopened, certainly_refused);
    EXPECT_GE(unopened + left_out, certainly_refused);
    // Thousands of failures, a few lines: a burst, then a few a second.
    EXPECT_LE(all_lines.size(), 2 * (net::FailureLog::burst_lines + net::FailureLog::lines_per_second * seconds) + 1);
}

// ---- Floods ------------------------------------------------------------------------

// The lines of failed messages in `lines`: those written with `prefix`,
// and those left out (the count lines). Any other line fails the test.
struct FailureLines {
    uint64_t shown = 0;
    uint64_t left_out = 0;
};

FailureLines failure_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    FailureLines counted;
    for (const std::string& line : lines) {
        if (const std::optional<uint64_t> count = left_out_in(line)) {
            counted.left_out += *count;
        } else {
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            ++counted.shown;
        }
    }
    return counted;
}

// A packet pays for its message token before it is opened: a flood of
// packets that never open, or of replays of one that did, meets the message
// rate like any flood, and costs standard error a few lines, not one each.
TEST_F(ServerTest, FloodsOfBadPacketsAreClosedAtTheMessageRateAndLogLittle) {
    const Config config = test_config();  // the default message rate
    start(config);
    const struct {
        const char* name;
        std::function<Bytes(RawClient&)> packet;
    } floods[] = {
        {"garbage", [](RawClient&) { return Garbage(30).bytes(80); }},
        {"replays of one valid packet", [](RawClient& c) { return c.seal(payload_of(0x7100, "once")); }},
        {"sealed with another key", [](RawClient&) { return seal_plain(payload_of(1, "x").serialize(), 9, Bytes(32, 7)); }},
    };
    constexpr size_t kFlood = 3000;  // far more than a burst of the default rate
    StderrCapture err;
    const auto began = std::chrono::steady_clock::now();
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        auto client = connect();
        ASSERT_TRUE(client->raw_handshake());
        const Bytes packet = flood.packet(*client);
        for (size_t i = 0; i < kFlood; ++i) client->send_binary(packet);
        expect_closed(*client, 1008, "Message rate limit exceeded");
    }
    const double seconds = static_cast<double>(ms_since(began)) / 1000.0;
    server->stop();
    server.reset();  // writes the count of lines still left out

    const std::vector<std::string> lines = err.our_lines();
    const FailureLines failures = failure_lines(lines, "Decryption failed for anonymous session: ");
    // Each flood was handled up to its burst and what the rate refilled meanwhile.
    const double burst = config.rate_limit.burst_size;
    const double most = std::size(floods) * (burst + config.rate_limit.messages_per_second * seconds);
    EXPECT_GE(failures.shown + failures.left_out, std::size(floods) * (burst - 1));
    EXPECT_LE(failures.shown + failures.left_out, most);
    // The counts of lines left out take from the same budget; the one the
    // client's end writes is the only line past it.
    EXPECT_LE(lines.size(), net::FailureLog::burst_lines + net::FailureLog::lines_per_second * seconds + 2);
}

// ---- Against the client --------------------------------------------------------

class HostileToClient : public EndpointPair {};

TEST_F(HostileToClient, TheFirstBadMessageEndsTheConnectionCleanly) {
    ScriptedServer peer(keys);
    Garbage garbage(20);
    constexpr int kRounds = 200;
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // a slow machine does fewer rounds
    int round = 0;
    for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto client = new_client(keys.public_key);
        watch(*client);
        client->register_request_handler(kClientAnswers, [](PayloadReader&) { return PayloadBuilder(1).build(); });
        client->connect(peer.uri());
        ASSERT_TRUE(wait_ready());
        std::future<Payload> waiting = client->async_request(PayloadBuilder(kUnanswered).build());
        ASSERT_TRUE(peer.next_payload());
        StderrCapture err;

        // Harmless traffic first, then a request the client answers: it is
        // still there, and has handled everything before in order.
        size_t unknown_responses = 0;
        std::vector<Bytes> sent;
        for (size_t n = garbage.below(6); n > 0; --n) {
            if (garbage.below(5) == 0) {
                peer.send_text("not a packet");
                continue;
            }
            bool unknown = false;
            sent.push_back(peer.seal_plain(garbage.well_formed(&unknown)));
            peer.send_raw(sent.back());
            unknown_responses += unknown;
        }
        const Payload ask = PayloadBuilder(kClientAnswers).add_param(uint32_t{7}).build();
        sent.push_back(peer.seal(ask));
        peer.send_raw(sent.back());
        const std::optional<Payload> answer = peer.next_payload();
        ASSERT_TRUE(answer && answer->op_code == kResponse);
        ASSERT_EQ(disconnect_count(), 0u);

        // The bad message, then more of anything: nothing after it is handled.
        bool over_limit = false;
        switch (garbage.below(7)) {
        case 0:
            peer.send_raw(garbage.bytes(80));
            break;
        case 1:
            peer.send_raw(sent[garbage.below(sent.size())]);
            break;
        case 2: {  // reordered: the later packet is handled, the earlier refused
            const Bytes first = peer.seal_plain(garbage.well_formed());
            peer.send_raw(peer.seal(PayloadBuilder(0x1234).build()));
            peer.send_raw(first);
            break;
        }
        case 3:
            peer.send_raw(peer.seal_with_another_key(garbage.well_formed()));
            break;
        case 4: {
            Bytes packet = peer.seal_plain(garbage.well_formed());
            packet[garbage.below(packet.size())] ^= 0x01;
            peer.send_raw(packet);
            break;
        }
        case 5:
            peer.send_payload(Payload{0x1234, Bytes(65536 + garbage.below(100))});
            over_limit = true;
            break;
        default:
            peer.send_raw(peer.seal_plain(garbage.malformed({kClientAnswers})));
        }
        for (size_t n = garbage.below(4); n > 0; --n)
            peer.send_raw(garbage.below(2) == 0 ? peer.seal(ask) : peer.seal_plain(garbage.anything({kClientAnswers})));

        ASSERT_TRUE(wait_disconnected());
        const auto closed = peer.wait_closed();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 1001);
        EXPECT_EQ(closed->reason, "");
        EXPECT_FALSE(peer.next_payload(0ms)) << "the client answered after its bad message";
        client.reset();  // joins the thread that failed the request (see endpoint_pair.h)
        EXPECT_EQ(disconnect_count(), 1u);
        EXPECT_ERROR(waiting.get(), RuntimeError, "Client disconnected");

        size_t failures = 0;
        for (const std::string& line : err.our_lines()) {
            if (line.rfind("Received response for unknown or already handled request ID: ", 0) == 0) {
                ASSERT_GT(unknown_responses, 0u) << line;
                --unknown_responses;
                continue;
            }
            ++failures;
            if (over_limit)
                EXPECT_EQ(line, "Received payload exceeds max_decrypted_payload limit.");
            else
                EXPECT_EQ(line.rfind("Message processing failed: ", 0), 0u) << line;
        }
        EXPECT_EQ(failures, 1u);
        EXPECT_EQ(unknown_responses, 0u);
    }
    EXPECT_GE(round, 20);
}

// A server may answer requests nobody made for as long as it likes, and the
// client stays connected through it: the lines for those come at a rate.
TEST_F(HostileToClient, UnaskedResponsesLogLittle) {
    ScriptedServer peer(keys);
    auto client = new_client(keys.public_key);
    watch(*client);
    client->register_request_handler(kClientAnswers, [](PayloadReader&) { return PayloadBuilder(1).build(); });
    client->connect(peer.uri());
    ASSERT_TRUE(wait_ready());
    StderrCapture err;
    const auto began = std::chrono::steady_clock::now();
    constexpr uint32_t kFlood = 3000;
    const Bytes inner = payload_of(0x31, "unasked").serialize();
    for (uint32_t i = 0; i < kFlood; ++i)
        peer.send_payload(PayloadBuilder(kResponse).add_param(1000000 + i).add_param(inner).build());
    // Handled in order, and still connected.
    peer.send_payload(PayloadBuilder(kClientAnswers).add_param(uint32_t{7}).build());
    const std::optional<Payload> answer = peer.next_payload();
    ASSERT_TRUE(answer && answer->op_code == kResponse);
    EXPECT_EQ(disconnect_count(), 0u);
    const double seconds = static_cast<double>(ms_since(began)) / 1000.0;
    client.reset();  // writes the count of lines still left out

    const std::vector<std::string> lines = err.our_lines();
    const FailureLines failures = failure_lines(lines, "Received response for unknown or already handled request ID: ");
    EXPECT_EQ(failures.shown + failures.left_out, kFlood);
    // The counts of lines left out take from the same budget; the one the
    // client's end writes is the only line past it.
    EXPECT_LE(lines.size(), net::FailureLog::burst_lines + net::FailureLog::lines_per_second * seconds + 2);
}

}  // namespace
