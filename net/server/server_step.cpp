// The server's decisions for a received message, top to bottom: the phase
// says whether it is a hello or a packet; a hello is answered or refused;
// a packet pays its token, is opened in place, checked for size, and goes
// on to be routed.
#include "net/server/server_step.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/handshake.h"
#include "net/exchange/packet_router.h"

namespace Tamvix::net {

namespace {

void close_with(ReceiveStep& step, const char* reason) {
    step.kind = ReceiveStep::Kind::close;
    step.close_code = ServerStep::policy_violation;
    step.close_reason = reason;
}

HelloStep refusal(const char* reason, std::string line = {}) {
    HelloStep step;
    step.kind = HelloStep::Kind::refuse;
    step.close_code = ServerStep::policy_violation;
    step.close_reason = reason;
    step.line = std::move(line);
    return step;
}

// A hello is its count, its versions, the ephemeral key, the flag, and an
// identity key with its signature.
constexpr size_t hello_size(size_t versions) { return 2 + 2 * versions + 32 + 1 + 32 + 64; }

size_t largest_hello_message(const MessageLimitConfig& limits, size_t versions) {
    constexpr size_t kKiB = 1024;
    const size_t largest = hello_size(versions + ServerStep::kHelloExtraVersions);
    const size_t rounded = (largest + kKiB - 1) / kKiB * kKiB;
    if (limits.enabled && limits.max_ws_frame_size != 0) return std::min<size_t>(rounded, limits.max_ws_frame_size);
    return rounded;
}

}  // namespace

ServerStep::ServerStep(const Config& config, std::shared_ptr<const KeyPair> server_keys)
    : limits_(config.message_limits),
      versions_(config.supported_versions),
      server_keys_(std::move(server_keys)),
      pre_session_message_limit_(largest_hello_message(limits_, versions_.size())) {}

// A connection awaiting its hello has it read; an established one has its
// packet opened; one upgrading or closing is served nothing (stop() moves
// open records on to closing before the network thread closes their
// connections).
ReceiveStep ServerStep::receive(ConnectionRecord& record, std::string& message, const RateLimiter& rates,
                                int64_t now_ms) const {
    ReceiveStep step;
    if (record.phase == Phase::awaiting_hello) {
        step.kind = ReceiveStep::Kind::hello;
        return step;
    }
    if (!record.ready()) return step;
    step.phase = record.phase;
    // Every packet pays before it is opened: one that fails to open costs
    // the server as much as one that opens, so a flood of either ends alike.
    if (!rates.take_message_token(record.message_bucket)) {
        close_with(step, "Message rate limit exceeded");
        return step;
    }
    try {
        step.payload = open_packet(*record.session, message);
    } catch (const std::exception& error) {
        step.kind = ReceiveStep::Kind::fail;
        step.line = failure_line(step.phase, error.what());
        return step;
    }
    if (limits_.enabled && limits_.max_decrypted_payload != 0 &&
        step.payload.parameters.size() > limits_.max_decrypted_payload) {
        close_with(step, "Payload too large");
        return step;
    }
    record.last_activity_ms = now_ms;
    // A replayed hello gets as far as a session, but without the ephemeral
    // secret its peer can never seal a packet that opens.
    if (record.identity_pending) {
        record.identity_pending = false;
        step.newly_proven = record.session->get_peer_identity();
    }
    step.kind = ReceiveStep::Kind::route;
    return step;
}

// A hello that fails closes the connection, so each connection gets one
// attempt. The client's identity, when it shows one, is verified here; the
// application's handler is asked about it only after the reply is written.
HelloStep ServerStep::hello(const std::string& message, bool handshake_allowed) const {
    if (!handshake_allowed) return refusal("Handshake rate limit exceeded");
    try {
        const auto* first = reinterpret_cast<const uint8_t*>(message.data());
        const ClientHello hello = ClientHello::deserialize(std::vector<uint8_t>(first, first + message.size()));
        HelloStep step;
        Session& session = step.session.emplace(Role::SERVER, server_keys_, versions_);
        step.reply = session.server_respond_to_handshake(hello).serialize();
        if (!hello.has_client_identity || !session.has_peer_identity()) {
            step.kind = HelloStep::Kind::admit;
            step.phase = Phase::anonymous;
        } else {
            step.kind = HelloStep::Kind::ask_identity;
            step.identity = session.get_peer_identity();
        }
        return step;
    } catch (const std::exception& error) {
        return hello_failed(error.what());
    }
}

// The client has completed the handshake on its side and learns of a
// refusal by the close that follows its ServerHello.
void ServerStep::identity_answered(HelloStep& step, bool accepted) {
    if (!accepted) {
        step.session.reset();  // its keys are wiped as it goes
        step.kind = HelloStep::Kind::refuse;
        step.close_code = policy_violation;
        step.close_reason = "Identity rejected";
        return;
    }
    step.kind = HelloStep::Kind::admit;
    step.phase = Phase::authenticated;
}

HelloStep ServerStep::hello_failed(const char* what) {
    return refusal("Handshake error", std::string("Handshake failed: ") + what);
}

std::string ServerStep::failure_line(Phase phase, const char* what) {
    return (phase == Phase::anonymous ? "Decryption failed for anonymous session: "
                                      : "Decryption failed for authenticated session: ") +
           std::string(what);
}

}  // namespace Tamvix::net
