// A received message on its way through the server, top to bottom: the
// socket's message finds its record once, and its step (server_step.h),
// decided under the records lock, says what it comes to: a hello to answer
// (server_handshake.cpp), a refusal, a line, or a packet opened in place
// and routed by its op code to a response, a stream or the handler tables.
#include <utility>

#include "core/exceptions.h"
#include "net/exchange/guarded_call.h"
#include "net/exchange/packet_router.h"
#include "net/server/server_core.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

static_assert(ServerStep::policy_violation == kPolicyViolation);

void ServerCore::on_message(const connection_hdl& hdl, const message_ptr& message) {
    if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
    std::string& bytes = message->get_raw_payload();
    std::unique_lock<std::mutex> lock(records_mutex_);
    const RecordPtr record = records_.share(hdl);
    if (!record) return;
    ReceiveStep step = step_.receive(*record, bytes, rate_limiter_, now_ms());
    lock.unlock();
    switch (step.kind) {
        case ReceiveStep::Kind::drop:
            return;
        case ReceiveStep::Kind::hello:
            handle_hello(hdl, *record, bytes);
            return;
        case ReceiveStep::Kind::close:
            close_connection(hdl, step.close_code, step.close_reason);
            return;
        case ReceiveStep::Kind::fail:
            failure_log_.report(line_source(*record), step.line);
            return;
        case ReceiveStep::Kind::route:
            break;
    }
    // The identity table's lock comes before records_mutex_.
    if (step.newly_proven) identities_.bind(*step.newly_proven, hdl);
    const Phase phase = step.phase;
    // One bad packet costs only itself, whatever its handler throws: the
    // connection stays open.
    guarded(
        [&] {
            route_payload(
                config_.opcodes, std::move(step.payload), streams_, hdl,
                [&](uint32_t request_id, Payload response) {
                    complete_request(hdl, *record, request_id, std::move(response), phase);
                },
                [&](const StreamStart& start) { accept_stream(hdl, start, phase); },
                [&](Payload other) { dispatch(hdl, *record, phase, std::move(other)); });
        },
        [&](const char* what) { failure_log_.report(line_source(*record), ServerStep::failure_line(phase, what)); });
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
