// The client's handler tables and callbacks: what the application
// registers for the payloads, the streams the server opens, and the
// connection's ready and disconnect events.
#include <utility>

#include "net/client/client_core.h"

namespace Tamvix::net {

void ClientCore::register_op_handler(uint16_t op_code, OpHandler handler) {
    handlers_.set_op_handler(op_code, std::move(handler));
}

void ClientCore::register_request_handler(uint16_t op_code, RequestHandler handler) {
    handlers_.set_request_handler(op_code, std::move(handler));
}

void ClientCore::set_default_payload_handler(OpHandler handler) { handlers_.set_default_handler(std::move(handler)); }

void ClientCore::set_on_payload_callback(OpHandler handler) { set_default_payload_handler(std::move(handler)); }

void ClientCore::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    stream_handlers_.set(op_code, std::move(handler));
}

void ClientCore::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler_.store(share_handler(std::move(handler)));
}

void ClientCore::set_on_ready_callback(Callback callback) {
    on_ready_callback_.store(share_handler(std::move(callback)));
}

void ClientCore::set_on_disconnect_callback(Callback callback) {
    on_disconnect_callback_.store(share_handler(std::move(callback)));
}

}  // namespace Tamvix::net
