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
    for (auto& [id, stream] : streams_) stream->release_handlers();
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
    fail_pending_requests();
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
    fail_pending_requests();
}

void WsClientWrapper::fail_pending_requests() {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    for (auto& [id, promise] : pending_requests_)
        promise.set_exception(std::make_exception_ptr(RuntimeError("Client disconnected")));
    pending_requests_.clear();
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
    fail_pending_requests();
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
        handle_payload(std::move(payload));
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

void WsClientWrapper::handle_payload(Payload payload) {
    const ReservedOpcodes& ops = config_.opcodes;
    const uint16_t op = payload.op_code;
    if (op == ops.RESPONSE) {
        handle_response(payload);
        return;
    }
    if (op != ops.STREAM_START && op != ops.STREAM_DATA && op != ops.STREAM_END && op != ops.STREAM_CANCEL) {
        dispatch_payload(std::move(payload));
        return;
    }
    if (op == ops.STREAM_DATA) {
        StreamData chunk = take_stream_data(std::move(payload));
        if (auto stream = find_stream(chunk.stream_id, false)) stream->dispatch_data(std::move(chunk.data));
        return;
    }
    PayloadReader reader(payload);
    const uint32_t stream_id = reader.read_uint32();
    if (op == ops.STREAM_START) {
        handle_stream_start(stream_id, reader);
    } else if (op == ops.STREAM_END) {
        if (auto stream = find_stream(stream_id, false)) stream->dispatch_end();
    } else if (auto stream = find_stream(stream_id, true)) {
        stream->dispatch_cancel();
        stream->release_handlers();  // it has left the table and receives nothing more
    }
}

void WsClientWrapper::handle_response(const Payload& payload) {
    PayloadReader reader(payload);
    const uint32_t request_id = reader.read_uint32();
    Payload response = Payload::deserialize(reader.read_bytes());
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const auto request = pending_requests_.find(request_id);
    if (request == pending_requests_.end()) {
        diagnostic("Received response for unknown or already handled request ID: " + std::to_string(request_id));
        return;
    }
    request->second.set_value(std::move(response));
    pending_requests_.erase(request);
}

// The reader stands behind the stream id; an op code may follow.
void WsClientWrapper::handle_stream_start(uint32_t stream_id, PayloadReader& reader) {
    std::optional<uint16_t> op_code;
    if (reader.has_more()) op_code = reader.read_uint16();
    auto stream = std::make_shared<Stream>(stream_id, stream_sender(), op_code);
    std::shared_ptr<Stream> replaced;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        replaced = std::exchange(streams_[stream_id], stream);
    }
    // It receives nothing more; its callbacks may be the application's:
    // released with no lock held.
    if (replaced) replaced->release_handlers();

    if (op_code) {
        std::shared_ptr<const StreamHandler> handler;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(stream_handlers_mutex_);
            const auto entry = stream_handlers_.find(*op_code);
            found = entry != stream_handlers_.end();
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

std::shared_ptr<Stream> WsClientWrapper::find_stream(uint32_t stream_id, bool remove) {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    const auto entry = streams_.find(stream_id);
    if (entry == streams_.end()) return nullptr;
    std::shared_ptr<Stream> stream = entry->second;
    if (remove) streams_.erase(entry);
    return stream;
}

void WsClientWrapper::dispatch_payload(Payload payload) {
    std::shared_ptr<const RequestHandler> request_handler;
    std::shared_ptr<const OpHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlers_mutex_);
        const auto request = request_handlers_.find(payload.op_code);
        if (request != request_handlers_.end()) {
            request_handler = request->second;
        } else {
            const auto op = op_handlers_.find(payload.op_code);
            handler = op != op_handlers_.end() ? op->second : default_handler_;
        }
    }
    if (request_handler) {
        if (!*request_handler) return;
        PayloadReader reader(payload);
        const uint32_t request_id = reader.read_uint32();
        send_response(request_id, (*request_handler)(reader));
        return;
    }
    if (handler && *handler) (*handler)(std::move(payload));
}

void WsClientWrapper::register_op_handler(uint16_t op_code, OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    op_handlers_[op_code].swap(entry);
}

void WsClientWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    auto entry = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    request_handlers_[op_code].swap(entry);
}

void WsClientWrapper::set_default_payload_handler(OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    default_handler_.swap(entry);
}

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

std::future<Payload> WsClientWrapper::async_request(const Payload& payload) {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (!ready()) throw LogicError("Session not ready for sending requests.");
    }
    const uint32_t request_id = next_request_id_.fetch_add(1);
    Payload request = PayloadBuilder(payload.op_code).add_param(request_id).build();
    request.parameters.insert(request.parameters.end(), payload.parameters.begin(), payload.parameters.end());

    std::promise<Payload> promise;
    std::future<Payload> future = promise.get_future();
    {
        // Stored before the request leaves, so that a fast response finds it.
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_requests_[request_id] = std::move(promise);
    }
    send(request);
    return future;
}

Payload WsClientWrapper::sync_request(const Payload& payload) {
    // Only the client thread can deliver the response: waiting there would be forever.
    if (on_client_thread()) throw LogicError("Synchronous requests cannot be made from the client thread.");
    return async_request(payload).get();
}

void WsClientWrapper::send_response(uint32_t request_id, const Payload& payload) {
    send(PayloadBuilder(config_.opcodes.RESPONSE).add_param(request_id).add_param(payload.serialize()).build());
}

// ---- Streams -------------------------------------------------------------------

Stream::SendFunction WsClientWrapper::stream_sender() {
    return [anchor = anchor_](Payload payload) {
        anchor->with_endpoint("Client is no longer available.", [&](WsClientWrapper& client) { client.send(payload); });
    };
}

std::shared_ptr<Stream> WsClientWrapper::open_stream(std::optional<uint16_t> op_code) {
    const uint32_t stream_id = 2 * next_stream_index_.fetch_add(1);
    auto stream = std::make_shared<Stream>(stream_id, stream_sender(), op_code);
    std::shared_ptr<Stream> replaced;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        replaced = std::exchange(streams_[stream_id], stream);
    }
    return stream;
}

std::shared_ptr<Stream> WsClientWrapper::start_stream() {
    std::shared_ptr<Stream> stream = open_stream(std::nullopt);
    send(PayloadBuilder(config_.opcodes.STREAM_START).add_param(stream->get_stream_id()).build());
    return stream;
}

std::shared_ptr<Stream> WsClientWrapper::start_stream(uint16_t stream_op_code) {
    std::shared_ptr<Stream> stream = open_stream(stream_op_code);
    std::optional<uint16_t> version;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        version = session_->get_selected_version();
    }
    // A server at 1.0 knows no stream op codes; the local stream keeps its own.
    PayloadBuilder start(config_.opcodes.STREAM_START);
    start.add_param(stream->get_stream_id());
    if (version && *version > V1_0) start.add_param(stream_op_code);
    send(start.build());
    return stream;
}

void WsClientWrapper::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler_.store(share_handler(std::move(handler)));
}

void WsClientWrapper::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    auto entry = std::make_shared<const StreamHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(stream_handlers_mutex_);
    stream_handlers_[op_code].swap(entry);
}

}  // namespace Tamvix::net
