// ServerCore: the server endpoint behind its handle, WsServerWrapper
// (net/ws_server_wrapper.h). It accepts WebSocket connections on its own
// network thread, answers each client's hello, keeps authenticated and
// anonymous sessions, and serves the application through handler tables,
// sends, requests with responses, and streams, under admission limits and
// timeouts. What it knows of one connection is one ConnectionRecord
// (connection_record.h), with the connection's phase, and the entries keyed
// by the connection in its other tables (requests, streams, identities),
// which go when the record goes. What a received message comes to, a hello
// or a packet, is decided without sockets by its ServerStep
// (server_step.h); the core's callbacks carry the steps out. Its sources
// follow a connection's way: lifecycle (server_core.cpp), the
// accept loop (server_accept.cpp), admission, close and timeouts
// (server_connections.cpp), the hello carried out and identities
// (server_handshake.cpp), a received message from the socket to its
// handler (server_receive.cpp), sending, requests and streams
// (server_send.cpp), and the handler tables (server_handlers.cpp).
//
// Ownership. The core is shared by the handle and by its network thread,
// which holds it until its loop has returned: a handler may destroy the
// handle, and the frames below the handler (the dispatch, the WebSocket
// library, the loop) still use the core once the handler returns. The
// handle's destructor stops the server; on the network thread it can only
// start the stop, and the thread then finishes it, frees the core and ends
// by itself.
//
// Threads. Every public member may be called from any thread, from the
// server's own handlers, and at any time, except as said at each: run,
// stop and the destructor wait for the network thread from application
// threads and only start the shutdown from it; sync_request and
// sync_request_to_identity are refused on it. No application handler or
// callback runs with a lock of the server held.
//
// Locks. The order of every lock, the interpreter lock above them
// included, is in net/lock_order.h. The server's own there:
// lifecycle_mutex_ (1), which run, stop and the destructor hold on
// application threads and the network thread never takes; identities_
// (3); records_mutex_ (4), over the table of records and everything in
// them; and under it the pending requests', the stream table's and each
// connection's writer's (5), since a request or a stream is stored only
// while its session is ready, and a packet is sealed into its writer
// under records_mutex_ and written under the writer's lock alone.
#pragma once

#include "net/transport/asio_setup.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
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
#include "core/steady_clock.h"
#include "net/endpoint_types.h"
#include "net/server/connection_record.h"
#include "net/log/failure_log.h"
#include "net/exchange/handler_table.h"
#include "net/server/identity_table.h"
#include "net/server/server_step.h"
#include "net/exchange/payload_codecs.h"
#include "net/log/library_log.h"
#include "net/transport/network_thread.h"
#include "net/exchange/pending_requests.h"
#include "net/transport/frame_writer.h"
#include "net/transport/writer_transport.h"
#include "net/exchange/stream_anchor.h"
#include "net/exchange/stream_handlers.h"
#include "net/exchange/stream_table.h"

namespace Tamvix::net {

static_assert(std::is_same_v<connection_hdl, websocketpp::connection_hdl>);

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    using OpHandler = ServerHandlerTypes::OpHandler;
    using RequestHandler = ServerHandlerTypes::RequestHandler;
    using StreamHandler = net::StreamHandler;
    using IdentityHandler = ServerHandlerTypes::IdentityHandler;
    using ConnectionCallback = ServerHandlerTypes::ConnectionCallback;
    using WaitHook = net::WaitHook;

    // The record of one connection (connection_record.h); an established
    // connection's record holds its session.
    using ConnectionState = ConnectionRecord;

    using TableSizes = ServerTableSizes;

    // Made by WsServerWrapper alone, which shares it with the network thread.
    ServerCore(KeyPair server_keys, Config config);
    // With the clock that the timeouts, the rate limiter and the failure
    // log read (nanoseconds of a monotonic clock), for tests.
    ServerCore(KeyPair server_keys, Config config, MonotonicClock clock);
    ~ServerCore();

    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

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
    // The handle's destruction: streams are refused from now on, and the
    // server stops as stop() stops it. On the network thread the thread
    // is let go of, to end by itself once the stop is done.
    void close_for_good();

    // The port the server listens on (useful after run(0)); 0 when not listening.
    uint16_t listening_port();
    // "address:port" as the WebSocket library writes it, "unknown" for a gone connection.
    std::string get_remote_ip(connection_hdl hdl);
    TableSizes table_sizes();
    void for_each_stream(const StreamVisitor& visit) const { streams_.for_each_stream(visit); }
    // Whether the caller runs on this server's network thread (handlers do).
    bool is_network_thread() const { return network_thread_.is_current(); }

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
    using RecordPtr = ConnectionTable::RecordPtr;
    // The sessions a send reaches: send() reaches both kinds, and
    // send_anonymous() anonymous ones alone; each has its own texts.
    enum class Reach { any_session, anonymous_session };

    // Lifecycle.
    void server_thread_main();
    void start_stop();
    void shut_down_connections();
    void terminate_upgrading();
    void terminate_connections(const std::vector<connection_hdl>& handles);
    void close_connection(connection_hdl hdl, uint16_t code, const std::string& reason);
    // The peer's address and port as the library tells it, on the network thread.
    std::string remote_endpoint(connection_hdl hdl);
    int64_t now_ms() const { return clock_() / 1000000; }

    // Accepting: the server's own loop, which pauses while the system has
    // no descriptor or memory to give, and resumes after an exception.
    void accept_next();
    void on_accept(const server_type::connection_ptr& connection, const std::error_code& error);
    void pause_accepting(const std::error_code& error);
    void pause_accepting_quietly();
    void arm_accept_pause();
    void on_accept_pause_end(const std::error_code& error);
    void end_accept_pause();
    bool make_room_to_accept();
    void keep_serving(bool after_failure);

    // A connection from its accept to its close: admission and timeouts.
    void on_accepted(connection_hdl hdl);
    void on_fail(connection_hdl hdl);
    void on_open(connection_hdl hdl);
    ConnectionRecord::RateVerdict count_connection(const std::string& address_key);
    const char* admission_refusal(connection_hdl hdl, ConnectionRecord::RateVerdict rate);
    bool make_room_opened(connection_hdl hdl);
    void drop_connections(std::vector<connection_hdl> handles);
    void refuse(connection_hdl hdl, uint16_t code, const char* reason);
    void on_close(connection_hdl hdl);
    void forget_connection(connection_hdl hdl);
    void run_connection_callback(const ConnectionCallback& callback, connection_hdl hdl, const char* prefix);
    void schedule_timeout_check();
    void on_timeout_timer(const std::error_code& error);
    void check_timeouts();
    const char* timeout_of(ConnectionRecord& record, int64_t now);

    // The hello's step carried out, and identities.
    void handle_hello(connection_hdl hdl, const ConnectionRecord& record, const std::string& message);
    void answer_hello(connection_hdl hdl, const ConnectionRecord& record, const std::string& message);
    void end_hello(connection_hdl hdl, const ConnectionRecord& record, HelloStep&& step);
    void admit_session(connection_hdl hdl, Session session, Phase phase, const std::string& address_key);
    void allow_session_messages(connection_hdl hdl);

    // A received message, from the socket to its handler.
    // The handle is taken by reference down to the handler, which gets
    // its own copy: each copy costs an atomic count.
    void on_message(const connection_hdl& hdl, const message_ptr& message);
    void dispatch(const connection_hdl& hdl, ConnectionRecord& record, Phase phase, Payload payload);
    void complete_request(connection_hdl hdl, const ConnectionRecord& record, uint32_t request_id, Payload response,
                          Phase phase);
    void accept_stream(connection_hdl hdl, const StreamStart& start, Phase phase);
    // The source a peer's lines count against in failure_log_: its address.
    static const std::string& line_source(const ConnectionRecord& record) { return record.host; }

    // Sending, requests and streams.
    ConnectionRecord* ready_record(ConnectionRecord* record, Reach reach);
    void transmit(connection_hdl hdl, ConnectionRecord* known, const PayloadParts& payload, Reach reach);
    std::shared_ptr<FrameWriter> writer_of(connection_hdl hdl);
    Stream::SendFunction stream_sender(connection_hdl hdl, Reach reach, ConnectionStreamTable::Slot slot);
    std::shared_ptr<Stream> open_stream(connection_hdl hdl, std::optional<uint16_t> op_code);
    // Completed through `waiter` when given, else through the request's future.
    ConnectionPendingRequests::Request start_request(connection_hdl hdl, const Payload& payload,
                                                     ResponseWaiter* waiter = nullptr);
    Payload await_response(connection_hdl hdl, uint32_t id, ResponseWaiter& waiter, const WaitHook& on_wait);
    void refuse_on_server_thread() const;

    HandlerTable<connection_hdl>& handlers(Phase phase) {
        return phase == Phase::anonymous ? anon_handlers_ : handlers_;
    }
    StreamHandlers& stream_handlers(Phase phase) {
        return phase == Phase::anonymous ? anon_stream_handlers_ : stream_handlers_;
    }
    // A session answers on its own kind of send.
    static Reach reach_of(Phase phase) {
        return phase == Phase::anonymous ? Reach::anonymous_session : Reach::any_session;
    }
    static const char* not_ready_text(Reach reach) {
        return reach == Reach::anonymous_session ? "Anonymous session not ready for sending data."
                                                 : "Session not ready for sending data.";
    }

    const MonotonicClock clock_;  // before the parts that read it
    // Before the endpoint: it logs until it is gone. Every line the server
    // writes goes through failure_log_, each peer's under its address.
    FailureLog failure_log_;
    LibraryLog library_log_{failure_log_};
    server_type endpoint_;
    Config config_;
    const size_t send_queue_limit_;  // per connection, from the largest message accepted
    // Connections not yet in a session, from the descriptor limit at construction.
    const PreSessionBounds pre_session_bounds_;
    RateLimiter rate_limiter_;
    // What a received message comes to, with the one secure copy of the
    // signing pair that every Session shares.
    const ServerStep step_;

    // Connections: one record each, from accept to close, and the identity
    // index beside them. What is keyed by a connection elsewhere (its
    // requests, its streams) leaves with its record, in forget_connection.
    std::mutex records_mutex_;  // records_ and the records in it
    ConnectionTable records_;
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
    // The periodic check, the network thread's alone.
    std::shared_ptr<asio::steady_timer> timeout_timer_;
    bool timeout_check_armed_ = false;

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
    NetworkThread network_thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint16_t> listening_port_{0};

    // Lets a Stream that outlives the server refuse to reach it.
    std::shared_ptr<StreamAnchor<ServerCore>> anchor_;
};

}  // namespace Tamvix::net
