// Small pieces that the server's sources share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <websocketpp/close.hpp>

namespace Tamvix::net::server_detail {

constexpr uint16_t kPolicyViolation = websocketpp::close::status::policy_violation;  // 1008
constexpr uint16_t kGoingAway = websocketpp::close::status::going_away;              // 1001

inline int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The per-address limits count hosts, not connections: every connection
// comes from a new source port, so the key is the address without it.
std::string address_key(const std::string& remote);

}  // namespace Tamvix::net::server_detail
