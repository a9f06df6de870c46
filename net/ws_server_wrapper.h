// WsServerWrapper: the server endpoint. Accepts WebSocket connections on
// its own network thread, answers each client's hello, keeps authenticated
// and anonymous sessions, and serves the application through handler
// tables, sends, requests with responses, and streams, under admission
// limits and timeouts. Its sources follow its concerns: lifecycle
// (ws_server_wrapper.cpp), admission, open, close and timeouts
// (server_admission.cpp), the handshake and identities
// (server_handshake.cpp), and the traffic of established sessions
// (server_traffic.cpp).
//
// Locks. A lock is only ever taken while holding locks above it in this
// list, never one below:
//   1. a stream's anchor (a Stream's send holds it while it sends);
//   2. identities_ (a send to an identity holds it while it sends);
//   3. sessions_mutex_: the two session maps and the Sessions in them,
//      held while a packet is opened, or sealed and queued (the send
//      queue's lock, and on the network thread the WebSocket library's
//      own locks, come below it);
//   4. the rate limiter's lock.
// Every other lock is a leaf, held alone and only for its own table:
// handshake_mutex_, timer_mutex_, open_mutex_, and the locks inside the
// handler tables, stream handlers, pending requests, stream table and
// callback slots. No application handler or callback runs with any of
// them held.
// lifecycle_mutex_ comes above all of them: run, stop and the destructor
// hold it throughout on application threads, and the network thread never
// takes it, since such a caller may be waiting for that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "core/config.h"
#include "core/crypto.h"
#include "core/payload.h"
#include "core/rate_limiter.h"
#include "core/session.h"
#include "core/shared_slot.h"
#include "core/stream.h"
#include "net/failure_log.h"
#include "net/frames.h"
#include "net/handler_table.h"
#include "net/identity_table.h"
#include "net/library_log.h"
#include "net/pending_requests.h"
#include "net/pong_gate.h"
#include "net/send_queue.h"
#include "net/stream_anchor.h"
#include "net/stream_handlers.h"
#include "net/stream_table.h"
#include "net/upgrading_table.h"

namespace Tamvix::net {

using connection_hdl = websocketpp::connection_hdl;

class WsServerWrapper {
public:
    using OpHandler = HandlerTable<connection_hdl>::OpHandler;
    using RequestHandler = HandlerTable<connection_hdl>::RequestHandler;
    using StreamHandler = StreamHandlers::StreamHandler;
    using IdentityHandler = std::function<bool(connection_hdl, PublicKey)>;
    using ConnectionCallback = std::function<void(connection_hdl)>;
    using WaitHook = net::WaitHook;

    // One established connection.
    struct ConnectionState {
        Session session;
        uint64_t connection_id;      // the rate limiter's id
        std::string remote_address;  // get_remote_ip text, address and port
        int64_t last_activity_ms;    // creation, then every accepted message
        std::shared_ptr<SendQueue> outgoing;
        // The identity handler accepted the peer's identity, but the
        // identity reaches this connection only once a packet of the peer
        // has opened: a hello alone proves nothing, it can be replayed.
        bool identity_pending = false;
    };

    // What the server still keeps, for tests and diagnostics.
    struct TableSizes {
        size_t sessions, anon_sessions, handshake_start_times, identities, connection_identities,
            pending_connections, stream_connections, streams, open_connections, rate_limiter_addresses,
            rate_limiter_buckets;
        uint32_t active_connections;
        // Connections still in the WebSocket upgrade, and the handles that
        // sweeping them has looked at so far.
        size_t upgrading;
        uint64_t upgrading_visits;
    };

    WsServerWrapper(KeyPair server_keys, Config config);
    ~WsServerWrapper();

    WsServerWrapper(const WsServerWrapper&) = delete;
    WsServerWrapper& operator=(const WsServerWrapper&) = delete;

    // run, stop and the destructor may be called from any thread at any
    // time; on application threads they take their turn, each seeing what
    // the one before it left.
    //
    // Listens on the IPv6 any-address (dual stack) and starts the network
    // thread. Throws when it cannot listen, and when running or stopped.
    void run(uint16_t port);
    // Closes everything and waits for the network thread; on that thread
    // (from a handler) it starts the same and returns.
    void stop();

    // The port the server listens on (useful after run(0)); 0 when not listening.
    uint16_t listening_port();
    // "address:port" as the WebSocket library writes it, "unknown" for a gone connection.
    std::string get_remote_ip(connection_hdl hdl);
    TableSizes table_sizes();
    // Whether the caller runs on this server's network thread (handlers do).
    bool is_network_thread() const { return std::this_thread::get_id() == server_thread_id_.load(); }

    // Handler tables, one set for authenticated and one for anonymous
    // sessions. A request handler wins over an op handler, which wins over
    // the default handler; an entry with an empty function hides the rest.
    void register_op_handler(uint16_t op_code, OpHandler handler);
    void register_request_handler(uint16_t op_code, RequestHandler handler);
    void set_default_payload_handler(OpHandler handler);
    void set_on_payload_callback(OpHandler handler);
    void register_anon_op_handler(uint16_t op_code, OpHandler handler);
    void register_anon_request_handler(uint16_t op_code, RequestHandler handler);
    void set_anon_default_payload_handler(OpHandler handler);

    // These four may be set at any time; the network thread reads them
    // through shared references.
    void set_on_open_callback(ConnectionCallback callback);
    void set_on_close_callback(ConnectionCallback callback);
    void set_client_identity_handler(IdentityHandler handler);
    void register_incoming_stream_handler(StreamHandler handler);

    PublicKey get_client_identity(connection_hdl hdl);

    void send(connection_hdl hdl, const Payload& payload);
    void send_anonymous(connection_hdl hdl, const Payload& payload);
    void send_response(connection_hdl hdl, uint32_t request_id, const Payload& payload);
    // By identity: the latest connection with it whose peer has sent a
    // packet that opened, which a replayed hello never does.
    void send_to_identity(const PublicKey& identity, const Payload& payload);
    std::future<Payload> async_request(connection_hdl hdl, const Payload& payload);
    std::future<Payload> async_request_to_identity(const PublicKey& identity, const Payload& payload);
    // Wait without a time limit; refused on the server's own thread.
    Payload sync_request(connection_hdl hdl, const Payload& payload);
    Payload sync_request_to_identity(const PublicKey& identity, const Payload& payload);
    // The same, calling on_wait while they wait; when on_wait throws, the
    // request is given up and the exception propagates.
    Payload sync_request(connection_hdl hdl, const Payload& payload, const WaitHook& on_wait);
    Payload sync_request_to_identity(const PublicKey& identity, const Payload& payload, const WaitHook& on_wait);

    // Refused (and nothing kept) without a ready session, and with a
    // RuntimeError once the connection has max_streams_per_connection open.
    std::shared_ptr<Stream> start_stream(connection_hdl hdl);
    std::shared_ptr<Stream> start_stream(connection_hdl hdl, uint16_t stream_op_code);
    void register_stream_handler(uint16_t op_code, StreamHandler handler);
    void register_anon_stream_handler(uint16_t op_code, StreamHandler handler);

private:
    using server_type = websocketpp::server<ServerWsConfig>;
    using message_ptr = server_type::message_ptr;
    using HdlLess = std::owner_less<connection_hdl>;
    using SessionMap = std::map<connection_hdl, ConnectionState, HdlLess>;
    using HdlSet = std::set<connection_hdl, HdlLess>;
    enum class Kind { authenticated, anonymous };

    // Lifecycle.
    void server_thread_main();
    void start_stop();
    void shut_down_connections();
    void terminate_upgrading();
    void close_connection(connection_hdl hdl, uint16_t code, const std::string& reason);

    // Accepting: the server's own loop, which pauses while the system has
    // no descriptor or memory to give, and resumes after an exception.
    void accept_next();
    void on_accept(const server_type::connection_ptr& connection, const std::error_code& error);
    void pause_accepting(const std::error_code& error, bool quietly);
    void on_accept_pause_end(const std::error_code& error);
    void end_accept_pause();
    void keep_serving(bool after_failure);

    // Admission, open, close and timeouts.
    bool validate_upgrade(connection_hdl hdl);
    void on_accepted(connection_hdl hdl);
    void on_fail(connection_hdl hdl);
    void on_open(connection_hdl hdl);
    void on_close(connection_hdl hdl);
    void run_connection_callback(const ConnectionCallback& callback, connection_hdl hdl, const char* prefix);
    void schedule_timeout_check();
    void on_timeout_timer(const std::error_code& error);
    void check_timeouts();
    void close_stalled_senders(int64_t now);

    // The handshake path of on_message, and identities.
    void on_message(connection_hdl hdl, message_ptr message);
    void handle_hello(connection_hdl hdl, const std::vector<uint8_t>& bytes);
    void admit_session(connection_hdl hdl, Session session, const std::string& remote, Kind kind);

    // The traffic of established sessions.
    void handle_packet(connection_hdl hdl, std::string& packet);
    void route(connection_hdl hdl, Payload payload, Kind kind);
    void complete_request(connection_hdl hdl, uint32_t request_id, Payload response, Kind kind);
    void accept_stream(connection_hdl hdl, const StreamStart& start, Kind kind);
    bool take_message_token(connection_hdl hdl, const ConnectionState& state);
    void report_message_failure(connection_hdl hdl, Kind kind, const std::exception& error);
    std::string line_source(connection_hdl hdl);
    ConnectionState* find_ready(connection_hdl hdl, bool anonymous_only);
    void transmit(connection_hdl hdl, ConnectionState& state, const Payload& payload, Kind kind);
    void write_queued(connection_hdl hdl, const std::shared_ptr<SendQueue>& outgoing, Kind kind);
    Stream::SendFunction stream_sender(connection_hdl hdl, Kind kind, ConnectionStreamTable::Slot slot);
    std::shared_ptr<Stream> open_stream(connection_hdl hdl, std::optional<uint16_t> op_code);
    ConnectionPendingRequests::Request start_request(connection_hdl hdl, const Payload& payload);
    Payload await_response(connection_hdl hdl, ConnectionPendingRequests::Request request, const WaitHook& on_wait);
    void refuse_on_server_thread() const;

    HandlerTable<connection_hdl>& handlers(Kind kind) {
        return kind == Kind::authenticated ? handlers_ : anon_handlers_;
    }
    StreamHandlers& stream_handlers(Kind kind) {
        return kind == Kind::authenticated ? stream_handlers_ : anon_stream_handlers_;
    }

    // Declared first: the endpoint logs until it is gone. Every line the
    // server writes goes through failure_log_, each peer's under its address.
    FailureLog failure_log_;
    LibraryLog library_log_{failure_log_};
    server_type endpoint_;
    Config config_;
    const size_t send_queue_limit_;  // per connection, from the largest message accepted
    RateLimiter rate_limiter_;
    // One secure copy of the signing pair, shared by every Session.
    std::shared_ptr<const KeyPair> server_keys_;

    // Sessions and the handshake.
    std::mutex sessions_mutex_;
    SessionMap sessions_;
    SessionMap anon_sessions_;
    std::mutex handshake_mutex_;  // handshake_start_times_
    std::map<connection_hdl, int64_t, HdlLess> handshake_start_times_;
    IdentityTable identities_;
    SharedSlot<IdentityHandler> client_identity_handler_;

    // Traffic: one set of tables per kind of session where the kinds differ.
    HandlerTable<connection_hdl> handlers_;
    HandlerTable<connection_hdl> anon_handlers_;
    ConnectionPendingRequests pending_;
    ConnectionStreamTable streams_{ConnectionStreamTable::Parity::odd};
    StreamHandlers stream_handlers_;
    StreamHandlers anon_stream_handlers_;
    SharedSlot<StreamHandler> incoming_stream_handler_;

    // Admission and timeouts.
    SharedSlot<ConnectionCallback> on_open_callback_;
    SharedSlot<ConnectionCallback> on_close_callback_;
    std::mutex timer_mutex_;  // timeout_timer_, and the test of stopping_ before one is armed
    std::shared_ptr<asio::steady_timer> timeout_timer_;
    bool timeout_check_armed_ = false;  // network thread only

    // Accepting, all of it the network thread's. The listening socket comes
    // from the library just before it is bound.
    enum class Accepting { idle, waiting, paused };
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    Accepting accepting_ = Accepting::idle;
    uint32_t accept_pause_ms_ = 0;  // the last pause; 0 once an accept succeeds
    std::shared_ptr<asio::steady_timer> accept_pause_timer_;

    // Lifecycle.
    // Makes run, stop and the destructor take turns (see the top).
    std::mutex lifecycle_mutex_;
    std::unique_ptr<std::thread> server_thread_;
    std::atomic<std::thread::id> server_thread_id_{};
    std::atomic<bool> stopping_{false};
    std::atomic<uint16_t> listening_port_{0};
    // Connections known only to the network thread: those accepted and
    // still in the WebSocket upgrade, and those open, so that stop() can
    // close them all.
    UpgradingTable upgrading_;
    std::mutex open_mutex_;  // open_connections_, read by table_sizes()
    HdlSet open_connections_;

    // Lets a Stream that outlives the server refuse to reach it.
    std::shared_ptr<StreamAnchor<WsServerWrapper>> anchor_;
};

}  // namespace Tamvix::net
