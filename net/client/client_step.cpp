// The client's decisions for a received message, top to bottom: the phase
// says whether it is the ServerHello, a packet or nothing to serve; the
// hello completes the session or fails; a packet is opened in place,
// checked for size, and goes on to be routed.
#include "net/client/client_step.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/handshake.h"
#include "net/exchange/packet_router.h"

namespace Tamvix::net {

namespace {

ClientReceiveStep disconnect_with(std::string line) {
    ClientReceiveStep step;
    step.kind = ClientReceiveStep::Kind::disconnect;
    step.line = std::move(line);
    return step;
}

}  // namespace

ClientStep::ClientStep(const Config& config) : limits_(config.message_limits) {}

// The library hands over no message before the connection opens or once
// its close has begun; the phases where none is served say so all the same.
ClientReceiveStep ClientStep::receive(ClientPhase phase, Session& session, std::string& message) const {
    ClientReceiveStep step;
    if (phase == ClientPhase::awaiting_hello) {
        step.kind = ClientReceiveStep::Kind::hello;
        return step;
    }
    if (phase != ClientPhase::ready) return step;
    try {
        step.payload = open_packet(session, message);
    } catch (const std::exception& error) {
        return disconnect_with(failure_line(error.what()));
    }
    if (limits_.enabled && limits_.max_decrypted_payload != 0 &&
        step.payload.parameters.size() > limits_.max_decrypted_payload)
        return disconnect_with(over_limit_line);
    step.kind = ClientReceiveStep::Kind::route;
    return step;
}

// A server whose hello fails gets no second one: the client ends the
// connection. The version it selected and its signature over its
// ephemeral key, against the pinned key, are checked here.
ClientReceiveStep ClientStep::hello(Session& session, const std::string& message) {
    try {
        const auto* first = reinterpret_cast<const uint8_t*>(message.data());
        session.client_finalize_handshake(
            ServerHello::deserialize(std::vector<uint8_t>(first, first + message.size())));
    } catch (const std::exception& error) {
        return disconnect_with(failure_line(error.what()));
    }
    ClientReceiveStep step;
    step.kind = ClientReceiveStep::Kind::ready;
    return step;
}

std::string ClientStep::failure_line(const char* what) { return std::string("Message processing failed: ") + what; }

}  // namespace Tamvix::net
