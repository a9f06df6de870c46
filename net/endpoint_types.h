// The types both endpoints' handles show their users: the connection
// handle, the handler and callback signatures, and the hook a waiting call
// runs. Nothing here needs the WebSocket library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/keys.h"
#include "core/payload.h"
#include "core/stream.h"

namespace Tamvix::net {

// A weak reference to one of the server's connections, the key of every
// per-connection table; the WebSocket library's handle is this type.
using connection_hdl = std::weak_ptr<void>;

// Called by a thread waiting for a response about every 50 ms, with no
// lock of the endpoint held. An exception it throws ends the wait.
using WaitHook = std::function<void()>;

// Handlers for streams the peer opens, on either side.
using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// Shown every stream of an endpoint's table, with the table's lock held:
// it must not call into the endpoint, nor keep or let go of a stream.
using StreamVisitor = std::function<void(const Stream&)>;

// The server's handlers get the connection a payload came on.
struct ServerHandlerTypes {
    using OpHandler = std::function<void(connection_hdl, Payload)>;
    using RequestHandler = std::function<Payload(connection_hdl, PayloadReader&)>;
    using IdentityHandler = std::function<bool(connection_hdl, PublicKey)>;
    using ConnectionCallback = std::function<void(connection_hdl)>;
};

// The client serves one connection: its handlers get the payload alone.
struct ClientHandlerTypes {
    using OpHandler = std::function<void(Payload)>;
    using RequestHandler = std::function<Payload(PayloadReader&)>;
    using Callback = std::function<void()>;
};

// What the server still keeps, for tests and diagnostics.
struct ServerTableSizes {
    size_t sessions, anon_sessions, handshake_start_times, identities, connection_identities, pending_connections,
        stream_connections, streams, open_connections, rate_limiter_addresses, rate_limiter_buckets;
    uint32_t active_connections;
    // Connections still in the WebSocket upgrade, and the handles that
    // sweeping them has looked at so far.
    size_t upgrading;
    uint64_t upgrading_visits;
    // Connections not yet in a session (upgrading or awaiting their
    // hello), and those counted against max_total.
    size_t pre_session, admitted;
};

// What the client still keeps, for tests and diagnostics.
struct ClientTableSizes {
    size_t pending_connections, stream_connections, streams;
};

}  // namespace Tamvix::net
