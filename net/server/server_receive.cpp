// A received message on its way through the server, top to bottom: the
// socket's message finds its record once; the record's phase says whether
// it is a hello or a packet; a packet is opened under the records lock,
// then routed by its op code to a response, a stream or the handler tables.
#include <utility>

#include "core/exceptions.h"
#include "net/exchange/packet_router.h"
#include "net/server/server_core.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

struct ServerCore::Received {
    enum class Step { drop, hello, refuse, fail, route };
    Step step = Step::drop;
    RecordPtr record;   // hello and route
    Phase phase{};      // the session's kind when the packet opened (fail and route)
    Payload payload;    // route
    const char* reason = nullptr;  // refuse: the close's
    std::string what;              // fail: the failure's text
    std::optional<PublicKey> newly_proven;
};

void ServerCore::on_message(const connection_hdl& hdl, const message_ptr& message) {
    if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
    std::string& packet = message->get_raw_payload();
    Received received = receive(hdl, packet);
    switch (received.step) {
        case Received::Step::drop:
            return;
        case Received::Step::hello:
            handle_hello(hdl, *received.record, packet);
            return;
        case Received::Step::refuse:
            close_connection(hdl, kPolicyViolation, received.reason);
            return;
        case Received::Step::fail:
            report_message_failure(*received.record, received.phase, received.what);
            return;
        case Received::Step::route:
            break;
    }
    // The identity table's lock comes before records_mutex_.
    if (received.newly_proven) identities_.bind(*received.newly_proven, hdl);
    const Phase phase = received.phase;
    // One bad packet costs only itself: the connection stays open.
    try {
        route_payload(
            config_.opcodes, std::move(received.payload), streams_, hdl,
            [&](uint32_t request_id, Payload response) {
                complete_request(hdl, *received.record, request_id, std::move(response), phase);
            },
            [&](const StreamStart& start) { accept_stream(hdl, start, phase); },
            [&](Payload other) { dispatch(hdl, *received.record, phase, std::move(other)); });
    } catch (const std::exception& error) {
        report_message_failure(*received.record, phase, error.what());
    }
}

// The record's phase decides, under the lock: a connection awaiting its
// hello has it read, an established one has its packet opened; one
// upgrading or closing is served nothing (stop() moves open records on to
// closing before the network thread closes their connections).
ServerCore::Received ServerCore::receive(const connection_hdl& hdl, std::string& packet) {
    using Step = Received::Step;
    Received received;
    std::lock_guard<std::mutex> lock(records_mutex_);
    received.record = records_.share(hdl);
    if (!received.record) return received;
    ConnectionRecord& record = *received.record;
    if (record.phase == Phase::awaiting_hello) {
        received.step = Step::hello;
        return received;
    }
    if (!record.ready()) return received;
    received.phase = record.phase;
    if (!take_message_token(record)) {
        received.step = Step::refuse;
        received.reason = "Message rate limit exceeded";
        return received;
    }
    try {
        received.payload = open_packet(*record.session, packet);
    } catch (const std::exception& error) {
        received.step = Step::fail;
        received.what = error.what();
        return received;
    }
    const MessageLimitConfig& limits = config_.message_limits;
    if (limits.enabled && limits.max_decrypted_payload != 0 &&
        received.payload.parameters.size() > limits.max_decrypted_payload) {
        received.step = Step::refuse;
        received.reason = "Payload too large";
        return received;
    }
    record.last_activity_ms = now_ms();
    // A replayed hello gets as far as a session, but without the ephemeral
    // secret its peer can never seal a packet that opens.
    if (record.identity_pending) {
        record.identity_pending = false;
        received.newly_proven = record.session->get_peer_identity();
    }
    received.step = Step::route;
    return received;
}

// Every packet pays before it is opened: one that fails to open costs the
// server as much as one that opens, so a flood of either ends alike.
bool ServerCore::take_message_token(ConnectionRecord& record) {
    return !config_.rate_limit.enabled || rate_limiter_.take_message_token(record.message_bucket);
}

void ServerCore::report_message_failure(const ConnectionRecord& record, Phase phase, const std::string& what) {
    failure_log_.report(line_source(record), (phase == Phase::anonymous ? "Decryption failed for anonymous session: "
                                                   : "Decryption failed for authenticated session: ") +
                        what);
}

// The handler tables of the session's kind; a request handler's answer goes
// back on the record the packet came with.
void ServerCore::dispatch(const connection_hdl& hdl, ConnectionRecord& record, Phase phase, Payload payload) {
    handlers(phase).dispatch(hdl, std::move(payload), [&](uint32_t request_id, const Payload& answer) {
        try {
            transmit(hdl, &record, response_parts(config_.opcodes.RESPONSE, request_id, answer), reach_of(phase));
        } catch (const SendQueueFull&) {
            // The peer asks for more than it reads.
            close_connection(hdl, kPolicyViolation, "Send queue full");
        }
    });
}

void ServerCore::complete_request(connection_hdl hdl, const ConnectionRecord& record, uint32_t request_id,
                                       Payload response, Phase phase) {
    const bool anonymous = phase == Phase::anonymous;
    switch (pending_.fulfil(hdl, request_id, std::move(response))) {
        case ConnectionPendingRequests::Outcome::fulfilled:
            return;
        case ConnectionPendingRequests::Outcome::unknown_connection:
            failure_log_.report(line_source(record), anonymous ? "[SERVER] Received anonymous response for unknown connection"
                                          : "[SERVER] Received response for unknown connection");
            return;
        case ConnectionPendingRequests::Outcome::unknown_id:
            failure_log_.report(line_source(record), (anonymous ? "[SERVER] Received anonymous response for unknown request ID: "
                                           : "[SERVER] Received response for unknown request ID: ") +
                                std::to_string(request_id));
            return;
    }
}

// A stream the client opened answers on the session's own kind of send.
// One past the connection's bound is refused with a cancel for its id.
void ServerCore::accept_stream(connection_hdl hdl, const StreamStart& start, Phase phase) {
    const ConnectionStreamTable::Slot slot = streams_.peer_slot(start.stream_id);
    auto stream = std::make_shared<Stream>(start.stream_id, stream_sender(hdl, reach_of(phase), slot), start.op_code);
    if (!streams_.add(hdl, slot, stream)) {
        stream->cancel();
        return;
    }
    stream_handlers(phase).announce(stream, incoming_stream_handler_);
}

}  // namespace Tamvix::net
