// The WebSocket settings both endpoints apply when they are constructed,
// and the close codes they use.
#pragma once

#include "net/transport/asio_setup.h"

#include <cstdint>

#include <websocketpp/close.hpp>
#include <websocketpp/logger/levels.hpp>

#include "core/config.h"
#include "net/log/library_log.h"
#include "net/transport/writer_transport.h"

namespace Tamvix::net {

constexpr uint16_t kGoingAway = websocketpp::close::status::going_away;              // 1001
constexpr uint16_t kPolicyViolation = websocketpp::close::status::policy_violation;  // 1008

// `log` must outlive the endpoint.
template <typename Endpoint>
void apply_ws_settings(Endpoint& endpoint, const Config& config, LibraryLog& log) {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    // What a peer can make the library write for every frame or every
    // connection (warnings, notes, a connection's read and write errors)
    // stays unwritten; its fatal errors go through the endpoint's limited
    // lines.
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.set_error_channels(websocketpp::log::elevel::fatal);
    endpoint.get_elog().set_ostream(&log.stream());
    // A peer that does not answer a close must not hold a shutdown up.
    endpoint.set_close_handshake_timeout(100);
    // The library's own pong would wait in a queue without bound: the
    // connection's writer keeps one pong waiting at most.
    endpoint.set_ping_handler([&endpoint](websocketpp::connection_hdl hdl, std::string payload) {
        std::error_code error;
        const auto connection = endpoint.get_con_from_hdl(hdl, error);
        if (connection) connection->writer()->answer_ping(payload);
        return false;
    });
    const MessageLimitConfig& limits = config.message_limits;
    if (limits.enabled && limits.max_ws_frame_size != 0) endpoint.set_max_message_size(limits.max_ws_frame_size);
}

}  // namespace Tamvix::net
