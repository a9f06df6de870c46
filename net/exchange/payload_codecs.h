// The payloads that carry requests, responses and stream frames, written
// and read. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/payload.h"

namespace Tamvix::net {

// The caller's op code; [request id] in front of the caller's parameters.
Payload request_payload(uint32_t request_id, const Payload& payload);
// [request id] [the whole serialized response, its own op code included].
Payload response_payload(uint16_t response_op, uint32_t request_id, const Payload& response);
// The same two as parts over the caller's payload, which must outlive them.
PayloadParts request_parts(uint32_t request_id, const Payload& payload);
PayloadParts response_parts(uint16_t response_op, uint32_t request_id, const Payload& response);
// [stream id], then [stream op code] only when the stream has one and the
// peer speaks a version that knows stream op codes.
Payload stream_start_payload(uint16_t start_op, uint32_t stream_id, std::optional<uint16_t> op_code,
                             std::optional<uint16_t> negotiated_version);

struct Response {
    uint32_t request_id;
    Payload payload;
};
Response read_response(const Payload& payload);
// The same, the response taking over the payload's bytes instead of a copy.
Response take_response(Payload&& payload);

struct StreamStart {
    uint32_t stream_id;
    std::optional<uint16_t> op_code;  // read whatever version was negotiated
};
StreamStart read_stream_start(const Payload& payload);

struct StreamData {
    uint32_t stream_id;
    std::vector<uint8_t> data;
};
// The payload gives up its bytes to the data, which are not copied.
StreamData take_stream_data(Payload&& payload);

uint32_t read_stream_id(const Payload& payload);

}  // namespace Tamvix::net
