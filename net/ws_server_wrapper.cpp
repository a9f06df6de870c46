// The server's handle: every member hands its call to the core.
#include "net/ws_server_wrapper.h"

#include <utility>

#include "net/server/server_core.h"

namespace Tamvix::net {

// The core is shared because the network thread keeps its own reference until its loop returns;
// this form leaves the choice of clock to the core.
WsServerWrapper::WsServerWrapper(KeyPair server_keys, Config config)
    : core_(std::make_shared<ServerCore>(std::move(server_keys), std::move(config))) {}
// The clock is moved into the core, which reads it for the timeouts, the rate limiter and the
// failure log, so a test can drive time itself.
WsServerWrapper::WsServerWrapper(KeyPair server_keys, Config config, MonotonicClock clock)
    : core_(std::make_shared<ServerCore>(std::move(server_keys), std::move(config), std::move(clock))) {}
// close_for_good refuses streams and stops the server; from a handler on the network thread it
// only starts the stop, and that thread frees the core once it is done.
WsServerWrapper::~WsServerWrapper() { core_->close_for_good(); }

void WsServerWrapper::run(uint16_t port) { core_->run(port); }
// stop can wait for the network thread, so it holds its own copy of the core: the temporary from
// held() keeps the core alive to the end of this statement even if a handler destroys the handle
// in the meantime.
void WsServerWrapper::stop() { held()->stop(); }

uint16_t WsServerWrapper::listening_port() { return core_->listening_port(); }
// connection_hdl is a websocketpp weak handle taken by value here; moving it on hands that weak
// reference to the core instead of copying it again.
std::string WsServerWrapper::get_remote_ip(connection_hdl hdl) { return core_->get_remote_ip(std::move(hdl)); }
WsServerWrapper::TableSizes WsServerWrapper::table_sizes() { return core_->table_sizes(); }
void WsServerWrapper::for_each_stream(const StreamVisitor& visit) const { core_->for_each_stream(visit); }
bool WsServerWrapper::is_network_thread() const { return core_->is_network_thread(); }

void WsServerWrapper::register_op_handler(uint16_t op_code, OpHandler handler) {
    core_->register_op_handler(op_code, std::move(handler));
}
void WsServerWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    core_->register_request_handler(op_code, std::move(handler));
}
void WsServerWrapper::set_default_payload_handler(OpHandler handler) {
    core_->set_default_payload_handler(std::move(handler));
}
void WsServerWrapper::set_on_payload_callback(OpHandler handler) { core_->set_on_payload_callback(std::move(handler)); }
// The anonymous registrations forward to separate core members, so each set of tables keeps its
// own order of request, op and default handlers.
void WsServerWrapper::register_anon_op_handler(uint16_t op_code, OpHandler handler) {
    core_->register_anon_op_handler(op_code, std::move(handler));
}
void WsServerWrapper::register_anon_request_handler(uint16_t op_code, RequestHandler handler) {
    core_->register_anon_request_handler(op_code, std::move(handler));
}
void WsServerWrapper::set_anon_default_payload_handler(OpHandler handler) {
    core_->set_anon_default_payload_handler(std::move(handler));
}

void WsServerWrapper::set_on_open_callback(ConnectionCallback callback) {
    core_->set_on_open_callback(std::move(callback));
}
void WsServerWrapper::set_on_close_callback(ConnectionCallback callback) {
    core_->set_on_close_callback(std::move(callback));
}
void WsServerWrapper::set_client_identity_handler(IdentityHandler handler) {
    core_->set_client_identity_handler(std::move(handler));
}
void WsServerWrapper::register_incoming_stream_handler(StreamHandler handler) {
    core_->register_incoming_stream_handler(std::move(handler));
}

PublicKey WsServerWrapper::get_client_identity(connection_hdl hdl) {
    return core_->get_client_identity(std::move(hdl));
}

// send and send_anonymous differ only in the core member they reach; both take the handle by value
// and move it on.
void WsServerWrapper::send(connection_hdl hdl, const Payload& payload) { core_->send(std::move(hdl), payload); }
void WsServerWrapper::send_anonymous(connection_hdl hdl, const Payload& payload) {
    core_->send_anonymous(std::move(hdl), payload);
}
void WsServerWrapper::send_response(connection_hdl hdl, uint32_t request_id, const Payload& payload) {
    core_->send_response(std::move(hdl), request_id, payload);
}
// The identity is passed by reference, and the core picks the connection that carries it.
void WsServerWrapper::send_to_identity(const PublicKey& identity, const Payload& payload) {
    core_->send_to_identity(identity, payload);
}
std::future<Payload> WsServerWrapper::async_request(connection_hdl hdl, const Payload& payload) {
    return core_->async_request(std::move(hdl), payload);
}
std::future<Payload> WsServerWrapper::async_request_to_identity(const PublicKey& identity, const Payload& payload) {
    return core_->async_request_to_identity(identity, payload);
}
// Each of the four sync forms goes through held(): the caller may wait here on an application
// thread while a handler on the network thread destroys this handle.
Payload WsServerWrapper::sync_request(connection_hdl hdl, const Payload& payload) {
    return held()->sync_request(std::move(hdl), payload);
}
Payload WsServerWrapper::sync_request_to_identity(const PublicKey& identity, const Payload& payload) {
    return held()->sync_request_to_identity(identity, payload);
}
// on_wait is passed through by reference; when it throws, the exception leaves through this
// return, and the held copy of the core is released only as it does.
Payload WsServerWrapper::sync_request(connection_hdl hdl, const Payload& payload, const WaitHook& on_wait) {
    return held()->sync_request(std::move(hdl), payload, on_wait);
}
Payload WsServerWrapper::sync_request_to_identity(const PublicKey& identity, const Payload& payload,
                                                  const WaitHook& on_wait) {
    return held()->sync_request_to_identity(identity, payload, on_wait);
}

// Both start_stream forms forward as they are; the one without stream_op_code leaves that choice
// to the core.
std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl) {
    return core_->start_stream(std::move(hdl));
}
std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl, uint16_t stream_op_code) {
    return core_->start_stream(std::move(hdl), stream_op_code);
}
// Stream handlers, like the payload tables, are registered separately for authenticated and for
// anonymous sessions.
void WsServerWrapper::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    core_->register_stream_handler(op_code, std::move(handler));
}
void WsServerWrapper::register_anon_stream_handler(uint16_t op_code, StreamHandler handler) {
    core_->register_anon_stream_handler(op_code, std::move(handler));
}

}  // namespace Tamvix::net
