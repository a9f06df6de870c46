// The WebSocket settings both endpoints apply when they are constructed,
// and the close codes they use.
#pragma once

#include <cstdint>

#include <websocketpp/close.hpp>
#include <websocketpp/logger/levels.hpp>

#include "core/config.h"
#include "net/library_log.h"

namespace Tamvix::net {

constexpr uint16_t kGoingAway = websocketpp::close::status::going_away;              // 1001
constexpr uint16_t kPolicyViolation = websocketpp::close::status::policy_violation;  // 1008

// `log` must outlive the endpoint.
template <typename Endpoint>
void apply_ws_settings(Endpoint& endpoint, const Config& config, LibraryLog& log) {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.get_elog().set_ostream(&log.stream());
    // A peer that does not answer a close must not hold a shutdown up.
    endpoint.set_close_handshake_timeout(100);
    const MessageLimitConfig& limits = config.message_limits;
    if (limits.enabled && limits.max_ws_frame_size != 0) endpoint.set_max_message_size(limits.max_ws_frame_size);
}

}  // namespace Tamvix::net
