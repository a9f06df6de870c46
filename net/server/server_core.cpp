// The server's lifecycle: construction, run, the network thread, stop and
// destruction, and what it reports about itself.
#include "net/server/server_core.h"

#include <utility>

#include "core/exceptions.h"
#include "net/exchange/guarded_call.h"
#include "net/transport/loop_tail.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

ServerCore::ServerCore(KeyPair server_keys, Config config)
    : ServerCore(std::move(server_keys), std::move(config), steady_ns) {}

ServerCore::ServerCore(KeyPair server_keys, Config config, MonotonicClock clock)
    : clock_(std::move(clock)),
      failure_log_(clock_),
      config_(std::move(config)),
      send_queue_limit_(send_queue_limit(config_.message_limits.max_ws_frame_size)),
      pre_session_bounds_(PreSessionBounds::for_this_process()),
      rate_limiter_(config_.rate_limit, clock_),
      step_(config_, std::make_shared<const KeyPair>(std::move(server_keys))),
      anchor_(std::make_shared<StreamAnchor<ServerCore>>(this)) {
    // The WebSocket library learns the host's byte order on its first frame,
    // in a static it does not guard; learnt here, before any network thread
    // runs, the first frames of several endpoints cannot race on it.
    (void)websocketpp::lib::net::_htonll(0);
    endpoint_.init_asio();
    endpoint_.set_reuse_addr(true);
    // The server drives accepting itself (server_accept.cpp), on the
    // listening socket that the library opens.
    endpoint_.set_tcp_pre_bind_handler([this](std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
        acceptor_ = std::move(acceptor);
        return std::error_code();
    });
    // Its answers to an upgrade name neither the library nor its version.
    endpoint_.set_user_agent("");
    // Not the socket-init handler: that one runs when the connection object
    // is made for the next accept, before its socket is open.
    endpoint_.set_tcp_pre_init_handler([this](connection_hdl hdl) { on_accepted(hdl); });
    endpoint_.set_fail_handler([this](connection_hdl hdl) { on_fail(hdl); });
    endpoint_.set_open_handler([this](connection_hdl hdl) { on_open(hdl); });
    endpoint_.set_close_handler([this](connection_hdl hdl) { on_close(hdl); });
    endpoint_.set_message_handler([this](connection_hdl hdl, message_ptr message) { on_message(hdl, message); });
    apply_ws_settings(endpoint_, config_, library_log_);
}

// By now the handle has stopped the server, and the network thread's loop
// has returned: this may run on that thread, as its last act.
ServerCore::~ServerCore() { streams_.close_all(); }

void ServerCore::close_for_good() {
    anchor_->release();
    if (!is_network_thread()) {
        stop();
        return;
    }
    // The thread cannot join itself: it carries the stop out once the
    // handler has returned, then frees the core and ends.
    start_stop();
    network_thread_.let_go();
}

void ServerCore::run(uint16_t port) {
    // A handler runs only on a server that runs or is stopping; the network
    // thread must not wait for the lock, which a stop() joining it may hold.
    const bool on_network_thread = is_network_thread();
    std::unique_lock<std::mutex> lifecycle(lifecycle_mutex_, std::defer_lock);
    if (!on_network_thread) lifecycle.lock();
    if (stopping_) throw LogicError("Server has been stopped.");
    if (on_network_thread || network_thread_.running())
        throw LogicError("Server is already running.");
    std::error_code error;
    endpoint_.listen(asio::ip::tcp::v6(), port, error);
    if (error) {
        std::error_code ignored;
        if (endpoint_.is_listening()) endpoint_.stop_listening(ignored);
        throw RuntimeError("Failed to listen on port " + std::to_string(port) + ": " + error.message() + ".");
    }
    std::error_code ignored;
    listening_port_ = endpoint_.get_local_endpoint(ignored).port();
    // The thread holds the core until its loop has returned.
    network_thread_.start([core = shared_from_this()] { core->server_thread_main(); });
}

// An exception that escapes a handler leaves the io loop, which then runs
// again: only stop() ends service. The loop returns once stop() has closed
// everything it had to watch.
void ServerCore::server_thread_main() {
    const LoopTail tail(endpoint_.get_io_service());
    for (bool after_failure = false;; after_failure = true) {
        bool returned = false;
        guarded(
            [&] {
                keep_serving(after_failure);
                endpoint_.run();
                returned = true;
            },
            [&](const char* what) { failure_log_.report(std::string("Server thread exception: ") + what); });
        if (returned) return;
    }
}

void ServerCore::stop() {
    // The network thread cannot wait for itself: it starts the shutdown,
    // which its loop carries out once the handler returns.
    if (is_network_thread()) {
        start_stop();
        return;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    start_stop();
    // The loop ends once every connection has closed (at worst after the
    // 100 ms close-handshake timeout) and on_close has run for each.
    network_thread_.wait();
}

void ServerCore::start_stop() {
    stopping_ = true;
    pending_.fail_all("Server is stopping");
    {
        // Nothing more is served on any open connection: their sessions
        // go at once, their connections are closed on the network thread
        // with all others. Those still upgrading are ended there.
        std::lock_guard<std::mutex> lock(records_mutex_);
        const int64_t now = now_ms();
        records_.for_each([&](const connection_hdl&, ConnectionRecord& record) {
            if (record.phase != Phase::upgrading) records_.enter(record, Phase::closing, now);
        });
    }
    identities_.clear();
    // The acceptor, the timer and the connections belong to the network
    // thread, which shuts them down itself: the WebSocket library does not
    // guard a connection's state against a close from another thread. It
    // comes after the requests were failed, so that a waiter learns that
    // the server stops rather than that its connection closed.
    asio::post(endpoint_.get_io_service(), [this] { shut_down_connections(); });
}

void ServerCore::shut_down_connections() {
    std::error_code ignored;
    if (endpoint_.is_listening()) endpoint_.stop_listening(ignored);
    end_accept_pause();
    listening_port_ = 0;
    if (timeout_timer_) {
        timeout_timer_->cancel();
        timeout_timer_.reset();
    }
    std::vector<connection_hdl> open;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        records_.for_each([&](const connection_hdl& hdl, const ConnectionRecord& record) {
            if (record.phase != Phase::upgrading) open.push_back(hdl);
        });
    }
    // Sessions included; one closing already refuses the close harmlessly.
    for (const connection_hdl& hdl : open) close_connection(hdl, kGoingAway, "Server shutdown");
    terminate_upgrading();
}

// A peer that never completes the upgrade would keep the loop alive until
// the library's open-handshake timeout; end those connections now. Their
// records go first: the failure that follows finds nothing left.
void ServerCore::terminate_upgrading() {
    std::vector<connection_hdl> upgrading;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        records_.for_each([&](const connection_hdl& hdl, const ConnectionRecord& record) {
            if (record.phase == Phase::upgrading) upgrading.push_back(hdl);
        });
        for (const connection_hdl& hdl : upgrading) records_.remove(hdl);
    }
    terminate_connections(upgrading);
}

// Ends connections at once, without a close handshake: an upgrading one
// fails, an open one closes.
void ServerCore::terminate_connections(const std::vector<connection_hdl>& handles) {
    for (const connection_hdl& hdl : handles) {
        std::error_code error;
        server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
        if (!error && connection)
            connection->terminate(websocketpp::error::make_error_code(websocketpp::error::operation_canceled));
    }
}

void ServerCore::close_connection(connection_hdl hdl, uint16_t code, const std::string& reason) {
    std::error_code ignored;  // the connection may be gone or closing already
    endpoint_.close(hdl, code, reason, ignored);
}

uint16_t ServerCore::listening_port() { return listening_port_.load(); }

// From the record, which has it from the accept on: any thread may ask, and
// a connection reference taken here could be the last one, and end the
// connection on the caller's thread.
std::string ServerCore::get_remote_ip(connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    const ConnectionRecord* record = records_.find(hdl);
    return record != nullptr ? record->remote_address : "unknown";
}

// On the network thread, which the connection belongs to.
std::string ServerCore::remote_endpoint(connection_hdl hdl) {
    try {
        std::error_code error;
        server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
        if (error || !connection) return "unknown";
        return connection->get_remote_endpoint();
    } catch (const std::exception&) {
        return "unknown";
    }
}

ServerCore::TableSizes ServerCore::table_sizes() {
    TableSizes sizes{};
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        sizes.sessions = records_.count(Phase::authenticated);
        sizes.anon_sessions = records_.count(Phase::anonymous);
        // The connections whose hello the handshake timeout waits for.
        const TimeoutConfig& timeouts = config_.timeouts;
        if (timeouts.enabled && timeouts.handshake_ms != 0)
            sizes.handshake_start_times = records_.count(Phase::awaiting_hello);
        sizes.open_connections = records_.size() - records_.count(Phase::upgrading);
        sizes.upgrading = records_.count(Phase::upgrading);
        sizes.upgrading_visits = records_.visits();
        sizes.pre_session = records_.pre_session();
        sizes.admitted = records_.admitted();
        sizes.rate_limiter_buckets =
            records_.count_if([](const ConnectionRecord& record) { return record.message_bucket.started; });
    }
    sizes.identities = identities_.identity_count();
    sizes.connection_identities = identities_.connection_count();
    sizes.pending_connections = pending_.connection_count();
    sizes.stream_connections = streams_.connection_count();
    sizes.streams = streams_.stream_count();
    sizes.rate_limiter_addresses = rate_limiter_.address_count();
    sizes.active_connections = rate_limiter_.active_connections();
    return sizes;
}

}  // namespace Tamvix::net
