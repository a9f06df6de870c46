// The traffic of the server's established sessions: the message path,
// dispatch to the handler tables, sending, requests and streams.
#include <utility>

#include "core/exceptions.h"
#include "net/packets.h"
#include "net/server_internal.h"
#include "net/ws_server_wrapper.h"

namespace Tamvix::net {

using namespace server_detail;

// ---- Received messages -------------------------------------------------------

void WsServerWrapper::handle_packet(connection_hdl hdl, std::string& packet) {
    Kind kind = Kind::authenticated;
    Payload payload;
    std::optional<PublicKey> newly_proven;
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
        if (!take_message_token(hdl, state)) return;
        try {
            payload = open_packet(state.session, packet);
            const MessageLimitConfig& limits = config_.message_limits;
            if (limits.enabled && limits.max_decrypted_payload != 0 &&
                payload.parameters.size() > limits.max_decrypted_payload) {
                close_connection(hdl, kPolicyViolation, "Payload too large");
                return;
            }
            state.last_activity_ms = steady_ms();
        } catch (const std::exception& error) {
            report_message_failure(hdl, kind, error);
            return;
        }
        // A replayed hello gets as far as a session, but without the
        // ephemeral secret its peer can never seal a packet that opens.
        if (state.identity_pending) {
            state.identity_pending = false;
            newly_proven = state.session.get_peer_identity();
        }
    }
    // The identity table's lock comes before sessions_mutex_.
    if (newly_proven) identities_.bind(*newly_proven, hdl);
    // One bad packet costs only itself: the connection stays open.
    try {
        route(hdl, std::move(payload), kind);
    } catch (const std::exception& error) {
        report_message_failure(hdl, kind, error);
    }
}

// Every packet pays before it is opened: one that fails to open costs the
// server as much as one that opens, so a flood of either ends alike.
bool WsServerWrapper::take_message_token(connection_hdl hdl, const ConnectionState& state) {
    if (!config_.rate_limit.enabled) return true;
    if (!rate_limiter_.check_message_rate(state.connection_id)) {
        close_connection(hdl, kPolicyViolation, "Message rate limit exceeded");
        return false;
    }
    rate_limiter_.record_message(state.connection_id);
    return true;
}

void WsServerWrapper::report_message_failure(connection_hdl hdl, Kind kind, const std::exception& error) {
    failure_log_.report(line_source(hdl), (kind == Kind::authenticated ? "Decryption failed for authenticated session: "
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
                try {
                    if (kind == Kind::authenticated)
                        send(hdl, response);
                    else
                        send_anonymous(hdl, response);
                } catch (const SendQueueFull&) {
                    // The peer asks for more than it reads.
                    close_connection(hdl, kPolicyViolation, "Send queue full");
                }
            });
        });
}

void WsServerWrapper::complete_request(connection_hdl hdl, uint32_t request_id, Payload response, Kind kind) {
    const bool anonymous = kind == Kind::anonymous;
    switch (pending_.fulfil(hdl, request_id, std::move(response))) {
        case ConnectionPendingRequests::Outcome::fulfilled:
            return;
        case ConnectionPendingRequests::Outcome::unknown_connection:
            failure_log_.report(line_source(hdl), anonymous ? "[SERVER] Received anonymous response for unknown connection"
                                                            : "[SERVER] Received response for unknown connection");
            return;
        case ConnectionPendingRequests::Outcome::unknown_id:
            failure_log_.report(line_source(hdl), (anonymous ? "[SERVER] Received anonymous response for unknown request ID: "
                                                             : "[SERVER] Received response for unknown request ID: ") +
                                                      std::to_string(request_id));
            return;
    }
}

// A stream the client opened answers on the session's own kind of send.
// One past the connection's bound is refused with a cancel for its id.
void WsServerWrapper::accept_stream(connection_hdl hdl, const StreamStart& start, Kind kind) {
    const ConnectionStreamTable::Slot slot = streams_.peer_slot(start.stream_id);
    auto stream = std::make_shared<Stream>(start.stream_id, stream_sender(hdl, kind, slot), start.op_code);
    if (!streams_.add(hdl, slot, stream)) {
        stream->cancel();
        return;
    }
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

// Runs under sessions_mutex_: taking the next counter and queuing the
// packet is one step, so packets leave in order. Only the network thread
// hands them to the WebSocket library; a send made there goes out at once.
void WsServerWrapper::transmit(connection_hdl hdl, ConnectionState& state, const Payload& payload, Kind kind) {
    MessagePtr message = state.outgoing->reserve(Crypto::packet_size(payload), false);
    state.session.encrypt_payload_into(payload, payload_bytes(*message));
    if (!state.outgoing->push(std::move(message))) return;
    if (is_network_thread()) {
        write_queued(hdl, state.outgoing, kind);
        return;
    }
    asio::post(endpoint_.get_io_service(),
               [this, hdl, outgoing = state.outgoing, kind] { write_queued(hdl, outgoing, kind); });
}

// On the network thread. The packets of a connection that has gone or is
// closing are dropped, as the peer could no longer read them.
void WsServerWrapper::write_queued(connection_hdl hdl, const std::shared_ptr<SendQueue>& outgoing, Kind kind) {
    const std::vector<MessagePtr> messages = outgoing->take();
    if (messages.empty()) return;
    std::error_code error;
    const server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    for (const MessagePtr& message : messages) {
        if (!error) error = connection->send(message);
        if (error) break;
    }
    if (error)
        failure_log_.report(line_source(hdl), (kind == Kind::anonymous ? "Error sending packet to anonymous session: "
                                                                       : "Error sending packet: ") +
                   std::string(websocketpp::exception(error).what()));
}

void WsServerWrapper::send(connection_hdl hdl, const Payload& payload) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    ConnectionState* state = find_ready(hdl, false);
    if (state == nullptr) throw LogicError("Session not ready for sending data.");
    transmit(hdl, *state, payload, Kind::authenticated);
}

void WsServerWrapper::send_anonymous(connection_hdl hdl, const Payload& payload) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    ConnectionState* state = find_ready(hdl, true);
    if (state == nullptr) throw LogicError("Anonymous session not ready for sending data.");
    transmit(hdl, *state, payload, Kind::anonymous);
}

void WsServerWrapper::send_response(connection_hdl hdl, uint32_t request_id, const Payload& payload) {
    send(hdl, response_payload(config_.opcodes.RESPONSE, request_id, payload));
}

void WsServerWrapper::send_to_identity(const PublicKey& identity, const Payload& payload) {
    identities_.with_connection(identity, [&](const connection_hdl& hdl) { send(hdl, payload); });
}

// The request is stored only while the session is ready, under the session
// lock: a close removes the session before it fails the connection's
// requests, so it always finds this one. A refused request leaves nothing.
ConnectionPendingRequests::Request WsServerWrapper::start_request(connection_hdl hdl, const Payload& payload) {
    ConnectionPendingRequests::Request request;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        if (find_ready(hdl, false) == nullptr) throw LogicError("Session not ready for sending requests.");
        request = pending_.add(hdl);
    }
    try {
        send(hdl, request_payload(request.id, payload));
    } catch (...) {
        pending_.forget(hdl, request.id, false);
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

// The stream's own end and cancel, once sent, may let it leave the table.
Stream::SendFunction WsServerWrapper::stream_sender(connection_hdl hdl, Kind kind, ConnectionStreamTable::Slot slot) {
    return [anchor = anchor_, hdl, kind, slot](Payload payload) {
        anchor->with_endpoint("Server is no longer available.", [&](WsServerWrapper& server) {
            if (kind == Kind::anonymous)
                server.send_anonymous(hdl, payload);
            else
                server.send(hdl, payload);
            server.streams_.sent(hdl, slot, payload.op_code);
        });
    };
}

std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl) { return open_stream(hdl, std::nullopt); }

std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl, uint16_t stream_op_code) {
    return open_stream(hdl, stream_op_code);
}

// Kind::authenticated for the streams the server opens means send(),
// which reaches either kind of session. The stream enters the table only
// while its session is ready, under the session lock, for the reason
// async_request gives; a refused start leaves nothing.
std::shared_ptr<Stream> WsServerWrapper::open_stream(connection_hdl hdl, std::optional<uint16_t> op_code) {
    const ConnectionStreamTable::Slot slot = streams_.own_slot();
    auto stream = std::make_shared<Stream>(slot.stream_id, stream_sender(hdl, Kind::authenticated, slot), op_code);
    std::optional<uint16_t> version;
    ConnectionStreamTable::Leaving leaving;  // outlives the lock below
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        if (op_code) {
            auto entry = sessions_.find(hdl);
            if (entry == sessions_.end()) {
                entry = anon_sessions_.find(hdl);
                if (entry == anon_sessions_.end()) throw LogicError("Session not found for this connection.");
            }
            version = entry->second.session.get_selected_version();
        }
        if (find_ready(hdl, false) == nullptr) throw LogicError("Session not ready for sending data.");
        if (!streams_.add(hdl, slot, stream, leaving)) throw RuntimeError(too_many_streams_text);
    }
    try {
        send(hdl, stream_start_payload(config_.opcodes.STREAM_START, slot.stream_id, op_code, version));
    } catch (...) {
        streams_.forget(hdl, slot);
        throw;
    }
    return stream;
}

}  // namespace Tamvix::net
