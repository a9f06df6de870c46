// WsServerWrapper: the server endpoint as the application holds it. It
// accepts WebSocket connections on a network thread of its own, answers
// each client's hello, keeps authenticated and anonymous sessions, and
// serves the application through handler tables, sends, requests with
// responses, and streams, under admission limits and timeouts. The work is
// done by its core (net/server/), which this header does not show.
//
// Ownership. The core is shared by the handle and by its network thread,
// which holds it until its loop has returned: a handler may destroy the
// handle, and the frames below the handler still use the core once the
// handler returns. The destructor stops the server; on the network thread
// it can only start the stop, and the thread then finishes it, frees the
// core and ends by itself.
//
// Threads. Every member may be called from any thread, from the server's
// own handlers, and at any time, except as said at each: run, stop and the
// destructor wait for the network thread from application threads and
// only start the shutdown from it; sync_request and
// sync_request_to_identity are refused on it. No application handler or
// callback runs with a lock of the server held.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/keys.h"
#include "core/payload.h"
#include "core/steady_clock.h"
#include "core/stream.h"
#include "net/endpoint_types.h"

namespace Tamvix::net {

class ServerCore;
struct ConnectionRecord;

class WsServerWrapper {
public:
    using OpHandler = ServerHandlerTypes::OpHandler;
    using RequestHandler = ServerHandlerTypes::RequestHandler;
    using StreamHandler = net::StreamHandler;
    using IdentityHandler = ServerHandlerTypes::IdentityHandler;
    using ConnectionCallback = ServerHandlerTypes::ConnectionCallback;
    using WaitHook = net::WaitHook;
    // The server's record of one connection, which it keeps to itself.
    using ConnectionState = ConnectionRecord;
    using TableSizes = ServerTableSizes;

    WsServerWrapper(KeyPair server_keys, Config config);
    // With the clock that the timeouts, the rate limiter and the failure
    // log read (nanoseconds of a monotonic clock), for tests.
    WsServerWrapper(KeyPair server_keys, Config config, MonotonicClock clock);
    // Streams are refused from now on, and the server stops as stop()
    // stops it. On the network thread the thread is let go of, to end by
    // itself once the stop is done.
    ~WsServerWrapper();

    WsServerWrapper(const WsServerWrapper&) = delete;
    WsServerWrapper& operator=(const WsServerWrapper&) = delete;

    // run, stop and the destructor take their turns on application
    // threads, each seeing what the one before it left.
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
    // Shows visit the streams the server holds (see StreamVisitor), for a
    // layer above that must know what they hold on to.
    void for_each_stream(const StreamVisitor& visit) const;
    // Whether the caller runs on this server's network thread (handlers do).
    bool is_network_thread() const;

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

    // These four may be set at any time; each takes effect at its next event.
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
    // The calls that wait hold the core themselves: a handler may destroy
    // this handle while they wait.
    std::shared_ptr<ServerCore> held() const { return core_; }

    const std::shared_ptr<ServerCore> core_;
};

}  // namespace Tamvix::net
