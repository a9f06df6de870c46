// A received message on its way through the client, top to bottom: its
// step (client_step.h), decided by the phase, says what it comes to: the
// ServerHello that makes the client ready, a line and the end of the
// connection, or a packet opened in place and routed by its op code to a
// response, a stream or the handler tables.
#include <string>
#include <utility>

#include "net/client/client_core.h"
#include "net/exchange/guarded_call.h"
#include "net/exchange/packet_router.h"

namespace Tamvix::net {

// Unlike the server, the client ends its connection on the first message
// it cannot handle, whatever its handler throws included.
void ClientCore::on_message(websocketpp::connection_hdl, message_ptr message) {
    if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
    std::string& bytes = message->get_raw_payload();
    ClientReceiveStep step = step_.receive(phase_, *session_, bytes);
    if (step.kind == ClientReceiveStep::Kind::hello) step = answer_hello(bytes);
    const auto fail = [this](const char* what) {
        failure_log_.report(ClientStep::failure_line(what));
        disconnect();
    };
    switch (step.kind) {
        case ClientReceiveStep::Kind::drop:
        case ClientReceiveStep::Kind::hello:
            return;
        case ClientReceiveStep::Kind::disconnect:
            failure_log_.report(step.line);
            disconnect();
            return;
        case ClientReceiveStep::Kind::ready:
            guarded(
                [&] {
                    if (const auto callback = on_ready_callback_.load()) (*callback)();
                },
                fail);
            return;
        case ClientReceiveStep::Kind::route:
            guarded([&] { route(std::move(step.payload)); }, fail);
            return;
    }
}

void ClientCore::route(Payload payload) {
    route_payload(
        config_.opcodes, std::move(payload), streams_, kConnection,
        [&](uint32_t request_id, Payload response) { complete_request(request_id, std::move(response)); },
        [&](const StreamStart& start) { accept_stream(start); },
        [&](Payload other) {
            handlers_.dispatch(std::move(other),
                               [&](uint32_t request_id, const Payload& answer) { send_response(request_id, answer); });
        });
}

void ClientCore::complete_request(uint32_t request_id, Payload response) {
    if (pending_.fulfil(kConnection, request_id, std::move(response)) != Pending::Outcome::fulfilled)
        failure_log_.report("Received response for unknown or already handled request ID: " +
                            std::to_string(request_id));
}

// One past the bound is refused with a cancel for its id.
void ClientCore::accept_stream(const StreamStart& start) {
    const Streams::Slot slot = streams_.peer_slot(start.stream_id);
    auto stream = std::make_shared<Stream>(start.stream_id, stream_sender(slot), start.op_code);
    if (!streams_.add(kConnection, slot, stream)) {
        stream->cancel();
        return;
    }
    stream_handlers_.announce(stream, incoming_stream_handler_);
}

}  // namespace Tamvix::net
