// The client's opening, up to a ready session: the TCP connection, the
// open connection's ClientHello, the ServerHello's step carried out, the
// opening's deadline and the watch on the send queue, the line an opening
// that failed writes, and the client's identity.
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/steady_clock.h"
#include "net/client/client_core.h"
#include "net/transport/upgrade_answer.h"

namespace Tamvix::net {

namespace {

// How often the client looks whether its send queue still moves.
constexpr long kSendCheckMs = 1000;

// What the client ends an opening with when it has written its own line.
const std::error_code kEndedByClient = websocketpp::error::make_error_code(websocketpp::error::operation_canceled);

}  // namespace

void ClientCore::on_tcp_connected(websocketpp::connection_hdl hdl) {
    enter(ClientPhase::upgrading);
    // Small messages must not wait for Nagle's algorithm.
    std::error_code ignored;
    client_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, ignored);
    if (connection) connection->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

void ClientCore::on_open(websocketpp::connection_hdl hdl) {
    connection_ = hdl;
    enter(ClientPhase::awaiting_hello);
    try {
        refuse_unasked_for(hdl);
        {
            std::lock_guard<std::mutex> lock(send_mutex_);
            if (const auto identity = client_identity_.load()) session_->set_client_identity_key(*identity);
            const std::vector<uint8_t> hello = session_->client_initiate_handshake().serialize();
            if (!outgoing_->append_bytes(hello.data(), hello.size())) throw connection_closing();
        }
        outgoing_->flush();
    } catch (const std::exception& error) {
        failure_log_.report(std::string("Handshake initiation failed: ") + error.what());
        disconnect();
    }
}

// A server names no extension or subprotocol the client did not offer
// (it offers none): frames under an extension's rules could not be read.
void ClientCore::refuse_unasked_for(websocketpp::connection_hdl hdl) {
    const client_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl);
    if (!connection->get_response_header("Sec-WebSocket-Extensions").empty() ||
        !connection->get_response_header("Sec-WebSocket-Protocol").empty())
        throw RuntimeError("The server's upgrade names an extension or subprotocol the client did not ask for.");
}

// The ServerHello's step, taken under the send lock together with the
// phase it leads to: an application thread sees the client ready only
// with the session's keys.
ClientReceiveStep ClientCore::answer_hello(const std::string& message) {
    ClientReceiveStep step;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        step = ClientStep::hello(*session_, message);
        if (step.kind == ClientReceiveStep::Kind::ready) enter_locked(ClientPhase::ready);
    }
    if (step.kind == ClientReceiveStep::Kind::ready && handshake_timer_) handshake_timer_->cancel();
    return step;
}

// Before the client thread runs: the opening's deadline, from connect to
// ready, and the periodic look at the send queue.
void ClientCore::arm_timers() {
    const TimeoutConfig& timeouts = config_.timeouts;
    if (timeouts.enabled && timeouts.handshake_ms != 0)
        handshake_timer_ = endpoint_.set_timer(timeouts.handshake_ms, [this](const std::error_code& error) {
            if (!error) on_handshake_timeout();
        });
    arm_send_check();
}

void ClientCore::arm_send_check() {
    send_check_timer_ = endpoint_.set_timer(kSendCheckMs, [this](const std::error_code& error) {
        if (error) return;
        if (outgoing_->stalled(steady_ns() / 1000000)) {
            // The server has stopped reading what the client sends.
            failure_log_.report("Send queue full");
            end_connection();
            return;
        }
        // A flood that has ended still gets its count of left-out lines written.
        failure_log_.flush();
        arm_send_check();
    });
}

void ClientCore::cancel_timers() {
    if (handshake_timer_) handshake_timer_->cancel();
    if (send_check_timer_) send_check_timer_->cancel();
}

// A server that answers the upgrade and then stays silent, or never
// answers it, holds the client no longer than the handshake timeout.
void ClientCore::on_handshake_timeout() {
    if (phase_ > ClientPhase::awaiting_hello) return;  // ready, or ending already
    failure_log_.report("Handshake timeout");
    end_connection();
}

// On the client thread, for a failure of the client's own: an open
// connection is closed as disconnect() closes it; one still opening is
// ended, and the library reports it failed.
void ClientCore::end_connection() {
    if (is_open(phase_)) {
        start_close();
        return;
    }
    pending_.fail_all("Client disconnected");
    std::error_code error;
    const client_type::connection_ptr connection = endpoint_.get_con_from_hdl(connection_, error);
    if (!error && connection)
        connection->terminate(kEndedByClient);
}

// An opening that failed says why, in one line before the disconnect
// callback, unless the client ended it itself and has said why already.
void ClientCore::on_fail(websocketpp::connection_hdl hdl) {
    std::error_code error;
    const client_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    if (!error && connection && connection->get_ec() != kEndedByClient)
        failure_log_.report("Connection failed: " + opening_failure(connection->get_ec(), connection->get_response(),
                                                                   connection->get_request_header("Sec-WebSocket-Key")));
    on_end(hdl);
}

void ClientCore::set_client_identity(KeyPair identity) {
    client_identity_.store(std::make_shared<const KeyPair>(std::move(identity)));
}

}  // namespace Tamvix::net
