// Config: the settings record each endpoint receives by value, its five
// sections, and a loader for a small YAML-like file that never fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tamvix {

struct RateLimitConfig {
    bool enabled = true;
    uint32_t messages_per_second = 100;        // token refill rate per connection
    uint32_t burst_size = 200;                 // bucket capacity; 0 means messages_per_second
    uint32_t handshake_attempts_per_minute = 10;  // per remote address
    uint32_t connections_per_minute = 30;      // per remote address
    static RateLimitConfig defaults() { return {}; }
};

struct ConnectionLimitConfig {
    bool enabled = true;
    uint32_t max_per_ip = 10;  // carried, not enforced
    uint32_t max_total = 1000;
    static ConnectionLimitConfig defaults() { return {}; }
};

struct MessageLimitConfig {
    bool enabled = true;
    uint32_t max_ws_frame_size = 1048576;   // largest WebSocket message accepted
    uint32_t max_decrypted_payload = 65535;  // largest payload parameters sent or accepted
    static MessageLimitConfig defaults() { return {}; }
};

struct TimeoutConfig {
    bool enabled = true;
    uint32_t handshake_ms = 10000;
    uint32_t idle_ms = 300000;
    uint32_t check_interval_ms = 5000;
    static TimeoutConfig defaults() { return {}; }
};

struct ReservedOpcodes {
    uint16_t RESPONSE = 0xFFFF;
    uint16_t STREAM_START = 0xFFFD;
    uint16_t STREAM_DATA = 0xFFFC;
    uint16_t STREAM_END = 0xFFFB;
    uint16_t STREAM_CANCEL = 0xFFFA;
    static ReservedOpcodes defaults() { return {}; }
};

struct Config {
    RateLimitConfig rate_limit;
    ConnectionLimitConfig connection_limits;
    MessageLimitConfig message_limits;
    TimeoutConfig timeouts;
    ReservedOpcodes opcodes;
    // Empty by default: an endpoint with no versions offers and accepts none.
    std::vector<uint16_t> supported_versions;

    // The defaults with supported_versions [V1_1, V1_0].
    static Config with_defaults();
    // The defaults, then the file's values. Never throws: an unreadable file
    // or a bad value gives a warning line on standard error.
    static Config from_yaml(const std::string& path);
};

}  // namespace Tamvix
