// The server's admission control: what it checks when a connection is
// accepted and opens, what it removes when one closes, and the periodic
// check of handshake and idle timeouts.
#include <utility>

#include "core/diagnostic.h"
#include "net/server_internal.h"
#include "net/ws_server_wrapper.h"

namespace Tamvix::net {

using namespace server_detail;

// Runs once the socket is accepted, before anything is read from it.
void WsServerWrapper::on_accepted(connection_hdl hdl) {
    // Small messages must not wait for Nagle's algorithm.
    std::error_code error;
    server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    if (!error && connection) connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), error);
    // A connection that ends without an open or a failure (a plain HTTP
    // request) leaves its handle behind; drop those as others arrive.
    for (auto entry = upgrading_.begin(); entry != upgrading_.end();)
        entry = entry->expired() ? upgrading_.erase(entry) : std::next(entry);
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
        diagnostic(prefix + std::string(error.what()));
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
    if (stopping_ || !config_.timeouts.enabled) return;
    const uint32_t interval = config_.timeouts.check_interval_ms != 0 ? config_.timeouts.check_interval_ms : 5000;
    timeout_timer_ = endpoint_.set_timer(interval, [this](const std::error_code& error) { on_timeout_timer(error); });
}

void WsServerWrapper::on_timeout_timer(const std::error_code& error) {
    if (error || stopping_) return;
    check_timeouts();
    schedule_timeout_check();
}

void WsServerWrapper::check_timeouts() {
    const int64_t now = steady_ms();
    const TimeoutConfig& timeouts = config_.timeouts;
    if (timeouts.idle_ms != 0) {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (SessionMap* map : {&sessions_, &anon_sessions_})
            for (const auto& [hdl, state] : *map)
                if (state.last_activity_ms > 0 && now - state.last_activity_ms > int64_t{timeouts.idle_ms})
                    close_connection(hdl, kPolicyViolation, "Idle timeout");
    }
    if (timeouts.handshake_ms != 0) {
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
}

}  // namespace Tamvix::net
