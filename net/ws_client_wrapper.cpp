#include "net/ws_client_wrapper.h"

#include <chrono>
#include <utility>

#include "core/diagnostic.h"
#include "core/exceptions.h"
#include "net/packets.h"
#include "net/ws_settings.h"

namespace Tamvix::net {

namespace {

constexpr uint16_t kGoingAway = websocketpp::close::status::going_away;  // 1001

// The close handshake gives up after 100 ms; this only guards against a
// client thread that is stuck elsewhere.
constexpr auto kCloseWaitLimit = std::chrono::seconds(2);

}  // namespace

// ---- Lifecycle -------------------------------------------------------------

WsClientWrapper::WsClientWrapper(KeyPair server_key, Config config)
    : config_(std::move(config)),
      session_(std::make_unique<Session>(Role::CLIENT, std::move(server_key), config_.supported_versions)),
      anchor_(std::make_shared<StreamAnchor<WsClientWrapper>>(this)) {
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
    endpoint_.set_fail_handler([this](websocketpp::connection_hdl hdl) { on_end(hdl); });
    endpoint_.set_message_handler(
        [this](websocketpp::connection_hdl hdl, message_ptr message) { on_message(hdl, message); });
    apply_ws_settings(endpoint_, config_, library_log_);
}

WsClientWrapper::~WsClientWrapper() {
    anchor_->release();
    disconnect();
    streams_.close_all();
}

void WsClientWrapper::connect(const std::string& uri) {
    if (connect_started_) throw LogicError("Client can connect only once.");
    std::error_code error;
    client_type::connection_ptr connection = endpoint_.get_connection(uri, error);
    if (!error && !connection) error = websocketpp::error::make_error_code(websocketpp::error::con_creation_failed);
    // A URI the client cannot use must not look like success.
    if (error) throw RuntimeError("Could not create connection: " + error.message());
    connect_started_ = true;
    try {
        endpoint_.connect(connection);
        client_thread_ = std::make_unique<std::thread>([this] { run_client(); });
    } catch (const std::exception& failure) {
        diagnostic(std::string("Connection failed: ") + failure.what());
    }
}

void WsClientWrapper::run_client() {
    client_thread_id_ = std::this_thread::get_id();
    try {
        endpoint_.run();
    } catch (const std::exception& error) {
        diagnostic(std::string("Client thread exception: ") + error.what());
    }
}

bool WsClientWrapper::on_client_thread() const { return std::this_thread::get_id() == client_thread_id_.load(); }

void WsClientWrapper::disconnect() {
    // client_thread_ belongs to the application's threads: connect() stores
    // it only after the thread has started, so a handler that disconnects
    // early could find it still empty. The client thread knows itself by its id.
    const bool on_own_thread = on_client_thread();
    if (!on_own_thread && !client_thread_) return;
    pending_.fail_all("Client disconnected");
    const bool was_connected = connected_;
    if (was_connected) {
        std::error_code ignored;  // the connection may be gone already
        endpoint_.close(connection_, kGoingAway, "", ignored);
    }
    // The client thread cannot wait for itself: the loop completes the
    // close, and a later disconnect() or the destructor joins the thread.
    if (on_own_thread) return;
    if (was_connected) {
        std::unique_lock<std::mutex> lock(ended_mutex_);
        ended_changed_.wait_for(lock, kCloseWaitLimit, [this] { return ended_; });
    }
    endpoint_.stop();
    client_thread_->join();
    client_thread_.reset();
    // A later thread may be given the same id.
    client_thread_id_ = std::thread::id();
    connected_ = false;
    // A request stored while the close was under way has no one left to fail it.
    pending_.fail_all("Client disconnected");
}

void WsClientWrapper::on_open(websocketpp::connection_hdl hdl) {
    connection_ = hdl;
    connected_ = true;
    try {
        std::vector<uint8_t> hello;
        {
            std::lock_guard<std::mutex> lock(send_mutex_);
            if (const auto identity = client_identity_.load()) session_->set_client_identity_key(*identity);
            hello = session_->client_initiate_handshake().serialize();
        }
        endpoint_.send(hdl, hello.data(), hello.size(), websocketpp::frame::opcode::binary);
    } catch (const std::exception& error) {
        diagnostic(std::string("Handshake initiation failed: ") + error.what());
        disconnect();
    }
}

// The close of an open connection and the failure of an attempt end alike.
void WsClientWrapper::on_end(websocketpp::connection_hdl) {
    connected_ = false;
    pending_.fail_all("Client disconnected");
    {
        std::lock_guard<std::mutex> lock(ended_mutex_);
        ended_ = true;
    }
    ended_changed_.notify_all();
    if (const auto callback = on_disconnect_callback_.load()) (*callback)();
}

void WsClientWrapper::set_client_identity(KeyPair identity) {
    client_identity_.store(std::make_shared<const KeyPair>(std::move(identity)));
}

void WsClientWrapper::set_on_ready_callback(Callback callback) {
    on_ready_callback_.store(share_handler(std::move(callback)));
}

void WsClientWrapper::set_on_disconnect_callback(Callback callback) {
    on_disconnect_callback_.store(share_handler(std::move(callback)));
}

// ---- Received messages -----------------------------------------------------

// Unlike the server, the client ends its connection on the first message
// it cannot handle.
void WsClientWrapper::on_message(websocketpp::connection_hdl, message_ptr message) {
    if (message->get_opcode() != websocketpp::frame::opcode::binary) return;
    try {
        const std::string& raw = message->get_payload();
        if (!session_->is_handshake_complete()) {
            const auto* first = reinterpret_cast<const uint8_t*>(raw.data());
            finish_handshake(std::vector<uint8_t>(first, first + raw.size()));
            return;
        }
        Payload payload = open_packet(*session_, raw);
        if (over_limit(payload)) {
            diagnostic("Received payload exceeds max_decrypted_payload limit.");
            disconnect();
            return;
        }
        route(std::move(payload));
    } catch (const std::exception& error) {
        diagnostic(std::string("Message processing failed: ") + error.what());
        disconnect();
    }
}

void WsClientWrapper::finish_handshake(const std::vector<uint8_t>& bytes) {
    const ServerHello hello = ServerHello::deserialize(bytes);
    {
        // Application threads test readiness under this lock: they see
        // either no session keys or all of them.
        std::lock_guard<std::mutex> lock(send_mutex_);
        session_->client_finalize_handshake(hello);
    }
    if (!session_->is_handshake_complete()) return;
    if (const auto callback = on_ready_callback_.load()) (*callback)();
}

void WsClientWrapper::route(Payload payload) {
    route_payload(
        config_.opcodes, std::move(payload), streams_, kConnection,
        [&](uint32_t request_id, Payload response) { complete_request(request_id, std::move(response)); },
        [&](const StreamStart& start) { accept_stream(start); },
        [&](Payload other) {
            handlers_.dispatch(std::move(other),
                               [&](uint32_t request_id, const Payload& answer) { send_response(request_id, answer); });
        });
}

void WsClientWrapper::complete_request(uint32_t request_id, Payload response) {
    if (pending_.fulfil(kConnection, request_id, std::move(response)) != Pending::Outcome::fulfilled)
        diagnostic("Received response for unknown or already handled request ID: " + std::to_string(request_id));
}

void WsClientWrapper::accept_stream(const StreamStart& start) {
    auto stream = std::make_shared<Stream>(start.stream_id, stream_sender(), start.op_code);
    streams_.store(kConnection, stream);
    stream_handlers_.announce(stream, incoming_stream_handler_);
}

void WsClientWrapper::register_op_handler(uint16_t op_code, OpHandler handler) {
    handlers_.set_op_handler(op_code, std::move(handler));
}

void WsClientWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    handlers_.set_request_handler(op_code, std::move(handler));
}

void WsClientWrapper::set_default_payload_handler(OpHandler handler) { handlers_.set_default_handler(std::move(handler)); }

void WsClientWrapper::set_on_payload_callback(OpHandler handler) { set_default_payload_handler(std::move(handler)); }

// ---- Sending and requests ----------------------------------------------------

bool WsClientWrapper::ready() const { return connected_ && session_->is_handshake_complete(); }

bool WsClientWrapper::over_limit(const Payload& payload) const {
    const MessageLimitConfig& limits = config_.message_limits;
    return limits.enabled && limits.max_decrypted_payload != 0 &&
           payload.parameters.size() > limits.max_decrypted_payload;
}

void WsClientWrapper::send(const Payload& payload) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!ready()) throw LogicError("Session not ready for sending data.");
    if (over_limit(payload)) throw LogicError("Payload exceeds max_decrypted_payload limit.");
    try {
        seal_and_send(endpoint_, connection_, *session_, payload);
    } catch (const std::exception& error) {
        diagnostic(std::string("Error sending packet: ") + error.what());
    }
}

WsClientWrapper::Pending::Request WsClientWrapper::start_request(const Payload& payload) {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (!ready()) throw LogicError("Session not ready for sending requests.");
    }
    Pending::Request request = pending_.add(kConnection);
    send(request_payload(request.id, payload));
    return request;
}

std::future<Payload> WsClientWrapper::async_request(const Payload& payload) {
    return start_request(payload).response;
}

Payload WsClientWrapper::sync_request(const Payload& payload) { return sync_request(payload, {}); }

Payload WsClientWrapper::sync_request(const Payload& payload, const WaitHook& on_wait) {
    // Only the client thread can deliver the response: waiting there would be forever.
    if (on_client_thread()) throw LogicError("Synchronous requests cannot be made from the client thread.");
    Pending::Request request = start_request(payload);
    return await_response(std::move(request.response), on_wait,
                          [&] { pending_.forget(kConnection, request.id, true); });
}

void WsClientWrapper::send_response(uint32_t request_id, const Payload& payload) {
    send(response_payload(config_.opcodes.RESPONSE, request_id, payload));
}

// ---- Streams -------------------------------------------------------------------

Stream::SendFunction WsClientWrapper::stream_sender() {
    return [anchor = anchor_](Payload payload) {
        anchor->with_endpoint("Client is no longer available.", [&](WsClientWrapper& client) { client.send(payload); });
    };
}

std::shared_ptr<Stream> WsClientWrapper::start_stream() {
    std::shared_ptr<Stream> stream = streams_.open(kConnection, stream_sender(), std::nullopt);
    send(stream_start_payload(config_.opcodes.STREAM_START, stream->get_stream_id(), std::nullopt, std::nullopt));
    return stream;
}

std::shared_ptr<Stream> WsClientWrapper::start_stream(uint16_t stream_op_code) {
    std::shared_ptr<Stream> stream = streams_.open(kConnection, stream_sender(), stream_op_code);
    std::optional<uint16_t> version;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        version = session_->get_selected_version();
    }
    send(stream_start_payload(config_.opcodes.STREAM_START, stream->get_stream_id(), stream_op_code, version));
    return stream;
}

void WsClientWrapper::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler_.store(share_handler(std::move(handler)));
}

void WsClientWrapper::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    stream_handlers_.set(op_code, std::move(handler));
}

}  // namespace Tamvix::net
