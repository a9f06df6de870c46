// The server's side of the handshake: the one message of a connection that
// awaits its hello, answered and turned into a session of either kind. Also
// the identity handler and the identity of an authenticated session.
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "net/server/server_core.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

// A hello that fails closes the connection, so each connection gets one
// attempt. The record's address was written by this thread at the open.
void ServerCore::handle_hello(connection_hdl hdl, const ConnectionRecord& record, const std::string& packet) {
    try {
        const std::string key = address_key(record.remote_address);
        const bool limited = config_.rate_limit.enabled;
        if (limited && !rate_limiter_.check_handshake_rate(key)) {
            refuse(hdl, "Handshake rate limit exceeded");
            return;
        }
        const auto* first = reinterpret_cast<const uint8_t*>(packet.data());
        const ClientHello hello = ClientHello::deserialize(std::vector<uint8_t>(first, first + packet.size()));
        Session session(Role::SERVER, server_keys_, config_.supported_versions);
        const std::vector<uint8_t> reply = session.server_respond_to_handshake(hello).serialize();
        // Through the connection's writer, ahead of every packet of the
        // session; written only once the session is admitted (or refused),
        // so a client that is ready finds the server ready too.
        const std::shared_ptr<FrameWriter> writer = writer_of(hdl);
        if (writer) writer->configure(send_queue_limit_, clock_);
        if (!writer || !writer->append_bytes(reply.data(), reply.size())) throw connection_closing();
        struct FlushAtEnd {
            FrameWriter& writer;
            ~FlushAtEnd() { writer.flush(); }
        } flush_at_end{*writer};
        if (limited) rate_limiter_.record_handshake(key);

        if (!hello.has_client_identity || !session.has_peer_identity()) {
            admit_session(hdl, std::move(session), Phase::anonymous, key);
            return;
        }
        // The client has completed the handshake on its side and learns of
        // a refusal by the close that follows its ServerHello.
        const auto identity_handler = client_identity_handler_.load();
        if (identity_handler && !(*identity_handler)(hdl, *session.get_peer_identity())) {
            refuse(hdl, "Identity rejected");
            return;
        }
        // The identity reaches this connection from its first packet on (receive).
        admit_session(hdl, std::move(session), Phase::authenticated, key);
    } catch (const std::exception& error) {
        failure_log_.report(line_source(record), std::string("Handshake failed: ") + error.what());
        refuse(hdl, "Handshake error");
    }
}

void ServerCore::admit_session(connection_hdl hdl, Session session, Phase phase, const std::string& key) {
    const uint64_t id = rate_limiter_.register_connection(key);
    const std::shared_ptr<FrameWriter> writer = writer_of(hdl);
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        ConnectionRecord* record = records_.find(hdl);
        // stop() moves every open record on to closing: a session admitted
        // after that would never be closed.
        if (writer && record != nullptr && record->phase == Phase::awaiting_hello) {
            const int64_t now = now_ms();
            record->session.emplace(std::move(session));
            record->connection_id = id;
            record->outgoing = writer;
            record->last_activity_ms = now;
            record->identity_pending = phase == Phase::authenticated;
            records_.enter(*record, phase, now);
            return;
        }
    }
    rate_limiter_.unregister_connection(id, key);
    close_connection(hdl, kGoingAway, "Server shutdown");
}

void ServerCore::set_client_identity_handler(IdentityHandler handler) {
    client_identity_handler_.store(share_handler(std::move(handler)));
}

PublicKey ServerCore::get_client_identity(connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    const ConnectionRecord* record = records_.find(hdl);
    if (record == nullptr || record->phase != Phase::authenticated || !record->session)
        throw LogicError("Session not found for this connection.");
    const std::optional<PublicKey> identity = record->session->get_peer_identity();
    if (!identity) throw LogicError("Session has no peer identity.");
    return *identity;
}

}  // namespace Tamvix::net
