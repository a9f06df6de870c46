// ServerStep: what the server decides for one message of a connection, as
// plain functions of the connection's record, the message's bytes, the
// limits and the clock reading, with no socket, writer or lock of its own.
// A hello comes to its reply and session, or to a refusal; a packet of an
// established connection is opened and routed, or fails, or closes the
// connection. The server's socket callbacks (server_receive.cpp,
// server_handshake.cpp) only carry each step out: they write the reply,
// admit the session, close, report the line, route the payload.
//
// Threads: a ServerStep holds only what it was made with, never changed,
// and may be used from any thread at once. The record that receive reads
// and changes is guarded by its caller (the server's records lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/keys.h"
#include "core/payload.h"
#include "core/rate_limiter.h"
#include "core/session.h"
#include "net/server/connection_record.h"

namespace Tamvix::net {

// What one received message comes to, by its connection's phase.
struct ReceiveStep {
    enum class Kind {
        drop,   // nothing is served: the connection is upgrading or closing
        hello,  // the connection awaits its hello: ServerStep::hello answers it
        route,  // the packet opened: `payload` goes on, for a session of kind `phase`
        fail,   // the packet did not open: `line` is reported, the connection stays
        close,  // the connection is closed with `close_code` and `close_reason`
    };
    Kind kind = Kind::drop;
    Phase phase{};    // route and fail: the kind of session the packet came to
    Payload payload;  // route
    // route: the identity that this packet has proven, which reaches the
    // connection from now on (see ConnectionRecord::identity_pending).
    std::optional<PublicKey> newly_proven;
    std::string line;  // fail
    uint16_t close_code = 0;
    const char* close_reason = nullptr;
};

// What a connection's hello comes to.
struct HelloStep {
    enum class Kind {
        refuse,        // close with `close_code` and `close_reason`, reporting `line` when there is one
        admit,         // write `reply`, then admit `session` in `phase`
        ask_identity,  // write `reply`, then ask the identity handler about `identity`
    };
    Kind kind = Kind::refuse;
    std::vector<uint8_t> reply;  // admit and ask_identity: the ServerHello's bytes
    std::optional<Session> session;
    Phase phase{};                      // admit: anonymous or authenticated
    std::optional<PublicKey> identity;  // ask_identity: the identity the hello proved
    std::string line;                   // refuse: the "Handshake failed: " line, or empty
    uint16_t close_code = 0;
    const char* close_reason = nullptr;
};

class ServerStep {
public:
    // RFC 6455's close code for a policy violation, which every refusal uses.
    static constexpr uint16_t policy_violation = 1008;

    // Every hello's session shares the one copy of the signing pair.
    ServerStep(const Config& config, std::shared_ptr<const KeyPair> server_keys);

    // A message of the connection whose record this is, under the lock
    // that guards the record. A packet of an established connection is
    // opened in place in `message`, after it took its token from the
    // connection's bucket in `rates`; `now_ms` is the server's clock.
    ReceiveStep receive(ConnectionRecord& record, std::string& message, const RateLimiter& rates,
                        int64_t now_ms) const;

    // The hello of a connection awaiting it, outside every lock: the work
    // of the handshake is done here. `handshake_allowed` is the rate
    // limiter's answer for the peer's address.
    HelloStep hello(const std::string& message, bool handshake_allowed) const;
    // The identity handler's answer to an ask_identity step: admitted as
    // authenticated, or refused with the session dropped.
    static void identity_answered(HelloStep& step, bool accepted);
    // A failure on the way from the hello to its session (the reply not
    // written, the identity handler throwing): a refusal with its line.
    static HelloStep hello_failed(const char* what);

    // The line for a packet of a session of kind `phase` that failed,
    // opening or on its way to its handler.
    static std::string failure_line(Phase phase, const char* what);

    // The largest message a connection may send before it has its session:
    // its hello is all it may send, so the largest hello that lists the
    // server's versions, with room for a client that lists more, rounded
    // up to whole KiB; never more than the configured maximum. A bigger
    // one would hold that much of the server's memory for a peer that has
    // proved nothing.
    size_t pre_session_message_limit() const { return pre_session_message_limit_; }
    static constexpr size_t kHelloExtraVersions = 64;

private:
    const MessageLimitConfig limits_;
    const std::vector<uint16_t> versions_;
    const std::shared_ptr<const KeyPair> server_keys_;
    const size_t pre_session_message_limit_;
};

}  // namespace Tamvix::net
