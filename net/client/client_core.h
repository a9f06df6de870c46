// ClientCore: the client endpoint behind its handle, WsClientWrapper
// (net/ws_client_wrapper.h). It holds one WebSocket connection to one server for
// its whole life, runs the client side of the protocol on a thread of its
// own, and serves the application through handler tables, sends, requests
// with responses, and streams. Where its connection stands is one phase
// (ClientPhase, client_step.h); what a received message comes to is
// decided without sockets by its ClientStep, and the core's callbacks
// carry the steps out. Its sources follow the connection's way: lifecycle,
// from connect to the end (client_core.cpp), the opening and the
// handshake (client_opening.cpp), a received message from the socket to
// its handler (client_receive.cpp), sending, requests and streams
// (client_send.cpp), and the handler tables (client_handlers.cpp).
//
// Ownership. The core is shared by the handle and by the client thread,
// which holds it until its loop has returned: a handler or callback may
// destroy the handle, and the frames below it still use the core once it
// returns. The handle's destructor disconnects; on the client thread it
// can only start that, and the thread then finishes it, frees the core
// and ends by itself.
//
// Threads. The client thread runs every WebSocket event and every handler
// and callback, with no lock of the client held; it alone moves the phase
// on once it runs. Application threads send. connect,
// disconnect and the destructor take their turns under lifecycle_mutex_,
// which the client thread never takes: an application thread may hold it
// while it waits for that thread. The order of every lock here, and of
// the interpreter lock above them, is in net/lock_order.h.
#pragma once

#include "net/transport/asio_setup.h"

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "core/config.h"
#include "core/payload.h"
#include "core/session.h"
#include "core/shared_slot.h"
#include "core/stream.h"
#include "net/client/client_step.h"
#include "net/endpoint_types.h"
#include "net/exchange/handler_table.h"
#include "net/exchange/payload_codecs.h"
#include "net/exchange/pending_requests.h"
#include "net/exchange/stream_anchor.h"
#include "net/exchange/stream_handlers.h"
#include "net/exchange/stream_table.h"
#include "net/log/failure_log.h"
#include "net/log/library_log.h"
#include "net/transport/frame_writer.h"
#include "net/transport/network_thread.h"
#include "net/transport/writer_transport.h"

namespace Tamvix::net {

class ClientCore : public std::enable_shared_from_this<ClientCore> {
public:
    using OpHandler = ClientHandlerTypes::OpHandler;
    using RequestHandler = ClientHandlerTypes::RequestHandler;
    using StreamHandler = net::StreamHandler;
    using Callback = ClientHandlerTypes::Callback;
    using WaitHook = net::WaitHook;

    // server_key's public key is the server's Ed25519 key, the only server
    // this client accepts; its private key is not used and may be empty.
    // Made by WsClientWrapper alone, which shares it with the client thread.
    ClientCore(KeyPair server_key, Config config);
    ~ClientCore();

    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    // connect, disconnect and the destructor may be called from any thread
    // at any time; on application threads they take their turn, each seeing
    // what the one before it left.
    //
    // Starts connecting and returns at once; the ready callback announces
    // the completed handshake. Throws for a URI the client cannot use and
    // for a second connect.
    void connect(const std::string& uri);
    // On another thread: lets a running handler finish, closes, waits for
    // the close and the thread. On the client thread: fails the pending
    // requests and starts the close.
    void disconnect();
    // The handle's destruction: streams are refused from now on, and the
    // client disconnects as disconnect() does. On the client thread the
    // thread is let go of, to end by itself once the close is done.
    void close_for_good();

    // These four take effect at the next use: the identity when the
    // connection opens, the callbacks when their event comes.
    void set_client_identity(KeyPair identity);
    void set_on_ready_callback(Callback callback);
    void set_on_disconnect_callback(Callback callback);
    void register_incoming_stream_handler(StreamHandler handler);

    void send(const Payload& payload);
    std::future<Payload> async_request(const Payload& payload);
    // Waits without a time limit; refused on the client thread.
    Payload sync_request(const Payload& payload);
    // The same, calling on_wait while it waits; when on_wait throws, the
    // request is given up and the exception propagates.
    Payload sync_request(const Payload& payload, const WaitHook& on_wait);
    void send_response(uint32_t request_id, const Payload& payload);
    // Refused (and nothing kept) unless ready, and with a RuntimeError
    // once max_streams_per_connection streams are open.
    std::shared_ptr<Stream> start_stream();
    std::shared_ptr<Stream> start_stream(uint16_t stream_op_code);

    // A request handler wins over an op handler, which wins over the
    // default handler; an entry with an empty function hides the rest.
    void register_op_handler(uint16_t op_code, OpHandler handler);
    void register_request_handler(uint16_t op_code, RequestHandler handler);
    void set_default_payload_handler(OpHandler handler);
    void set_on_payload_callback(OpHandler handler);
    void register_stream_handler(uint16_t op_code, StreamHandler handler);

    using TableSizes = ClientTableSizes;
    TableSizes table_sizes() const;
    void for_each_stream(const StreamVisitor& visit) const { streams_.for_each_stream(visit); }

    // Whether the caller runs on this client's thread (handlers do).
    bool is_network_thread() const { return on_client_thread(); }

private:
    using client_type = websocketpp::client<ClientWsConfig>;
    using message_ptr = client_type::message_ptr;
    // The client's tables serve its one connection under this one key.
    static constexpr std::monostate kConnection{};
    using Pending = PendingRequests<std::monostate>;
    using Streams = StreamTable<std::monostate>;

    // Lifecycle.
    void run_client();
    bool on_client_thread() const;
    // Moves the connection on to a later phase; an earlier one is never
    // entered again. enter_locked is for a caller that holds send_mutex_.
    void enter(ClientPhase phase);
    void enter_locked(ClientPhase phase);
    // The phase, read under send_mutex_, for a thread other than the client's.
    ClientPhase phase() const;
    void wait_closed();
    void close_for_disconnect();
    void start_close();
    void on_end(websocketpp::connection_hdl hdl);

    // The opening and the handshake.
    void on_tcp_connected(websocketpp::connection_hdl hdl);
    void on_open(websocketpp::connection_hdl hdl);
    void on_fail(websocketpp::connection_hdl hdl);
    void refuse_unasked_for(websocketpp::connection_hdl hdl);
    void arm_timers();
    void arm_send_check();
    void cancel_timers();
    void on_handshake_timeout();
    void end_connection();
    ClientReceiveStep answer_hello(const std::string& message);

    // A received message, from the socket to its handler.
    void on_message(websocketpp::connection_hdl hdl, message_ptr message);
    void route(Payload payload);
    void complete_request(uint32_t request_id, Payload response);
    void accept_stream(const StreamStart& start);

    // Sending, requests and streams.
    bool ready_to_send() const;  // under send_mutex_
    bool over_limit(size_t parameters_size) const;
    // What send() does, for a payload in parts.
    void transmit(const PayloadParts& payload);
    bool write_packet(const PayloadParts& payload);
    // Completed through `waiter` when given, else through the request's future.
    Pending::Request start_request(const Payload& payload, ResponseWaiter* waiter = nullptr);
    Stream::SendFunction stream_sender(Streams::Slot slot);
    std::shared_ptr<Stream> open_stream(std::optional<uint16_t> op_code);

    // Declared first: the endpoint logs until it is gone. Every line the
    // client writes goes through failure_log_.
    FailureLog failure_log_;
    LibraryLog library_log_{failure_log_};
    client_type endpoint_;
    Config config_;
    // Made at construction and never replaced: a client serves one connection.
    std::unique_ptr<Session> session_;
    // What a received message comes to.
    const ClientStep step_;
    // The connection's writer, set by connect() before anything can send.
    std::shared_ptr<FrameWriter> outgoing_;
    SharedSlot<KeyPair> client_identity_;
    websocketpp::connection_hdl connection_;
    // The client thread's: the opening's deadline, and the send queue's check.
    client_type::timer_ptr handshake_timer_;
    client_type::timer_ptr send_check_timer_;
    NetworkThread client_thread_;
    SharedSlot<Callback> on_ready_callback_;
    SharedSlot<Callback> on_disconnect_callback_;
    HandlerTable<> handlers_;
    Pending pending_;
    Streams streams_{Streams::Parity::even};
    SharedSlot<StreamHandler> incoming_stream_handler_;
    StreamHandlers stream_handlers_;

    // Held while a payload is sealed into the connection's writer, so that
    // packets leave in counter order (the write follows under the writer's
    // lock alone), and while the phase changes: an application thread that
    // looks at the phase under it sees the session with all its keys or
    // none, and a request or stream it stores while the client is ready is
    // always there for the cleanup that follows the end.
    mutable std::mutex send_mutex_;
    // Under send_mutex_; the client thread, its one writer once it runs,
    // reads it without.
    ClientPhase phase_ = ClientPhase::idle;
    // Lets disconnect() on another thread wait, under send_mutex_, until
    // nothing more will happen on the connection: it is closed.
    std::condition_variable phase_closed_;

    // Makes connect, disconnect and the destructor take turns (see the top).
    std::mutex lifecycle_mutex_;
    // Lets a Stream that outlives the client refuse to reach it.
    std::shared_ptr<StreamAnchor<ClientCore>> anchor_;
};

}  // namespace Tamvix::net
