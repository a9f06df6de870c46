// The server's side of the handshake: the hello of a connection that
// awaits it, its step (server_step.h) carried out, and the session of
// either kind that it makes. Also the identity handler and the identity of
// an authenticated session.
#include <utility>

#include "core/exceptions.h"
#include "net/exchange/guarded_call.h"
#include "net/server/server_core.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

// Whatever the way from the hello to its session throws, the application's
// identity handler included, refuses the hello.
void ServerCore::handle_hello(connection_hdl hdl, const ConnectionRecord& record, const std::string& message) {
    guarded([&] { answer_hello(hdl, record, message); },
            [&](const char* what) { end_hello(hdl, record, ServerStep::hello_failed(what)); });
}

// The record's address was written by this thread at the open.
void ServerCore::answer_hello(connection_hdl hdl, const ConnectionRecord& record, const std::string& message) {
    const std::string& host = record.host;
    HelloStep step = step_.hello(message, rate_limiter_.check_handshake_rate(host));
    if (step.kind == HelloStep::Kind::refuse) {
        end_hello(hdl, record, std::move(step));
        return;
    }
    // Through the connection's writer, ahead of every packet of the
    // session; written only once the session is admitted (or refused),
    // so a client that is ready finds the server ready too.
    const std::shared_ptr<FrameWriter> writer = writer_of(hdl);
    if (writer) writer->configure(send_queue_limit_, clock_);
    if (!writer || !writer->append_bytes(step.reply.data(), step.reply.size())) throw connection_closing();
    struct FlushAtEnd {
        FrameWriter& writer;
        ~FlushAtEnd() { writer.flush(); }
    } flush_at_end{*writer};
    // Only hellos that got their reply count against the handshake rate.
    rate_limiter_.record_handshake(host);
    if (step.kind == HelloStep::Kind::ask_identity) {
        // The application's handler, asked with no lock of ours held;
        // without one, every identity that verified is accepted.
        const auto identity_handler = client_identity_handler_.load();
        ServerStep::identity_answered(step, !identity_handler || (*identity_handler)(hdl, *step.identity));
    }
    end_hello(hdl, record, std::move(step));
}

// A refusal closes the connection, its line written first; an admission
// makes the session. The identity reaches an authenticated connection from
// its first packet on (ServerStep::receive).
void ServerCore::end_hello(connection_hdl hdl, const ConnectionRecord& record, HelloStep&& step) {
    if (step.kind == HelloStep::Kind::refuse) {
        if (!step.line.empty()) failure_log_.report(line_source(record), step.line);
        refuse(hdl, step.close_code, step.close_reason);
        return;
    }
    admit_session(hdl, std::move(*step.session), step.phase, record.host);
}

void ServerCore::admit_session(connection_hdl hdl, Session session, Phase phase, const std::string& key) {
    const uint64_t id = rate_limiter_.register_connection(key);
    const std::shared_ptr<FrameWriter> writer = writer_of(hdl);
    bool admitted = false;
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
            admitted = true;
        }
    }
    if (admitted) {
        allow_session_messages(hdl);
        return;
    }
    rate_limiter_.unregister_connection(id, key);
    close_connection(hdl, kGoingAway, "Server shutdown");
}

// A session's peer may send messages as large as the configuration lets
// any peer send, which before it was only a hello's size. On the network
// thread, where the connection reads.
void ServerCore::allow_session_messages(connection_hdl hdl) {
    std::error_code error;
    const server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    if (!error && connection) connection->set_max_message_size(endpoint_.get_max_message_size());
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
