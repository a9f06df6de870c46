// The server's handshake path: every binary message of a connection
// without a session is its ClientHello. Also the identity handler and the
// identity of an authenticated session.
#include <utility>

#include "core/exceptions.h"
#include "net/server_internal.h"
#include "net/ws_server_wrapper.h"

namespace Tamvix::net {

using namespace server_detail;

void WsServerWrapper::on_message(connection_hdl hdl, message_ptr message) {
    if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
    std::string& raw = message->get_raw_payload();
    bool established;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        established = sessions_.count(hdl) != 0 || anon_sessions_.count(hdl) != 0;
    }
    if (established) {
        handle_packet(hdl, raw);
        return;
    }
    // stop() drops the sessions before the network thread closes their
    // connections with "Server shutdown": a packet that arrives in between
    // is no hello, and neither is anything else once the server stops.
    if (stopping_) return;
    const auto* first = reinterpret_cast<const uint8_t*>(raw.data());
    handle_hello(hdl, std::vector<uint8_t>(first, first + raw.size()));
}

// A hello that fails closes the connection, so each connection gets one attempt.
void WsServerWrapper::handle_hello(connection_hdl hdl, const std::vector<uint8_t>& bytes) {
    try {
        const std::string remote = get_remote_ip(hdl);
        const std::string ip = address_key(remote);
        const bool limited = config_.rate_limit.enabled;
        if (limited && !rate_limiter_.check_handshake_rate(ip)) {
            close_connection(hdl, kPolicyViolation, "Handshake rate limit exceeded");
            return;
        }
        const ClientHello hello = ClientHello::deserialize(bytes);
        Session session(Role::SERVER, server_keys_, config_.supported_versions);
        const std::vector<uint8_t> reply = session.server_respond_to_handshake(hello).serialize();
        endpoint_.send(hdl, reply.data(), reply.size(), websocketpp::frame::opcode::binary);
        if (limited) rate_limiter_.record_handshake(ip);

        if (hello.has_client_identity && session.has_peer_identity()) {
            const PublicKey identity = *session.get_peer_identity();
            // The client has completed the handshake on its side and learns
            // of a refusal by the close that follows its ServerHello.
            const auto identity_handler = client_identity_handler_.load();
            if (identity_handler && !(*identity_handler)(hdl, identity)) {
                close_connection(hdl, kPolicyViolation, "Identity rejected");
            } else {
                // The identity reaches this connection from its first packet on (handle_packet).
                admit_session(hdl, std::move(session), remote, Kind::authenticated);
            }
        } else {
            admit_session(hdl, std::move(session), remote, Kind::anonymous);
        }
        std::lock_guard<std::mutex> lock(handshake_mutex_);
        handshake_start_times_.erase(hdl);
    } catch (const std::exception& error) {
        failure_log_.report(line_source(hdl), std::string("Handshake failed: ") + error.what());
        close_connection(hdl, kPolicyViolation, "Handshake error");
    }
}

void WsServerWrapper::admit_session(connection_hdl hdl, Session session, const std::string& remote, Kind kind) {
    const uint64_t id = rate_limiter_.register_connection(address_key(remote));
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    // stop() sets the flag before it empties the tables: a session admitted
    // after that would never be closed.
    if (stopping_) {
        rate_limiter_.unregister_connection(id, address_key(remote));
        close_connection(hdl, kGoingAway, "Server shutdown");
        return;
    }
    SessionMap& map = kind == Kind::authenticated ? sessions_ : anon_sessions_;
    map.emplace(hdl, ConnectionState{std::move(session), id, remote, steady_ms(),
                                     std::make_shared<SendQueue>(send_queue_limit_), kind == Kind::authenticated});
}

void WsServerWrapper::set_client_identity_handler(IdentityHandler handler) {
    client_identity_handler_.store(share_handler(std::move(handler)));
}

PublicKey WsServerWrapper::get_client_identity(connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    const auto entry = sessions_.find(hdl);
    if (entry == sessions_.end()) throw LogicError("Session not found for this connection.");
    const std::optional<PublicKey> identity = entry->second.session.get_peer_identity();
    if (!identity) throw LogicError("Session has no peer identity.");
    return *identity;
}

}  // namespace Tamvix::net
