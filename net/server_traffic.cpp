// The traffic of the server's established sessions: the message path,
// dispatch to the handler tables, sending, requests and streams.
#include <utility>

#include "core/diagnostic.h"
#include "core/exceptions.h"
#include "net/packets.h"
#include "net/server_internal.h"
#include "net/ws_server_wrapper.h"

namespace Tamvix::net {

using namespace server_detail;

// ---- Received messages -------------------------------------------------------

void WsServerWrapper::handle_packet(connection_hdl hdl, const std::string& packet) {
    Kind kind = Kind::authenticated;
    Payload payload;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        auto entry = sessions_.find(hdl);
        if (entry == sessions_.end()) {
            kind = Kind::anonymous;
            entry = anon_sessions_.find(hdl);
            if (entry == anon_sessions_.end()) return;  // stop() emptied the tables meanwhile
        }
        ConnectionState& state = entry->second;
        if (!state.session.is_handshake_complete()) return;
        if (config_.rate_limit.enabled && !rate_limiter_.check_message_rate(state.connection_id)) {
            close_connection(hdl, kPolicyViolation, "Message rate limit exceeded");
            return;
        }
        try {
            payload = open_packet(state.session, packet);
            const MessageLimitConfig& limits = config_.message_limits;
            if (limits.enabled && limits.max_decrypted_payload != 0 &&
                payload.parameters.size() > limits.max_decrypted_payload) {
                close_connection(hdl, kPolicyViolation, "Payload too large");
                return;
            }
            if (config_.rate_limit.enabled) rate_limiter_.record_message(state.connection_id);
            state.last_activity_ms = steady_ms();
        } catch (const std::exception& error) {
            report_message_failure(kind, error);
            return;
        }
    }
    // One bad packet costs only itself: the connection stays open.
    try {
        route(hdl, std::move(payload), kind);
    } catch (const std::exception& error) {
        report_message_failure(kind, error);
    }
}

void WsServerWrapper::report_message_failure(Kind kind, const std::exception& error) {
    diagnostic((kind == Kind::authenticated ? "Decryption failed for authenticated session: "
                                            : "Decryption failed for anonymous session: ") +
               std::string(error.what()));
}

void WsServerWrapper::route(connection_hdl hdl, Payload payload, Kind kind) {
    route_payload(
        config_.opcodes, std::move(payload), streams_, hdl,
        [&](uint32_t request_id, Payload response) { complete_request(hdl, request_id, std::move(response), kind); },
        [&](const StreamStart& start) { accept_stream(hdl, start, kind); },
        [&](Payload other) {
            handlers(kind).dispatch(hdl, std::move(other), [&](uint32_t request_id, const Payload& answer) {
                const Payload response = response_payload(config_.opcodes.RESPONSE, request_id, answer);
                if (kind == Kind::authenticated)
                    send(hdl, response);
                else
                    send_anonymous(hdl, response);
            });
        });
}

void WsServerWrapper::complete_request(connection_hdl hdl, uint32_t request_id, Payload response, Kind kind) {
    const bool anonymous = kind == Kind::anonymous;
    switch (pending_.fulfil(hdl, request_id, std::move(response))) {
        case ConnectionPendingRequests::Outcome::fulfilled:
            return;
        case ConnectionPendingRequests::Outcome::unknown_connection:
            diagnostic(anonymous ? "[SERVER] Received anonymous response for unknown connection"
                                 : "[SERVER] Received response for unknown connection");
            return;
        case ConnectionPendingRequests::Outcome::unknown_id:
            diagnostic((anonymous ? "[SERVER] Received anonymous response for unknown request ID: "
                                  : "[SERVER] Received response for unknown request ID: ") +
                       std::to_string(request_id));
            return;
    }
}

// A stream the client opened answers on the session's own kind of send.
void WsServerWrapper::accept_stream(connection_hdl hdl, const StreamStart& start, Kind kind) {
    auto stream = std::make_shared<Stream>(start.stream_id, stream_sender(hdl, kind), start.op_code);
    streams_.store(hdl, stream);
    stream_handlers(kind).announce(stream, incoming_stream_handler_);
}

// ---- Handler tables --------------------------------------------------------------

void WsServerWrapper::register_op_handler(uint16_t op_code, OpHandler handler) {
    handlers_.set_op_handler(op_code, std::move(handler));
}

void WsServerWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    handlers_.set_request_handler(op_code, std::move(handler));
}

void WsServerWrapper::set_default_payload_handler(OpHandler handler) { handlers_.set_default_handler(std::move(handler)); }

void WsServerWrapper::set_on_payload_callback(OpHandler handler) { set_default_payload_handler(std::move(handler)); }

void WsServerWrapper::register_anon_op_handler(uint16_t op_code, OpHandler handler) {
    anon_handlers_.set_op_handler(op_code, std::move(handler));
}

void WsServerWrapper::register_anon_request_handler(uint16_t op_code, RequestHandler handler) {
    anon_handlers_.set_request_handler(op_code, std::move(handler));
}

void WsServerWrapper::set_anon_default_payload_handler(OpHandler handler) {
    anon_handlers_.set_default_handler(std::move(handler));
}

void WsServerWrapper::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    stream_handlers_.set(op_code, std::move(handler));
}

void WsServerWrapper::register_anon_stream_handler(uint16_t op_code, StreamHandler handler) {
    anon_stream_handlers_.set(op_code, std::move(handler));
}

void WsServerWrapper::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler_.store(share_handler(std::move(handler)));
}

// ---- Sending and requests --------------------------------------------------------

WsServerWrapper::ConnectionState* WsServerWrapper::find_ready(connection_hdl hdl, bool anonymous_only) {
    if (!anonymous_only) {
        const auto entry = sessions_.find(hdl);
        if (entry != sessions_.end() && entry->second.session.is_handshake_complete()) return &entry->second;
    }
    const auto entry = anon_sessions_.find(hdl);
    if (entry != anon_sessions_.end() && entry->second.session.is_handshake_complete()) return &entry->second;
    return nullptr;
}

// Runs under sessions_mutex_: taking the next counter and handing the
// packet to the WebSocket layer is one step, so packets leave in order.
void WsServerWrapper::transmit(connection_hdl hdl, ConnectionState& state, const Payload& payload,
                               const char* error_prefix) {
    try {
        seal_and_send(endpoint_, hdl, state.session, payload);
    } catch (const std::exception& error) {
        diagnostic(error_prefix + std::string(error.what()));
    }
}

void WsServerWrapper::send(connection_hdl hdl, const Payload& payload) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    ConnectionState* state = find_ready(hdl, false);
    if (state == nullptr) throw LogicError("Session not ready for sending data.");
    transmit(hdl, *state, payload, "Error sending packet: ");
}

void WsServerWrapper::send_anonymous(connection_hdl hdl, const Payload& payload) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    ConnectionState* state = find_ready(hdl, true);
    if (state == nullptr) throw LogicError("Anonymous session not ready for sending data.");
    transmit(hdl, *state, payload, "Error sending packet to anonymous session: ");
}

void WsServerWrapper::send_response(connection_hdl hdl, uint32_t request_id, const Payload& payload) {
    send(hdl, response_payload(config_.opcodes.RESPONSE, request_id, payload));
}

void WsServerWrapper::send_to_identity(const PublicKey& identity, const Payload& payload) {
    identities_.with_connection(identity, [&](const connection_hdl& hdl) { send(hdl, payload); });
}

ConnectionPendingRequests::Request WsServerWrapper::start_request(connection_hdl hdl, const Payload& payload) {
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        if (find_ready(hdl, false) == nullptr) throw LogicError("Session not ready for sending requests.");
    }
    ConnectionPendingRequests::Request request = pending_.add(hdl);
    try {
        send(hdl, request_payload(request.id, payload));
    } catch (const LogicError&) {
        // Kept for the connection's close, unless it has closed already.
        if (hdl.expired()) pending_.forget(hdl, request.id, false);
        throw;
    }
    return request;
}

std::future<Payload> WsServerWrapper::async_request(connection_hdl hdl, const Payload& payload) {
    return start_request(hdl, payload).response;
}

std::future<Payload> WsServerWrapper::async_request_to_identity(const PublicKey& identity, const Payload& payload) {
    return identities_.with_connection(identity,
                                       [&](const connection_hdl& hdl) { return async_request(hdl, payload); });
}

// Only the network thread can deliver the response: waiting there would be forever.
void WsServerWrapper::refuse_on_server_thread() const {
    if (std::this_thread::get_id() == server_thread_id_.load())
        throw LogicError("Synchronous requests cannot be made from the server thread.");
}

Payload WsServerWrapper::sync_request(connection_hdl hdl, const Payload& payload) {
    return sync_request(std::move(hdl), payload, {});
}

Payload WsServerWrapper::sync_request_to_identity(const PublicKey& identity, const Payload& payload) {
    return sync_request_to_identity(identity, payload, {});
}

Payload WsServerWrapper::sync_request(connection_hdl hdl, const Payload& payload, const WaitHook& on_wait) {
    refuse_on_server_thread();
    ConnectionPendingRequests::Request request = start_request(hdl, payload);
    return await_response(std::move(hdl), std::move(request), on_wait);
}

Payload WsServerWrapper::sync_request_to_identity(const PublicKey& identity, const Payload& payload,
                                                  const WaitHook& on_wait) {
    refuse_on_server_thread();
    connection_hdl hdl;
    ConnectionPendingRequests::Request request = identities_.with_connection(identity, [&](const connection_hdl& found) {
        hdl = found;
        return start_request(found, payload);
    });
    return await_response(std::move(hdl), std::move(request), on_wait);
}

// A request given up keeps its connection's entry, so that a late response
// is reported as one for an unknown request id.
Payload WsServerWrapper::await_response(connection_hdl hdl, ConnectionPendingRequests::Request request,
                                        const WaitHook& on_wait) {
    return net::await_response(std::move(request.response), on_wait,
                               [&] { pending_.forget(hdl, request.id, true); });
}

// ---- Streams ---------------------------------------------------------------------

Stream::SendFunction WsServerWrapper::stream_sender(connection_hdl hdl, Kind kind) {
    return [anchor = anchor_, hdl, kind](Payload payload) {
        anchor->with_endpoint("Server is no longer available.", [&](WsServerWrapper& server) {
            if (kind == Kind::anonymous)
                server.send_anonymous(hdl, payload);
            else
                server.send(hdl, payload);
        });
    };
}

// Kind::authenticated for the streams the server opens means send(),
// which reaches either kind of session.
std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl) {
    std::shared_ptr<Stream> stream = streams_.open(hdl, stream_sender(hdl, Kind::authenticated), std::nullopt);
    try {
        send(hdl, stream_start_payload(config_.opcodes.STREAM_START, stream->get_stream_id(), std::nullopt, std::nullopt));
    } catch (const LogicError&) {
        // A refused start keeps its entry until the connection closes; for
        // a connection that is already gone that would be never.
        if (hdl.expired()) streams_.forget(hdl, stream->get_stream_id());
        throw;
    }
    return stream;
}

std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl, uint16_t stream_op_code) {
    std::shared_ptr<Stream> stream = streams_.open(hdl, stream_sender(hdl, Kind::authenticated), stream_op_code);
    try {
        std::optional<uint16_t> version;
        {
            std::lock_guard<std::mutex> lock(sessions_mutex_);
            auto entry = sessions_.find(hdl);
            if (entry == sessions_.end()) {
                entry = anon_sessions_.find(hdl);
                if (entry == anon_sessions_.end()) throw LogicError("Session not found for this connection.");
            }
            version = entry->second.session.get_selected_version();
        }
        send(hdl, stream_start_payload(config_.opcodes.STREAM_START, stream->get_stream_id(), stream_op_code, version));
    } catch (const LogicError&) {
        if (hdl.expired()) streams_.forget(hdl, stream->get_stream_id());
        throw;
    }
    return stream;
}

}  // namespace Tamvix::net
