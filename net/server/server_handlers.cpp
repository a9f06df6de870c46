// The server's handler tables: what the application registers for each
// kind of session, and for the streams its clients open.
#include <utility>

#include "net/server/server_core.h"

namespace Tamvix::net {

// Fills handlers_, one of the two handler tables; dispatch picks a table by the session's phase
// through handlers(phase) when each packet is routed.
void ServerCore::register_op_handler(uint16_t op_code, OpHandler handler) {
    handlers_.set_op_handler(op_code, std::move(handler));
}

void ServerCore::register_request_handler(uint16_t op_code, RequestHandler handler) {
    handlers_.set_request_handler(op_code, std::move(handler));
}

void ServerCore::set_default_payload_handler(OpHandler handler) { handlers_.set_default_handler(std::move(handler)); }

// Another name for set_default_payload_handler: both fill the same default slot of handlers_.
void ServerCore::set_on_payload_callback(OpHandler handler) { set_default_payload_handler(std::move(handler)); }

// Fills anon_handlers_, the other table, so the same op code can have a different handler for each
// kind of session.
void ServerCore::register_anon_op_handler(uint16_t op_code, OpHandler handler) {
    anon_handlers_.set_op_handler(op_code, std::move(handler));
}

void ServerCore::register_anon_request_handler(uint16_t op_code, RequestHandler handler) {
    anon_handlers_.set_request_handler(op_code, std::move(handler));
}

void ServerCore::set_anon_default_payload_handler(OpHandler handler) {
    anon_handlers_.set_default_handler(std::move(handler));
}

// accept_stream picks this table or the anon one through stream_handlers(phase) for each stream a
// client opens.
void ServerCore::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    stream_handlers_.set(op_code, std::move(handler));
}

void ServerCore::register_anon_stream_handler(uint16_t op_code, StreamHandler handler) {
    anon_stream_handlers_.set(op_code, std::move(handler));
}

// Replaced whole by a store, as the identity handler is, so each accepted stream is announced to
// whichever handler is stored when it arrives.
void ServerCore::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler_.store(share_handler(std::move(handler)));
}

}  // namespace Tamvix::net
