// The server's accept loop: it takes the listening socket's connections
// one by one, pausing while the system has no descriptor or memory to give,
// and starts each connection's WebSocket upgrade.
#include <algorithm>
#include <string>

#include "net/server/server_core.h"

namespace Tamvix::net {

namespace {

// Pauses of accepting while the system has no descriptor or memory to give:
// the first, and the longest that doubling them reaches.
constexpr uint32_t kFirstAcceptPauseMs = 10;
constexpr uint32_t kLongestAcceptPauseMs = 640;
// The wait for the descriptor of a connection dropped to make room.
constexpr uint32_t kRoomMadeAcceptMs = 1;

bool out_of_descriptors(const std::error_code& error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system;
}

}  // namespace

// The library's own accept loop tries again at once after any failure: out
// of descriptors it would spin, writing a line per try, while the peers
// already waiting stay unserved. This one pauses instead.
void ServerCore::accept_next() {
    if (!acceptor_ || !endpoint_.is_listening()) {
        acceptor_.reset();  // stop() closed it
        return;
    }
    server_type::connection_ptr connection = endpoint_.get_connection();
    if (!connection) {
        pause_accepting(std::make_error_code(std::errc::not_enough_memory));
        return;
    }
    // Through the connection's strand, as the library does it, so that the
    // connection's first handlers are ordered after its accept.
    acceptor_->async_accept(connection->get_raw_socket(),
                            connection->get_strand()->wrap([this, connection](const std::error_code& error) {
                                on_accept(connection, error);
                            }));
    accepting_ = Accepting::waiting;
}

void ServerCore::on_accept(const server_type::connection_ptr& connection, const std::error_code& error) {
    accepting_ = Accepting::idle;
    if (error) {
        // A connection never started holds nothing but its own memory; the
        // library's terminate would only log that its socket never opened.
        // This handler's copy may be its last owner, and the connection owns
        // the strand running this handler: it is let go after the strand is done.
        asio::post(endpoint_.get_io_service(), [last = connection] {});
        if (error == asio::error::operation_aborted || !endpoint_.is_listening()) {
            acceptor_.reset();
            return;
        }
        if (out_of_descriptors(error) && make_room_to_accept()) return;
        pause_accepting(error);
        return;
    }
    accept_pause_ms_ = 0;
    connection->start();
    accept_next();
}

// Peers keep arriving in the listening queue meanwhile; when descriptors
// are free again they are accepted in their order.
void ServerCore::pause_accepting(const std::error_code& error) {
    arm_accept_pause();
    failure_log_.report("Accepting paused for " + std::to_string(accept_pause_ms_) + " ms: " + error.message());
}

// Out of descriptors while peers that have no session hold some: the
// oldest of the host that holds the most goes, and accepting goes on once
// its descriptor is free, so that a genuine peer in the listening queue is
// not kept waiting behind a crowd of silent ones. False when there is none
// to drop.
bool ServerCore::make_room_to_accept() {
    std::optional<connection_hdl> victim;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        victim = records_.take_for_descriptor(now_ms());
    }
    if (!victim) return false;
    drop_connections({*victim});
    accept_pause_timer_ =
        endpoint_.set_timer(kRoomMadeAcceptMs, [this](const std::error_code& ended) { on_accept_pause_end(ended); });
    accepting_ = Accepting::paused;
    return true;
}

// After an exception out of a handler, which has written its own line.
void ServerCore::pause_accepting_quietly() { arm_accept_pause(); }

void ServerCore::arm_accept_pause() {
    accept_pause_ms_ =
        accept_pause_ms_ == 0 ? kFirstAcceptPauseMs : std::min(2 * accept_pause_ms_, kLongestAcceptPauseMs);
    accept_pause_timer_ =
        endpoint_.set_timer(accept_pause_ms_, [this](const std::error_code& ended) { on_accept_pause_end(ended); });
    accepting_ = Accepting::paused;
}

void ServerCore::on_accept_pause_end(const std::error_code& error) {
    if (accepting_ != Accepting::paused) return;
    accepting_ = Accepting::idle;
    accept_pause_timer_.reset();
    if (!error) accept_next();
}

// A pause must not hold up the end of the io loop once stop() has closed
// the listening socket.
void ServerCore::end_accept_pause() {
    if (accept_pause_timer_) accept_pause_timer_->cancel();
}

// Arms what an exception out of a handler may have left unarmed: the next
// accept (after a pause, in case the failure repeats) and the periodic check.
void ServerCore::keep_serving(bool after_failure) {
    if (accepting_ == Accepting::idle && acceptor_ && endpoint_.is_listening()) {
        if (after_failure)
            pause_accepting_quietly();
        else
            accept_next();
    }
    // Armed whatever the timeouts: the send deadline holds for every connection.
    if (!timeout_check_armed_) schedule_timeout_check();
}

}  // namespace Tamvix::net
