// ClientPhase and ClientStep: the phases of the client's one connection,
// and what the client decides for a message it receives in each, as plain
// functions of the phase, the session, the message's bytes and the limits,
// with no socket, writer or lock of their own. The ServerHello completes
// the session or fails with its line; a packet of a ready session is
// opened and goes on to be routed, or fails, or is over the size limit,
// and either failure ends the connection. The client's socket callbacks
// (client_receive.cpp) only carry each step out.
//
// Threads: a ClientStep holds only what it was made with, never changed,
// and may be used from any thread at once. The session it reads and
// changes is guarded by its caller (client_core.h says how).
#pragma once

#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/payload.h"
#include "core/session.h"

namespace Tamvix::net {

// The client's connection, in the order it goes through its phases; it
// never goes back to an earlier one. A client serves one connection in its
// life, so `closed` is for good.
enum class ClientPhase : uint8_t {
    idle,            // made: connect() has not begun a connection
    connecting,      // connect() began it: the name is resolved, the TCP connection made
    upgrading,       // the TCP connection stands: the WebSocket upgrade is under way
    awaiting_hello,  // open, the ClientHello sent: the next message is the ServerHello
    ready,           // the session is complete: payloads are sealed and opened
    closing,         // the client closes the open connection: nothing more is served
    closed,          // the connection ended, or will never open: nothing more happens on it
};

// Whether a WebSocket connection stands, which a close must end.
constexpr bool is_open(ClientPhase phase) {
    return phase == ClientPhase::awaiting_hello || phase == ClientPhase::ready || phase == ClientPhase::closing;
}

// What one received message comes to.
struct ClientReceiveStep {
    enum class Kind {
        drop,        // nothing is served: the connection is not open, or closes
        hello,       // the message is the ServerHello: ClientStep::hello answers it
        ready,       // the ServerHello completed the session: the client is ready
        route,       // the packet opened: `payload` goes on to be routed
        disconnect,  // `line` is reported, and the client ends the connection
    };
    Kind kind = Kind::drop;
    Payload payload;   // route
    std::string line;  // disconnect
};

class ClientStep {
public:
    explicit ClientStep(const Config& config);

    // A message of the connection in `phase`. A packet of a ready session
    // is opened in place in `message`; the caller is the one thread that
    // opens packets with the session.
    ClientReceiveStep receive(ClientPhase phase, Session& session, std::string& message) const;

    // The ServerHello of a connection awaiting it: the session completes,
    // or the message fails. Under the lock that application threads take
    // to look at the session, so that they see all of its keys or none.
    static ClientReceiveStep hello(Session& session, const std::string& message);

    // The line of a message that failed, received or on its way to its
    // handler; the client ends the connection after it.
    static std::string failure_line(const char* what);
    static constexpr const char* over_limit_line = "Received payload exceeds max_decrypted_payload limit.";

private:
    const MessageLimitConfig limits_;
};

}  // namespace Tamvix::net
