// The four stream frames as a peer writes them by hand, with the reserved
// op codes of the default configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/payload.h"
#include "support/server_fixture.h"

namespace tamvix_test {

inline Tamvix::Payload start_frame(uint32_t id, std::optional<uint16_t> op_code = std::nullopt) {
    Tamvix::PayloadBuilder builder(kStreamStart);
    builder.add_param(id);
    if (op_code) builder.add_param(*op_code);
    return builder.build();
}
inline Tamvix::Payload data_frame(uint32_t id, const std::string& data) {
    return Tamvix::PayloadBuilder(kStreamData).add_param(id).add_param(data).build();
}
inline Tamvix::Payload end_frame(uint32_t id) { return Tamvix::PayloadBuilder(kStreamEnd).add_param(id).build(); }
inline Tamvix::Payload cancel_frame(uint32_t id) {
    return Tamvix::PayloadBuilder(kStreamCancel).add_param(id).build();
}

// The stream id of a frame, for frames with op code `op`; none for others.
inline std::optional<uint32_t> frame_stream_id(const Tamvix::Payload& frame, uint16_t op) {
    if (frame.op_code != op) return std::nullopt;
    return Tamvix::PayloadReader(frame).read_uint32();
}

}  // namespace tamvix_test
