// WsClientWrapper: the client endpoint as the application holds it. It
// holds one WebSocket connection to one server for its whole life, runs
// the client side of the protocol on a thread of its own, and serves the
// application through handler tables, sends, requests with responses, and
// streams. The work is done by its core (net/client/), which this header
// does not show.
//
// Ownership. The core is shared by the handle and by the client thread,
// which holds it until its loop has returned: a handler or callback may
// destroy the handle, and the frames below it still use the core once it
// returns. The destructor disconnects; on the client thread it can only
// start that, and the thread then finishes it, frees the core and ends by
// itself.
//
// Threads. Every member may be called from any thread, from the client's
// own handlers and callbacks, and at any time, except as said at each:
// connect, disconnect and the destructor wait for the client thread from
// application threads and only start their work from it; sync_request is
// refused on it. No application handler or callback runs with a lock of
// the client held.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/keys.h"
#include "core/payload.h"
#include "core/stream.h"
#include "net/endpoint_types.h"

namespace Tamvix::net {

class ClientCore;

class WsClientWrapper {
public:
    using OpHandler = ClientHandlerTypes::OpHandler;
    using RequestHandler = ClientHandlerTypes::RequestHandler;
    using StreamHandler = net::StreamHandler;
    using Callback = ClientHandlerTypes::Callback;
    using WaitHook = net::WaitHook;
    using TableSizes = ClientTableSizes;

    // server_key's public key is the server's Ed25519 key, the only server
    // this client accepts; its private key is not used and may be empty.
    WsClientWrapper(KeyPair server_key, Config config);
    // Streams are refused from now on, and the client disconnects as
    // disconnect() does. On the client thread the thread is let go of, to
    // end by itself once the close is done.
    ~WsClientWrapper();

    WsClientWrapper(const WsClientWrapper&) = delete;
    WsClientWrapper& operator=(const WsClientWrapper&) = delete;

    // connect, disconnect and the destructor take their turns on
    // application threads, each seeing what the one before it left.
    //
    // Starts connecting and returns at once; the ready callback announces
    // the completed handshake. Throws for a URI the client cannot use and
    // for a second connect.
    void connect(const std::string& uri);
    // On another thread: lets a running handler finish, closes, waits for
    // the close and the thread. On the client thread: fails the pending
    // requests and starts the close.
    void disconnect();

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

    TableSizes table_sizes() const;
    // Shows visit the streams the client holds (see StreamVisitor), for a
    // layer above that must know what they hold on to.
    void for_each_stream(const StreamVisitor& visit) const;
    // Whether the caller runs on this client's thread (handlers do).
    bool is_network_thread() const;

private:
    // The calls that wait hold the core themselves: a handler may destroy
    // this handle while they wait.
    std::shared_ptr<ClientCore> held() const { return core_; }

    const std::shared_ptr<ClientCore> core_;
};

}  // namespace Tamvix::net
