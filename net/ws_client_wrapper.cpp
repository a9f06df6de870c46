// The client's handle: every member hands its call to the core.
#include "net/ws_client_wrapper.h"

#include <utility>

#include "net/client/client_core.h"

namespace Tamvix::net {

// The core is made shared rather than owned by this handle alone, because the client thread takes
// its own reference to it and keeps it until its loop has returned.
WsClientWrapper::WsClientWrapper(KeyPair server_key, Config config)
    : core_(std::make_shared<ClientCore>(std::move(server_key), std::move(config))) {}
// close_for_good refuses streams and disconnects; on the client thread it only starts the close,
// and the thread then frees the core itself.
WsClientWrapper::~WsClientWrapper() { core_->close_for_good(); }

void WsClientWrapper::connect(const std::string& uri) { core_->connect(uri); }
// held() returns a copy of core_; that temporary lives until this full expression ends, so the
// core outlives the wait even if a handler destroys this handle, and core_ with it, meanwhile.
void WsClientWrapper::disconnect() { held()->disconnect(); }

void WsClientWrapper::set_client_identity(KeyPair identity) { core_->set_client_identity(std::move(identity)); }
void WsClientWrapper::set_on_ready_callback(Callback callback) { core_->set_on_ready_callback(std::move(callback)); }
void WsClientWrapper::set_on_disconnect_callback(Callback callback) {
    core_->set_on_disconnect_callback(std::move(callback));
}
void WsClientWrapper::register_incoming_stream_handler(StreamHandler handler) {
    core_->register_incoming_stream_handler(std::move(handler));
}

// Only the members that wait take a copy through held(); the rest reach the core through core_
// directly.
void WsClientWrapper::send(const Payload& payload) { core_->send(payload); }
std::future<Payload> WsClientWrapper::async_request(const Payload& payload) { return core_->async_request(payload); }
// Goes through held() for the same reason as disconnect: the caller may wait here while a handler
// on the client thread ends this handle.
Payload WsClientWrapper::sync_request(const Payload& payload) { return held()->sync_request(payload); }
Payload WsClientWrapper::sync_request(const Payload& payload, const WaitHook& on_wait) {
    return held()->sync_request(payload, on_wait);
}
void WsClientWrapper::send_response(uint32_t request_id, const Payload& payload) {
    core_->send_response(request_id, payload);
}
std::shared_ptr<Stream> WsClientWrapper::start_stream() { return core_->start_stream(); }
std::shared_ptr<Stream> WsClientWrapper::start_stream(uint16_t stream_op_code) {
    return core_->start_stream(stream_op_code);
}

void WsClientWrapper::register_op_handler(uint16_t op_code, OpHandler handler) {
    core_->register_op_handler(op_code, std::move(handler));
}
void WsClientWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    core_->register_request_handler(op_code, std::move(handler));
}
void WsClientWrapper::set_default_payload_handler(OpHandler handler) {
    core_->set_default_payload_handler(std::move(handler));
}
void WsClientWrapper::set_on_payload_callback(OpHandler handler) { core_->set_on_payload_callback(std::move(handler)); }
void WsClientWrapper::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    core_->register_stream_handler(op_code, std::move(handler));
}

// These members are const, but core_ is a const pointer to a non-const core, so they may still
// call any core member.
WsClientWrapper::TableSizes WsClientWrapper::table_sizes() const { return core_->table_sizes(); }
void WsClientWrapper::for_each_stream(const StreamVisitor& visit) const { core_->for_each_stream(visit); }
bool WsClientWrapper::is_network_thread() const { return core_->is_network_thread(); }

}  // namespace Tamvix::net
