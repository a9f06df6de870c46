// The server's admission control: accepting, what it checks when a
// connection is accepted, upgrades and opens, what it removes when one
// closes, and the periodic check of handshake and idle timeouts.
#include <algorithm>
#include <utility>

#include "net/server_internal.h"
#include "net/ws_server_wrapper.h"

namespace Tamvix::net {

using namespace server_detail;

namespace {

// Pauses of accepting while the system has no descriptor or memory to give:
// the first, and the longest that doubling them reaches.
constexpr uint32_t kFirstAcceptPauseMs = 10;
constexpr uint32_t kLongestAcceptPauseMs = 640;

}  // namespace

// The library's own accept loop tries again at once after any failure: out
// of descriptors it would spin, writing a line per try, while the peers
// already waiting stay unserved. This one pauses instead.
void WsServerWrapper::accept_next() {
    if (!acceptor_ || !endpoint_.is_listening()) {
        acceptor_.reset();  // stop() closed it
        return;
    }
    server_type::connection_ptr connection = endpoint_.get_connection();
    if (!connection) {
        pause_accepting(std::make_error_code(std::errc::not_enough_memory), false);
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

void WsServerWrapper::on_accept(const server_type::connection_ptr& connection, const std::error_code& error) {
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
        pause_accepting(error, false);
        return;
    }
    accept_pause_ms_ = 0;
    connection->start();
    accept_next();
}

// Peers keep arriving in the listening queue meanwhile; when descriptors
// are free again they are accepted in their order.
void WsServerWrapper::pause_accepting(const std::error_code& error, bool quietly) {
    accept_pause_ms_ =
        accept_pause_ms_ == 0 ? kFirstAcceptPauseMs : std::min(2 * accept_pause_ms_, kLongestAcceptPauseMs);
    if (!quietly)
        failure_log_.report("Accepting paused for " + std::to_string(accept_pause_ms_) + " ms: " + error.message());
    accept_pause_timer_ =
        endpoint_.set_timer(accept_pause_ms_, [this](const std::error_code& ended) { on_accept_pause_end(ended); });
    accepting_ = Accepting::paused;
}

void WsServerWrapper::on_accept_pause_end(const std::error_code& error) {
    if (accepting_ != Accepting::paused) return;
    accepting_ = Accepting::idle;
    accept_pause_timer_.reset();
    if (!error) accept_next();
}

// A pause must not hold up the end of the io loop once stop() has closed
// the listening socket.
void WsServerWrapper::end_accept_pause() {
    if (accept_pause_timer_) accept_pause_timer_->cancel();
}

// Arms what an exception out of a handler may have left unarmed: the next
// accept (after a pause, in case the failure repeats) and the periodic check.
void WsServerWrapper::keep_serving(bool after_failure) {
    if (accepting_ == Accepting::idle && acceptor_ && endpoint_.is_listening()) {
        if (after_failure)
            pause_accepting({}, true);
        else
            accept_next();
    }
    // Armed whatever the timeouts: the send deadline holds for every connection.
    if (!timeout_check_armed_) schedule_timeout_check();
}

// Only the protocol's own WebSocket version is upgraded: the library also
// speaks older drafts, whose frames it reads without the message limit.
bool WsServerWrapper::validate_upgrade(connection_hdl hdl) {
    std::error_code error;
    server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    if (error || !connection) return false;
    if (connection->get_request_header("Sec-WebSocket-Version") == "13") return true;
    connection->set_status(websocketpp::http::status_code::upgrade_required);
    connection->replace_header("Sec-WebSocket-Version", "13");
    return false;
}

// Runs once the socket is accepted, before anything is read from it.
void WsServerWrapper::on_accepted(connection_hdl hdl) {
    // Small messages must not wait for Nagle's algorithm.
    std::error_code error;
    server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    if (!error && connection) connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), error);
    upgrading_.insert(hdl);
    // Accepted by the system before stop() closed the acceptor, but handed
    // over after its shut-down pass: end it as soon as its start is done.
    if (stopping_) asio::post(endpoint_.get_io_service(), [this] { terminate_upgrading(); });
}

void WsServerWrapper::on_fail(connection_hdl hdl) { upgrading_.erase(hdl); }

void WsServerWrapper::on_open(connection_hdl hdl) {
    upgrading_.erase(hdl);
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        open_connections_.insert(hdl);
    }
    if (stopping_) {
        close_connection(hdl, kGoingAway, "Server shutdown");
        return;
    }
    const std::string ip = address_key(get_remote_ip(hdl));
    if (config_.rate_limit.enabled) {
        if (!rate_limiter_.check_connection_rate(ip)) {
            close_connection(hdl, kPolicyViolation, "Connection rate limit exceeded");
            return;
        }
        rate_limiter_.record_connection(ip);
    }
    const ConnectionLimitConfig& limits = config_.connection_limits;
    if (limits.enabled && limits.max_total != 0 && rate_limiter_.active_connections() >= limits.max_total) {
        close_connection(hdl, kPolicyViolation, "Max connections reached");
        return;
    }
    if (config_.timeouts.enabled && config_.timeouts.handshake_ms != 0) {
        std::lock_guard<std::mutex> lock(handshake_mutex_);
        handshake_start_times_[hdl] = steady_ms();
    }
    if (const auto callback = on_open_callback_.load()) run_connection_callback(*callback, hdl, "Open callback failed: ");
}

void WsServerWrapper::on_close(connection_hdl hdl) {
    // First, while the connection's session and identity are still known.
    if (const auto callback = on_close_callback_.load())
        run_connection_callback(*callback, hdl, "Close callback failed: ");
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (SessionMap* map : {&sessions_, &anon_sessions_}) {
            const auto entry = map->find(hdl);
            if (entry == map->end()) continue;
            rate_limiter_.unregister_connection(entry->second.connection_id,
                                                address_key(entry->second.remote_address));
            map->erase(entry);
        }
    }
    identities_.unbind(hdl);
    streams_.close(hdl);
    pending_.fail(hdl, "Client disconnected");
    {
        std::lock_guard<std::mutex> lock(handshake_mutex_);
        handshake_start_times_.erase(hdl);
    }
    std::lock_guard<std::mutex> lock(open_mutex_);
    open_connections_.erase(hdl);
}

void WsServerWrapper::run_connection_callback(const ConnectionCallback& callback, connection_hdl hdl,
                                              const char* prefix) {
    // A failing application callback must not end the io loop and with it the server.
    try {
        callback(hdl);
    } catch (const std::exception& error) {
        failure_log_.report(prefix + std::string(error.what()));
    }
}

void WsServerWrapper::set_on_open_callback(ConnectionCallback callback) {
    on_open_callback_.store(share_handler(std::move(callback)));
}

void WsServerWrapper::set_on_close_callback(ConnectionCallback callback) {
    on_close_callback_.store(share_handler(std::move(callback)));
}

void WsServerWrapper::schedule_timeout_check() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    if (stopping_) return;
    const uint32_t interval =
        config_.timeouts.enabled && config_.timeouts.check_interval_ms != 0 ? config_.timeouts.check_interval_ms : 5000;
    timeout_timer_ = endpoint_.set_timer(interval, [this](const std::error_code& error) { on_timeout_timer(error); });
    timeout_check_armed_ = true;
}

void WsServerWrapper::on_timeout_timer(const std::error_code& error) {
    timeout_check_armed_ = false;
    if (error || stopping_) return;
    check_timeouts();
    schedule_timeout_check();
}

void WsServerWrapper::check_timeouts() {
    const int64_t now = steady_ms();
    close_stalled_senders(now);
    const TimeoutConfig& timeouts = config_.timeouts;
    if (timeouts.enabled && timeouts.idle_ms != 0) {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (SessionMap* map : {&sessions_, &anon_sessions_})
            for (const auto& [hdl, state] : *map)
                if (state.last_activity_ms > 0 && now - state.last_activity_ms > int64_t{timeouts.idle_ms})
                    close_connection(hdl, kPolicyViolation, "Idle timeout");
    }
    if (timeouts.enabled && timeouts.handshake_ms != 0) {
        std::lock_guard<std::mutex> lock(handshake_mutex_);
        for (auto entry = handshake_start_times_.begin(); entry != handshake_start_times_.end();) {
            if (now - entry->second > int64_t{timeouts.handshake_ms}) {
                close_connection(entry->first, kPolicyViolation, "Handshake timeout");
                entry = handshake_start_times_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    rate_limiter_.cleanup();
    // A flood that has ended still gets its count of left-out lines written.
    failure_log_.flush();
    upgrading_.sweep();
}

}  // namespace Tamvix::net

namespace Tamvix::net {

// A peer that has stopped reading holds its queue's memory for as long as
// the bound lets it; past the send deadline it is let go.
void WsServerWrapper::close_stalled_senders(int64_t now) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (SessionMap* map : {&sessions_, &anon_sessions_})
        for (const auto& [hdl, state] : *map)
            if (state.outgoing->stalled(now)) close_connection(hdl, kPolicyViolation, "Send queue full");
}

}  // namespace Tamvix::net
