#include "net/ws_server_wrapper.h"

#include <chrono>
#include <utility>

#include "core/diagnostic.h"
#include "core/exceptions.h"
#include "net/packets.h"
#include "net/ws_settings.h"

namespace Tamvix::net {

namespace {

constexpr uint16_t kPolicyViolation = websocketpp::close::status::policy_violation;  // 1008
constexpr uint16_t kGoingAway = websocketpp::close::status::going_away;              // 1001

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The per-address limits count hosts, not connections: every connection
// comes from a new source port, so the key is the address without it.
std::string address_key(const std::string& remote) {
    const size_t colon = remote.rfind(':');
    if (colon == std::string::npos || colon + 1 == remote.size()) return remote;
    for (size_t i = colon + 1; i < remote.size(); ++i)
        if (remote[i] < '0' || remote[i] > '9') return remote;
    return remote.substr(0, colon);
}

void fail_all(std::map<uint32_t, std::promise<Payload>>& requests, const char* reason) {
    for (auto& [id, promise] : requests) promise.set_exception(std::make_exception_ptr(RuntimeError(reason)));
    requests.clear();
}

}  // namespace

// ---- Lifecycle -------------------------------------------------------------

WsServerWrapper::WsServerWrapper(KeyPair server_keys, Config config)
    : config_(std::move(config)),
      rate_limiter_(config_.rate_limit),
      server_keys_(std::move(server_keys)),
      anchor_(std::make_shared<StreamAnchor<WsServerWrapper>>(this)) {
    // The WebSocket library learns the host's byte order on its first frame,
    // in a static it does not guard; learnt here, before any network thread
    // runs, the first frames of several endpoints cannot race on it.
    (void)websocketpp::lib::net::_htonll(0);
    endpoint_.init_asio();
    endpoint_.set_reuse_addr(true);
    // Not the socket-init handler: that one runs when the connection object
    // is made for the next accept, before its socket is open.
    endpoint_.set_tcp_pre_init_handler([this](connection_hdl hdl) { on_accepted(hdl); });
    endpoint_.set_fail_handler([this](connection_hdl hdl) { on_fail(hdl); });
    endpoint_.set_open_handler([this](connection_hdl hdl) { on_open(hdl); });
    endpoint_.set_close_handler([this](connection_hdl hdl) { on_close(hdl); });
    endpoint_.set_message_handler([this](connection_hdl hdl, message_ptr message) { on_message(hdl, message); });
    apply_ws_settings(endpoint_, config_, library_log_);
}

WsServerWrapper::~WsServerWrapper() {
    anchor_->release();
    stop();
    for (auto& [hdl, streams] : streams_)
        for (auto& [id, stream] : streams) stream->release_handlers();
}

void WsServerWrapper::run(uint16_t port) {
    if (stopping_) throw LogicError("Server has been stopped.");
    if (server_thread_ && server_thread_->joinable()) throw LogicError("Server is already running.");
    std::error_code error;
    endpoint_.listen(asio::ip::tcp::v6(), port, error);
    if (!error) endpoint_.start_accept(error);
    if (error) {
        std::error_code ignored;
        if (endpoint_.is_listening()) endpoint_.stop_listening(ignored);
        throw RuntimeError("Failed to listen on port " + std::to_string(port) + ": " + error.message() + ".");
    }
    std::error_code ignored;
    listening_port_ = endpoint_.get_local_endpoint(ignored).port();
    server_thread_ = std::make_unique<std::thread>([this] { server_thread_main(); });
}

void WsServerWrapper::server_thread_main() {
    server_thread_id_ = std::this_thread::get_id();
    try {
        const TimeoutConfig& timeouts = config_.timeouts;
        if (timeouts.enabled && (timeouts.handshake_ms != 0 || timeouts.idle_ms != 0)) schedule_timeout_check();
        endpoint_.run();
    } catch (const std::exception& error) {
        diagnostic(std::string("Server thread exception: ") + error.what());
    }
}

void WsServerWrapper::stop() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        for (auto& [hdl, requests] : pending_requests_) fail_all(requests, "Server is stopping");
        pending_requests_.clear();
    }
    {
        // Their connections are closed on the network thread with all others.
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        sessions_.clear();
        anon_sessions_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(identity_mutex_);
        identity_to_connection_.clear();
        connection_to_identity_.clear();
    }
    // The acceptor, the timer and the connections belong to the network
    // thread, which shuts them down itself: the WebSocket library does not
    // guard a connection's state against a close from another thread. It
    // comes after the requests were failed, so that a waiter learns that
    // the server stops rather than that its connection closed.
    asio::post(endpoint_.get_io_service(), [this] { shut_down_connections(); });
    // The loop ends once every connection has closed (at worst after the
    // 100 ms close-handshake timeout) and on_close has run for each.
    if (server_thread_ && server_thread_->joinable() && std::this_thread::get_id() != server_thread_id_) {
        server_thread_->join();
        server_thread_id_ = std::thread::id();  // a later thread may be given the same id
    }
}

void WsServerWrapper::shut_down_connections() {
    std::error_code ignored;
    if (endpoint_.is_listening()) endpoint_.stop_listening(ignored);
    listening_port_ = 0;
    {
        std::lock_guard<std::mutex> lock(timer_mutex_);
        if (timeout_timer_) {
            timeout_timer_->cancel();
            timeout_timer_.reset();
        }
    }
    HdlSet open;
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        open = open_connections_;
    }
    // Sessions included; one closing already refuses the close harmlessly.
    for (const connection_hdl& hdl : open) close_connection(hdl, kGoingAway, "Server shutdown");
    terminate_upgrading();
}

// A peer that never completes the upgrade would keep the loop alive until
// the library's open-handshake timeout; end those connections now.
void WsServerWrapper::terminate_upgrading() {
    const HdlSet upgrading = std::exchange(upgrading_, {});
    for (const connection_hdl& hdl : upgrading) {
        std::error_code error;
        server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
        if (!error && connection)
            connection->terminate(websocketpp::error::make_error_code(websocketpp::error::operation_canceled));
    }
}

uint16_t WsServerWrapper::listening_port() { return listening_port_.load(); }

std::string WsServerWrapper::get_remote_ip(connection_hdl hdl) {
    try {
        std::error_code error;
        server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
        if (error || !connection) return "unknown";
        return connection->get_remote_endpoint();
    } catch (const std::exception&) {
        return "unknown";
    }
}

WsServerWrapper::TableSizes WsServerWrapper::table_sizes() {
    TableSizes sizes{};
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        sizes.sessions = sessions_.size();
        sizes.anon_sessions = anon_sessions_.size();
    }
    {
        std::lock_guard<std::mutex> lock(handshake_mutex_);
        sizes.handshake_start_times = handshake_start_times_.size();
    }
    {
        std::lock_guard<std::mutex> lock(identity_mutex_);
        sizes.identities = identity_to_connection_.size();
        sizes.connection_identities = connection_to_identity_.size();
    }
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        sizes.pending_connections = pending_requests_.size();
    }
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        sizes.stream_connections = streams_.size();
    }
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        sizes.open_connections = open_connections_.size();
    }
    sizes.rate_limiter_addresses = rate_limiter_.address_count();
    sizes.rate_limiter_buckets = rate_limiter_.bucket_count();
    sizes.active_connections = rate_limiter_.active_connections();
    return sizes;
}

void WsServerWrapper::close_connection(connection_hdl hdl, uint16_t code, const std::string& reason) {
    std::error_code ignored;  // the connection may be gone or closing already
    endpoint_.close(hdl, code, reason, ignored);
}

// ---- Admission, open and close ----------------------------------------------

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
    {
        std::lock_guard<std::mutex> lock(identity_mutex_);
        const auto entry = connection_to_identity_.find(hdl);
        if (entry != connection_to_identity_.end()) {
            const auto owner = identity_to_connection_.find(entry->second);
            // A later connection with the same identity keeps its entry.
            if (owner != identity_to_connection_.end() && !owner->second.owner_before(hdl) &&
                !hdl.owner_before(owner->second))
                identity_to_connection_.erase(owner);
            connection_to_identity_.erase(entry);
        }
    }
    std::map<uint32_t, std::shared_ptr<Stream>> closed_streams;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        const auto entry = streams_.find(hdl);
        if (entry != streams_.end()) {
            closed_streams = std::move(entry->second);
            streams_.erase(entry);
        }
    }
    // Their callbacks may be the application's: released with no lock held.
    for (auto& [id, stream] : closed_streams) stream->release_handlers();
    closed_streams.clear();
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        const auto entry = pending_requests_.find(hdl);
        if (entry != pending_requests_.end()) {
            fail_all(entry->second, "Client disconnected");
            pending_requests_.erase(entry);
        }
    }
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

// ---- Timeouts ----------------------------------------------------------------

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
}

// ---- Handshake and identities -------------------------------------------------

void WsServerWrapper::on_message(connection_hdl hdl, message_ptr message) {
    if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
    const std::string& raw = message->get_payload();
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

// Every binary message of a connection without a session is its hello; a
// hello that fails closes the connection, so each connection gets one attempt.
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
                admit_session(hdl, std::move(session), remote, Kind::authenticated);
                std::lock_guard<std::mutex> lock(identity_mutex_);
                identity_to_connection_[identity] = hdl;
                connection_to_identity_[hdl] = identity;
            }
        } else {
            admit_session(hdl, std::move(session), remote, Kind::anonymous);
        }
        std::lock_guard<std::mutex> lock(handshake_mutex_);
        handshake_start_times_.erase(hdl);
    } catch (const std::exception& error) {
        diagnostic(std::string("Handshake failed: ") + error.what());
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
    map.emplace(hdl, ConnectionState{std::move(session), id, remote, steady_ms()});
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

// ---- Established connections --------------------------------------------------

void WsServerWrapper::handle_packet(connection_hdl hdl, const std::string& packet) {
    Kind kind = Kind::authenticated;
    Payload payload;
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
        if (config_.rate_limit.enabled && !rate_limiter_.check_message_rate(state.connection_id)) {
            close_connection(hdl, kPolicyViolation, "Message rate limit exceeded");
            return;
        }
        try {
            payload = open_packet(state.session, packet);
            const MessageLimitConfig& limits = config_.message_limits;
            if (limits.enabled && limits.max_decrypted_payload != 0 &&
                payload.parameters.size() > limits.max_decrypted_payload) {
                close_connection(hdl, kPolicyViolation, "Payload too large");
                return;
            }
            if (config_.rate_limit.enabled) rate_limiter_.record_message(state.connection_id);
            state.last_activity_ms = steady_ms();
        } catch (const std::exception& error) {
            report_message_failure(kind, error);
            return;
        }
    }
    // One bad packet costs only itself: the connection stays open.
    try {
        route_payload(hdl, std::move(payload), kind);
    } catch (const std::exception& error) {
        report_message_failure(kind, error);
    }
}

void WsServerWrapper::report_message_failure(Kind kind, const std::exception& error) {
    diagnostic((kind == Kind::authenticated ? "Decryption failed for authenticated session: "
                                            : "Decryption failed for anonymous session: ") +
               std::string(error.what()));
}

void WsServerWrapper::route_payload(connection_hdl hdl, Payload payload, Kind kind) {
    const ReservedOpcodes& ops = config_.opcodes;
    const uint16_t op = payload.op_code;
    if (op == ops.RESPONSE) {
        handle_response(hdl, payload, kind);
    } else if (op == ops.STREAM_START) {
        handle_stream_start(hdl, payload, kind);
    } else if (op == ops.STREAM_DATA) {
        StreamData chunk = take_stream_data(std::move(payload));
        if (auto stream = find_stream(hdl, chunk.stream_id, false)) stream->dispatch_data(std::move(chunk.data));
    } else if (op == ops.STREAM_END) {
        PayloadReader reader(payload);
        if (auto stream = find_stream(hdl, reader.read_uint32(), false)) stream->dispatch_end();
    } else if (op == ops.STREAM_CANCEL) {
        PayloadReader reader(payload);
        if (auto stream = find_stream(hdl, reader.read_uint32(), true)) {
            stream->dispatch_cancel();
            stream->release_handlers();  // it has left the table and receives nothing more
        }
    } else {
        dispatch_payload(hdl, std::move(payload), kind);
    }
}

void WsServerWrapper::dispatch_payload(connection_hdl hdl, Payload payload, Kind kind) {
    HandlerTables& table = tables(kind);
    std::shared_ptr<const RequestHandler> request_handler;
    std::shared_ptr<const OpHandler> handler;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto request = table.request_handlers.find(payload.op_code);
        if (request != table.request_handlers.end()) {
            request_handler = request->second;
        } else {
            const auto op = table.op_handlers.find(payload.op_code);
            handler = op != table.op_handlers.end() ? op->second : table.default_handler;
        }
    }
    if (request_handler) {
        if (!*request_handler) return;
        PayloadReader reader(payload);
        const uint32_t request_id = reader.read_uint32();
        const Payload response = (*request_handler)(hdl, reader);
        if (kind == Kind::authenticated)
            send_response(hdl, request_id, response);
        else
            send_anonymous(hdl, response_payload(request_id, response));
        return;
    }
    if (handler && *handler) (*handler)(hdl, std::move(payload));
}

void WsServerWrapper::handle_response(connection_hdl hdl, const Payload& payload, Kind kind) {
    PayloadReader reader(payload);
    const uint32_t request_id = reader.read_uint32();
    Payload response = Payload::deserialize(reader.read_bytes());
    const bool anonymous = kind == Kind::anonymous;
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const auto connection = pending_requests_.find(hdl);
    if (connection == pending_requests_.end()) {
        diagnostic(anonymous ? "[SERVER] Received anonymous response for unknown connection"
                             : "[SERVER] Received response for unknown connection");
        return;
    }
    const auto request = connection->second.find(request_id);
    if (request == connection->second.end()) {
        diagnostic((anonymous ? "[SERVER] Received anonymous response for unknown request ID: "
                              : "[SERVER] Received response for unknown request ID: ") +
                   std::to_string(request_id));
        return;
    }
    request->second.set_value(std::move(response));
    connection->second.erase(request);
}

void WsServerWrapper::register_op_handler(uint16_t op_code, OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(handlers_.mutex);
    handlers_.op_handlers[op_code].swap(entry);
}

void WsServerWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    auto entry = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(handlers_.mutex);
    handlers_.request_handlers[op_code].swap(entry);
}

void WsServerWrapper::set_default_payload_handler(OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(handlers_.mutex);
    handlers_.default_handler.swap(entry);
}

void WsServerWrapper::set_on_payload_callback(OpHandler handler) { set_default_payload_handler(std::move(handler)); }

void WsServerWrapper::register_anon_op_handler(uint16_t op_code, OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(anon_handlers_.mutex);
    anon_handlers_.op_handlers[op_code].swap(entry);
}

void WsServerWrapper::register_anon_request_handler(uint16_t op_code, RequestHandler handler) {
    auto entry = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(anon_handlers_.mutex);
    anon_handlers_.request_handlers[op_code].swap(entry);
}

void WsServerWrapper::set_anon_default_payload_handler(OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(anon_handlers_.mutex);
    anon_handlers_.default_handler.swap(entry);
}

// ---- Sending and requests ------------------------------------------------------

WsServerWrapper::ConnectionState* WsServerWrapper::find_ready(connection_hdl hdl, bool anonymous_only) {
    if (!anonymous_only) {
        const auto entry = sessions_.find(hdl);
        if (entry != sessions_.end() && entry->second.session.is_handshake_complete()) return &entry->second;
    }
    const auto entry = anon_sessions_.find(hdl);
    if (entry != anon_sessions_.end() && entry->second.session.is_handshake_complete()) return &entry->second;
    return nullptr;
}

// Runs under sessions_mutex_: taking the next counter and handing the
// packet to the WebSocket layer is one step, so packets leave in order.
void WsServerWrapper::transmit(connection_hdl hdl, ConnectionState& state, const Payload& payload,
                               const char* error_prefix) {
    try {
        seal_and_send(endpoint_, hdl, state.session, payload);
    } catch (const std::exception& error) {
        diagnostic(error_prefix + std::string(error.what()));
    }
}

void WsServerWrapper::send(connection_hdl hdl, const Payload& payload) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    ConnectionState* state = find_ready(hdl, false);
    if (state == nullptr) throw LogicError("Session not ready for sending data.");
    transmit(hdl, *state, payload, "Error sending packet: ");
}

void WsServerWrapper::send_anonymous(connection_hdl hdl, const Payload& payload) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    ConnectionState* state = find_ready(hdl, true);
    if (state == nullptr) throw LogicError("Anonymous session not ready for sending data.");
    transmit(hdl, *state, payload, "Error sending packet to anonymous session: ");
}

Payload WsServerWrapper::response_payload(uint32_t request_id, const Payload& response) const {
    return PayloadBuilder(config_.opcodes.RESPONSE).add_param(request_id).add_param(response.serialize()).build();
}

void WsServerWrapper::send_response(connection_hdl hdl, uint32_t request_id, const Payload& payload) {
    send(hdl, response_payload(request_id, payload));
}

void WsServerWrapper::send_to_identity(const PublicKey& identity, const Payload& payload) {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    const auto entry = identity_to_connection_.find(identity);
    if (entry == identity_to_connection_.end()) throw LogicError("Identity is not connected.");
    send(entry->second, payload);
}

std::future<Payload> WsServerWrapper::async_request(connection_hdl hdl, const Payload& payload) {
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        if (find_ready(hdl, false) == nullptr) throw LogicError("Session not ready for sending requests.");
    }
    const uint32_t request_id = next_request_id_.fetch_add(1);
    Payload request = PayloadBuilder(payload.op_code).add_param(request_id).build();
    request.parameters.insert(request.parameters.end(), payload.parameters.begin(), payload.parameters.end());

    std::promise<Payload> promise;
    std::future<Payload> future = promise.get_future();
    {
        // Stored before the request leaves, so that a fast response finds it.
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_requests_[hdl][request_id] = std::move(promise);
    }
    try {
        send(hdl, request);
    } catch (const LogicError&) {
        // Kept for the connection's close, unless it has closed already.
        if (hdl.expired()) {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            const auto connection = pending_requests_.find(hdl);
            if (connection != pending_requests_.end()) {
                connection->second.erase(request_id);
                if (connection->second.empty()) pending_requests_.erase(connection);
            }
        }
        throw;
    }
    return future;
}

std::future<Payload> WsServerWrapper::async_request_to_identity(const PublicKey& identity, const Payload& payload) {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    const auto entry = identity_to_connection_.find(identity);
    if (entry == identity_to_connection_.end()) throw LogicError("Identity is not connected.");
    return async_request(entry->second, payload);
}

// Only the network thread can deliver the response: waiting there would be forever.
void WsServerWrapper::refuse_on_server_thread() const {
    if (std::this_thread::get_id() == server_thread_id_.load())
        throw LogicError("Synchronous requests cannot be made from the server thread.");
}

Payload WsServerWrapper::sync_request(connection_hdl hdl, const Payload& payload) {
    refuse_on_server_thread();
    return async_request(hdl, payload).get();
}

Payload WsServerWrapper::sync_request_to_identity(const PublicKey& identity, const Payload& payload) {
    refuse_on_server_thread();
    return async_request_to_identity(identity, payload).get();
}

// ---- Streams -------------------------------------------------------------------

Stream::SendFunction WsServerWrapper::stream_sender(connection_hdl hdl, Kind kind) {
    return [anchor = anchor_, hdl, kind](Payload payload) {
        anchor->with_endpoint("Server is no longer available.", [&](WsServerWrapper& server) {
            if (kind == Kind::anonymous)
                server.send_anonymous(hdl, payload);
            else
                server.send(hdl, payload);
        });
    };
}

std::shared_ptr<Stream> WsServerWrapper::open_stream(connection_hdl hdl, std::optional<uint16_t> op_code) {
    const uint32_t stream_id = 2 * next_stream_index_.fetch_add(1) + 1;
    // Kind::authenticated here means send(), which reaches either kind of session.
    auto stream = std::make_shared<Stream>(stream_id, stream_sender(hdl, Kind::authenticated), op_code);
    std::shared_ptr<Stream> replaced;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        replaced = std::exchange(streams_[hdl][stream_id], stream);
    }
    return stream;
}

// A refused start keeps its entry until the connection closes; for a
// connection that is already gone that would be never.
void WsServerWrapper::forget_if_gone(connection_hdl hdl, uint32_t stream_id) {
    if (!hdl.expired()) return;
    std::shared_ptr<Stream> stream;
    std::lock_guard<std::mutex> lock(streams_mutex_);
    const auto connection = streams_.find(hdl);
    if (connection == streams_.end()) return;
    const auto entry = connection->second.find(stream_id);
    if (entry != connection->second.end()) {
        stream = std::move(entry->second);
        connection->second.erase(entry);
    }
    if (connection->second.empty()) streams_.erase(connection);
}

std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl) {
    std::shared_ptr<Stream> stream = open_stream(hdl, std::nullopt);
    try {
        send(hdl, PayloadBuilder(config_.opcodes.STREAM_START).add_param(stream->get_stream_id()).build());
    } catch (const LogicError&) {
        forget_if_gone(hdl, stream->get_stream_id());
        throw;
    }
    return stream;
}

std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl, uint16_t stream_op_code) {
    std::shared_ptr<Stream> stream = open_stream(hdl, stream_op_code);
    std::optional<uint16_t> version;
    try {
        {
            std::lock_guard<std::mutex> lock(sessions_mutex_);
            auto entry = sessions_.find(hdl);
            if (entry == sessions_.end()) {
                entry = anon_sessions_.find(hdl);
                if (entry == anon_sessions_.end()) throw LogicError("Session not found for this connection.");
            }
            version = entry->second.session.get_selected_version();
        }
        // A peer at 1.0 knows no stream op codes; the local stream keeps its own.
        PayloadBuilder start(config_.opcodes.STREAM_START);
        start.add_param(stream->get_stream_id());
        if (version && *version > V1_0) start.add_param(stream_op_code);
        send(hdl, start.build());
    } catch (const LogicError&) {
        forget_if_gone(hdl, stream->get_stream_id());
        throw;
    }
    return stream;
}

void WsServerWrapper::handle_stream_start(connection_hdl hdl, const Payload& payload, Kind kind) {
    PayloadReader reader(payload);
    const uint32_t stream_id = reader.read_uint32();
    std::optional<uint16_t> op_code;
    if (reader.has_more()) op_code = reader.read_uint16();

    auto stream = std::make_shared<Stream>(stream_id, stream_sender(hdl, kind), op_code);
    std::shared_ptr<Stream> replaced;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        replaced = std::exchange(streams_[hdl][stream_id], stream);
    }
    // It receives nothing more; its callbacks may be the application's:
    // released with no lock held.
    if (replaced) replaced->release_handlers();

    if (op_code) {
        StreamHandlerTable& table = stream_tables(kind);
        std::shared_ptr<const StreamHandler> handler;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(table.mutex);
            const auto entry = table.handlers.find(*op_code);
            found = entry != table.handlers.end();
            if (found) handler = entry->second;
        }
        // An entry with an empty handler takes the stream and announces nothing.
        if (found) {
            if (*handler) (*handler)(stream);
            return;
        }
    }
    if (const auto incoming = incoming_stream_handler_.load()) (*incoming)(stream);
}

std::shared_ptr<Stream> WsServerWrapper::find_stream(connection_hdl hdl, uint32_t stream_id, bool remove) {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    const auto connection = streams_.find(hdl);
    if (connection == streams_.end()) return nullptr;
    const auto entry = connection->second.find(stream_id);
    if (entry == connection->second.end()) return nullptr;
    std::shared_ptr<Stream> stream = entry->second;
    if (remove) connection->second.erase(entry);
    return stream;
}

void WsServerWrapper::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    auto entry = std::make_shared<const StreamHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(stream_handlers_.mutex);
    stream_handlers_.handlers[op_code].swap(entry);
}

void WsServerWrapper::register_anon_stream_handler(uint16_t op_code, StreamHandler handler) {
    auto entry = std::make_shared<const StreamHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(anon_stream_handlers_.mutex);
    anon_stream_handlers_.handlers[op_code].swap(entry);
}

void WsServerWrapper::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler_.store(share_handler(std::move(handler)));
}

}  // namespace Tamvix::net
