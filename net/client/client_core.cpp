#include "net/client/client_core.h"

#include <utility>

#include "core/exceptions.h"
#include "core/steady_clock.h"
#include "net/transport/loop_tail.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

namespace {

// How often the client looks whether its send queue still moves.
constexpr long kSendCheckMs = 1000;

// What the client ends an opening with when it has written its own line.
const std::error_code kEndedByClient = websocketpp::error::make_error_code(websocketpp::error::operation_canceled);

}  // namespace

// ---- Lifecycle -------------------------------------------------------------

ClientCore::ClientCore(KeyPair server_key, Config config)
    : config_(std::move(config)),
      session_(std::make_unique<Session>(Role::CLIENT, std::move(server_key), config_.supported_versions)),
      anchor_(std::make_shared<StreamAnchor<ClientCore>>(this)) {
    endpoint_.init_asio();
    // Small messages must not wait for Nagle's algorithm. The socket is
    // open only once the TCP connection stands: an option set earlier, when
    // the socket object is made, fails and would be lost in any case.
    endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
        std::error_code ignored;
        client_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, ignored);
        if (connection) connection->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    });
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
    if (connect_started_) throw LogicError("Client can connect only once.");
    std::error_code error;
    client_type::connection_ptr connection;
    if (fit_for_request(uri)) connection = endpoint_.get_connection(uri, error);
    // An empty host would connect to the local host.
    if (!error && (!connection || connection->get_uri()->get_host().empty()))
        error = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);
    // A URI the client cannot use must not look like success.
    if (error) throw RuntimeError("Could not create connection: " + error.message());
    connect_started_ = true;
    outgoing_ = connection->writer();
    outgoing_->configure(send_queue_limit(config_.message_limits.max_ws_frame_size), steady_ns);
    try {
        endpoint_.connect(connection);
        connection_ = connection->get_handle();
        arm_timers();
        // The thread holds the core until its loop has returned.
        client_thread_.start([core = shared_from_this()] { core->run_client(); });
    } catch (const std::exception& failure) {
        failure_log_.report(std::string("Connection failed: ") + failure.what());
    }
}

void ClientCore::run_client() {
    // A close posted by disconnect() after the loop never runs, so the loop's
    // end settles the connection, also when the thread is ended by force
    // (pthread_exit, a Python interpreter that finalises) and unwinds.
    struct SettleAtEnd {
        ClientCore& client;
        ~SettleAtEnd() { client.settle(); }
    } settle_at_end{*this};
    const LoopTail tail(endpoint_.get_io_service());
    try {
        endpoint_.run();
    } catch (const std::exception& error) {
        failure_log_.report(std::string("Client thread exception: ") + error.what());
    }
}

bool ClientCore::on_client_thread() const { return client_thread_.is_current(); }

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
    {
        std::unique_lock<std::mutex> lock(settled_mutex_);
        settled_changed_.wait(lock, [this] { return settled_; });
    }
    endpoint_.stop();
    client_thread_.wait();
    connected_ = false;
    // A request stored while the close was under way has no one left to fail it.
    pending_.fail_all("Client disconnected");
}

// The client thread's disconnect: on_end follows once the close completes.
void ClientCore::start_close() {
    pending_.fail_all("Client disconnected");
    if (!connected_) return;
    std::error_code ignored;  // the connection may be closing already
    endpoint_.close(connection_, kGoingAway, "", ignored);
}

void ClientCore::close_for_disconnect() {
    if (connected_) {
        start_close();  // settled by on_end
        return;
    }
    // Not open (yet): stopping the loop here, on its own thread, leaves no
    // moment in which the attempt could still open a connection.
    endpoint_.stop();
    settle();
}

void ClientCore::settle() {
    {
        std::lock_guard<std::mutex> lock(settled_mutex_);
        settled_ = true;
    }
    settled_changed_.notify_all();
}

void ClientCore::on_open(websocketpp::connection_hdl hdl) {
    connection_ = hdl;
    connected_ = true;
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

// The close of an open connection and the failure of an attempt end alike.
// connected_ is cleared under the send lock: a request or stream stored
// under it while the client was ready is then always there for the
// cleanup below.
void ClientCore::on_end(websocketpp::connection_hdl) {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        connected_ = false;
    }
    cancel_timers();
    pending_.fail_all("Client disconnected");
    streams_.close_all();  // nothing can reach them any more
    settle();
    if (const auto callback = on_disconnect_callback_.load()) (*callback)();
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

// A server names no extension or subprotocol the client did not offer
// (it offers none): frames under an extension's rules could not be read.
void ClientCore::refuse_unasked_for(websocketpp::connection_hdl hdl) {
    const client_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl);
    if (!connection->get_response_header("Sec-WebSocket-Extensions").empty() ||
        !connection->get_response_header("Sec-WebSocket-Protocol").empty())
        throw RuntimeError("The server's upgrade names an extension or subprotocol the client did not ask for.");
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
    if (session_->is_handshake_complete()) return;
    failure_log_.report("Handshake timeout");
    end_connection();
}

// On the client thread, for a failure of the client's own: an open
// connection is closed as disconnect() closes it; one still opening is
// ended, and the library reports it failed.
void ClientCore::end_connection() {
    if (connected_) {
        start_close();
        return;
    }
    pending_.fail_all("Client disconnected");
    std::error_code error;
    const client_type::connection_ptr connection = endpoint_.get_con_from_hdl(connection_, error);
    if (!error && connection)
        connection->terminate(kEndedByClient);
}

ClientCore::TableSizes ClientCore::table_sizes() const {
    return {pending_.connection_count(), streams_.connection_count(), streams_.stream_count()};
}

void ClientCore::set_client_identity(KeyPair identity) {
    client_identity_.store(std::make_shared<const KeyPair>(std::move(identity)));
}

void ClientCore::set_on_ready_callback(Callback callback) {
    on_ready_callback_.store(share_handler(std::move(callback)));
}

void ClientCore::set_on_disconnect_callback(Callback callback) {
    on_disconnect_callback_.store(share_handler(std::move(callback)));
}

// ---- Received messages -----------------------------------------------------

// Unlike the server, the client ends its connection on the first message
// it cannot handle.
void ClientCore::on_message(websocketpp::connection_hdl, message_ptr message) {
    if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
    try {
        std::string& raw = message->get_raw_payload();
        if (!session_->is_handshake_complete()) {
            const auto* first = reinterpret_cast<const uint8_t*>(raw.data());
            finish_handshake(std::vector<uint8_t>(first, first + raw.size()));
            return;
        }
        Payload payload = open_packet(*session_, raw);
        if (over_limit(payload.parameters.size())) {
            failure_log_.report("Received payload exceeds max_decrypted_payload limit.");
            disconnect();
            return;
        }
        route(std::move(payload));
    } catch (const std::exception& error) {
        failure_log_.report(std::string("Message processing failed: ") + error.what());
        disconnect();
    }
}

void ClientCore::finish_handshake(const std::vector<uint8_t>& bytes) {
    const ServerHello hello = ServerHello::deserialize(bytes);
    {
        // Application threads test readiness under this lock: they see
        // either no session keys or all of them.
        std::lock_guard<std::mutex> lock(send_mutex_);
        session_->client_finalize_handshake(hello);
    }
    if (!session_->is_handshake_complete()) return;
    if (handshake_timer_) handshake_timer_->cancel();
    if (const auto callback = on_ready_callback_.load()) (*callback)();
}

void ClientCore::route(Payload payload) {
    route_payload(
        config_.opcodes, std::move(payload), streams_, kConnection,
        [&](uint32_t request_id, Payload response) { complete_request(request_id, std::move(response)); },
        [&](const StreamStart& start) { accept_stream(start); },
        [&](Payload other) {
            handlers_.dispatch(std::move(other),
                               [&](uint32_t request_id, const Payload& answer) { send_response(request_id, answer); });
        });
}

void ClientCore::complete_request(uint32_t request_id, Payload response) {
    if (pending_.fulfil(kConnection, request_id, std::move(response)) != Pending::Outcome::fulfilled)
        failure_log_.report("Received response for unknown or already handled request ID: " +
                            std::to_string(request_id));
}

// One past the bound is refused with a cancel for its id.
void ClientCore::accept_stream(const StreamStart& start) {
    const Streams::Slot slot = streams_.peer_slot(start.stream_id);
    auto stream = std::make_shared<Stream>(start.stream_id, stream_sender(slot), start.op_code);
    if (!streams_.add(kConnection, slot, stream)) {
        stream->cancel();
        return;
    }
    stream_handlers_.announce(stream, incoming_stream_handler_);
}

void ClientCore::register_op_handler(uint16_t op_code, OpHandler handler) {
    handlers_.set_op_handler(op_code, std::move(handler));
}

void ClientCore::register_request_handler(uint16_t op_code, RequestHandler handler) {
    handlers_.set_request_handler(op_code, std::move(handler));
}

void ClientCore::set_default_payload_handler(OpHandler handler) { handlers_.set_default_handler(std::move(handler)); }

void ClientCore::set_on_payload_callback(OpHandler handler) { set_default_payload_handler(std::move(handler)); }

// ---- Sending and requests ----------------------------------------------------

bool ClientCore::ready() const { return connected_ && session_->is_handshake_complete(); }

bool ClientCore::over_limit(size_t parameters_size) const {
    const MessageLimitConfig& limits = config_.message_limits;
    return limits.enabled && limits.max_decrypted_payload != 0 && parameters_size > limits.max_decrypted_payload;
}

void ClientCore::send(const Payload& payload) { transmit(PayloadParts::of(payload)); }

void ClientCore::transmit(const PayloadParts& payload) {
    if (write_packet(payload)) {
        outgoing_->flush();
        return;
    }
    // The connection closes: the server could no longer read the packet.
    failure_log_.report(std::string("Error sending packet: ") + connection_closing().what());
}

// Counter and sealing in one step under the send lock, so packets leave in
// order; false when the connection takes no more.
bool ClientCore::write_packet(const PayloadParts& payload) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!ready()) throw LogicError("Session not ready for sending data.");
    if (over_limit(payload.parameters_size())) throw LogicError("Payload exceeds max_decrypted_payload limit.");
    return outgoing_->append_data(Crypto::packet_size(payload),
                                  [&](uint8_t* packet) { session_->encrypt_payload_into(payload, packet); });
}

// Stored only while ready, under the send lock (see on_end); a refused
// request leaves nothing.
ClientCore::Pending::Request ClientCore::start_request(const Payload& payload, ResponseWaiter* waiter) {
    Pending::Request request;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (!ready()) throw LogicError("Session not ready for sending requests.");
        request = waiter ? pending_.add(kConnection, *waiter) : pending_.add(kConnection);
    }
    try {
        transmit(request_parts(request.id, payload));
    } catch (...) {
        pending_.forget(kConnection, request.id);
        throw;
    }
    return request;
}

std::future<Payload> ClientCore::async_request(const Payload& payload) {
    return start_request(payload).response;
}

Payload ClientCore::sync_request(const Payload& payload) { return sync_request(payload, {}); }

Payload ClientCore::sync_request(const Payload& payload, const WaitHook& on_wait) {
    // Only the client thread can deliver the response: waiting there would be forever.
    if (on_client_thread()) throw LogicError("Synchronous requests cannot be made from the client thread.");
    ResponseWaiter waiter;
    const uint32_t id = start_request(payload, &waiter).id;
    return waiter.await(on_wait, [&] { pending_.give_up(kConnection, id); });
}

void ClientCore::send_response(uint32_t request_id, const Payload& payload) {
    transmit(response_parts(config_.opcodes.RESPONSE, request_id, payload));
}

// ---- Streams -------------------------------------------------------------------

// The stream's own end and cancel, once sent, may let it leave the table;
// its handlers go after the anchor's lock, since they may own this client.
Stream::SendFunction ClientCore::stream_sender(Streams::Slot slot) {
    return [anchor = anchor_, slot](Payload payload) {
        Streams::Leaving leaving;
        anchor->with_endpoint("Client is no longer available.", [&](ClientCore& client) {
            client.send(payload);
            client.streams_.sent(kConnection, slot, payload.op_code, leaving);
        });
    };
}

std::shared_ptr<Stream> ClientCore::start_stream() { return open_stream(std::nullopt); }

std::shared_ptr<Stream> ClientCore::start_stream(uint16_t stream_op_code) { return open_stream(stream_op_code); }

// Stored only while ready, under the send lock (see on_end); a refused
// start leaves nothing.
std::shared_ptr<Stream> ClientCore::open_stream(std::optional<uint16_t> op_code) {
    const Streams::Slot slot = streams_.own_slot();
    auto stream = std::make_shared<Stream>(slot.stream_id, stream_sender(slot), op_code);
    std::optional<uint16_t> version;
    Streams::Leaving leaving;  // outlives the lock below
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (!ready()) throw LogicError("Session not ready for sending data.");
        version = session_->get_selected_version();
        if (!streams_.add(kConnection, slot, stream, leaving)) throw RuntimeError(too_many_streams_text);
    }
    try {
        send(stream_start_payload(config_.opcodes.STREAM_START, slot.stream_id, op_code, version));
    } catch (...) {
        streams_.forget(kConnection, slot);
        throw;
    }
    return stream;
}

void ClientCore::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler_.store(share_handler(std::move(handler)));
}

void ClientCore::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    stream_handlers_.set(op_code, std::move(handler));
}

}  // namespace Tamvix::net
