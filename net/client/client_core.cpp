// The client's lifecycle: construction, connect, the client thread, the
// phase its connection is in, disconnect and the end of the connection,
// destruction, and what it reports about itself.
#include "net/client/client_core.h"

#include <utility>

#include "core/exceptions.h"
#include "net/exchange/guarded_call.h"
#include "net/transport/loop_tail.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

ClientCore::ClientCore(KeyPair server_key, Config config)
    : config_(std::move(config)),
      session_(std::make_unique<Session>(Role::CLIENT, std::move(server_key), config_.supported_versions)),
      step_(config_),
      anchor_(std::make_shared<StreamAnchor<ClientCore>>(this)) {
    endpoint_.init_asio();
    // The socket is open only once the TCP connection stands: an option
    // set earlier, when the socket object is made, fails and would be lost.
    endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) { on_tcp_connected(hdl); });
    endpoint_.set_open_handler([this](websocketpp::connection_hdl hdl) { on_open(hdl); });
    endpoint_.set_close_handler([this](websocketpp::connection_hdl hdl) { on_end(hdl); });
    endpoint_.set_fail_handler([this](websocketpp::connection_hdl hdl) { on_fail(hdl); });
    endpoint_.set_message_handler(
        [this](websocketpp::connection_hdl hdl, message_ptr message) { on_message(hdl, message); });
    apply_ws_settings(endpoint_, config_, library_log_);
}

// By now the handle has disconnected, and the client thread's loop has
// returned: this may run on that thread, as its last act.
ClientCore::~ClientCore() { streams_.close_all(); }

void ClientCore::close_for_good() {
    anchor_->release();
    if (!on_client_thread()) {
        disconnect();
        return;
    }
    // The thread cannot join itself. It closes an open connection and ends
    // once the close is done; otherwise its loop stops after this handler.
    pending_.fail_all("Client disconnected");
    close_for_disconnect();
    client_thread_.let_go();
}

namespace {

// The library puts the URI's host and resource into the request line and
// the Host header as they stand: a control character or a space there
// would split or extend the request.
bool fit_for_request(const std::string& uri) {
    for (const char c : uri) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

void ClientCore::connect(const std::string& uri) {
    // The client thread exists only because connect() has run; it must not
    // wait for the lock, which a disconnect() waiting for it may hold.
    if (on_client_thread()) throw LogicError("Client can connect only once.");
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (phase() != ClientPhase::idle) throw LogicError("Client can connect only once.");
    std::error_code error;
    client_type::connection_ptr connection;
    if (fit_for_request(uri)) connection = endpoint_.get_connection(uri, error);
    // An empty host would connect to the local host.
    if (!error && (!connection || connection->get_uri()->get_host().empty()))
        error = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);
    // A URI the client cannot use must not look like success.
    if (error) throw RuntimeError("Could not create connection: " + error.message());
    enter(ClientPhase::connecting);
    outgoing_ = connection->writer();
    outgoing_->configure(send_queue_limit(config_.message_limits.max_ws_frame_size), steady_ns);
    try {
        endpoint_.connect(connection);
        connection_ = connection->get_handle();
        arm_timers();
        // The connection is the client thread's from here: the last
        // reference to it must not be this thread's.
        connection.reset();
        // The thread holds the core until its loop has returned.
        client_thread_.start([core = shared_from_this()] { core->run_client(); });
    } catch (const std::exception& failure) {
        failure_log_.report(std::string("Connection failed: ") + failure.what());
        enter(ClientPhase::closed);
    }
}

void ClientCore::run_client() {
    // A close posted by disconnect() after the loop never runs, so the loop's
    // end closes the connection's account, also when the thread is ended by
    // force (pthread_exit, a Python interpreter that finalises) and unwinds.
    struct ClosedAtEnd {
        ClientCore& client;
        ~ClosedAtEnd() { client.enter(ClientPhase::closed); }
    } closed_at_end{*this};
    const LoopTail tail(endpoint_.get_io_service());
    // An exception that leaves the loop (a disconnect callback that throws)
    // ends the thread.
    guarded([&] { endpoint_.run(); },
            [&](const char* what) { failure_log_.report(std::string("Client thread exception: ") + what); });
}

bool ClientCore::on_client_thread() const { return client_thread_.is_current(); }

void ClientCore::enter(ClientPhase phase) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    enter_locked(phase);
}

void ClientCore::enter_locked(ClientPhase phase) {
    if (phase <= phase_) return;
    phase_ = phase;
    if (phase == ClientPhase::closed) phase_closed_.notify_all();
}

ClientPhase ClientCore::phase() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return phase_;
}

void ClientCore::wait_closed() {
    std::unique_lock<std::mutex> lock(send_mutex_);
    phase_closed_.wait(lock, [this] { return phase_ == ClientPhase::closed; });
}

void ClientCore::disconnect() {
    // The client thread cannot wait for itself: it starts the close, the
    // loop completes it, and a later disconnect() or the destructor joins
    // the thread. It knows itself by its id, which the thread stores as it
    // starts: connect() may still hold the lock that disconnect() takes.
    if (on_client_thread()) {
        start_close();
        return;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (!client_thread_.running()) return;
    pending_.fail_all("Client disconnected");
    // The connection belongs to the client thread: a close made here would
    // queue its frame behind a running handler, and stopping the loop would
    // then drop it. The close waits its turn there instead, after the
    // handler, and the close handshake bounds the rest.
    asio::post(endpoint_.get_io_service(), [this] { close_for_disconnect(); });
    wait_closed();
    endpoint_.stop();
    client_thread_.wait();
    // A request stored while the close was under way has no one left to fail it.
    pending_.fail_all("Client disconnected");
}

// On the client thread. An open connection is closed, and ends in on_end;
// one still opening is given up by stopping the loop, here on its own
// thread, which leaves no moment in which the attempt could still open.
void ClientCore::close_for_disconnect() {
    if (is_open(phase_)) {
        start_close();
        return;
    }
    endpoint_.stop();
    enter(ClientPhase::closed);
}

// The client thread's disconnect: on_end follows once the close completes.
void ClientCore::start_close() {
    pending_.fail_all("Client disconnected");
    if (phase_ != ClientPhase::awaiting_hello && phase_ != ClientPhase::ready) return;  // not open, or closing
    enter(ClientPhase::closing);
    std::error_code ignored;  // the connection may be closing already
    endpoint_.close(connection_, kGoingAway, "", ignored);
}

// The close of an open connection and the failure of an attempt end alike.
void ClientCore::on_end(websocketpp::connection_hdl) {
    enter(ClientPhase::closed);
    cancel_timers();
    pending_.fail_all("Client disconnected");
    streams_.close_all();  // nothing can reach them any more
    // Not guarded: an exception of it leaves the loop and ends the thread.
    if (const auto callback = on_disconnect_callback_.load()) (*callback)();
}

ClientCore::TableSizes ClientCore::table_sizes() const {
    return {pending_.connection_count(), streams_.connection_count(), streams_.stream_count()};
}

}  // namespace Tamvix::net
