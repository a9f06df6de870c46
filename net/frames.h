// The payloads that carry requests, responses and stream frames, and the
// order in which an endpoint reads a decrypted payload: the reserved op
// codes of its own configuration first, then its handler tables.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/payload.h"
#include "net/stream_table.h"

namespace Tamvix::net {

// The caller's op code; [request id] in front of the caller's parameters.
Payload request_payload(uint32_t request_id, const Payload& payload);
// [request id] [the whole serialized response, its own op code included].
Payload response_payload(uint16_t response_op, uint32_t request_id, const Payload& response);
// [stream id], then [stream op code] only when the stream has one and the
// peer speaks a version that knows stream op codes.
Payload stream_start_payload(uint16_t start_op, uint32_t stream_id, std::optional<uint16_t> op_code,
                             std::optional<uint16_t> negotiated_version);

struct Response {
    uint32_t request_id;
    Payload payload;
};
Response read_response(const Payload& payload);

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

// Routes one decrypted payload of an established connection: a response
// to on_response(id, payload), a stream start to on_stream_start(start),
// the other stream frames to the connection's streams, anything else to
// on_other(payload). Malformed frames throw the reader's errors.
template <typename Key, typename Less, typename OnResponse, typename OnStreamStart, typename OnOther>
void route_payload(const ReservedOpcodes& ops, Payload payload, StreamTable<Key, Less>& streams, const Key& key,
                   OnResponse&& on_response, OnStreamStart&& on_stream_start, OnOther&& on_other) {
    const uint16_t op = payload.op_code;
    if (op == ops.RESPONSE) {
        Response response = read_response(payload);
        on_response(response.request_id, std::move(response.payload));
    } else if (op == ops.STREAM_START) {
        on_stream_start(read_stream_start(payload));
    } else if (op == ops.STREAM_DATA) {
        StreamData chunk = take_stream_data(std::move(payload));
        streams.deliver_data(key, chunk.stream_id, std::move(chunk.data));
    } else if (op == ops.STREAM_END) {
        streams.deliver_end(key, read_stream_id(payload));
    } else if (op == ops.STREAM_CANCEL) {
        streams.deliver_cancel(key, read_stream_id(payload));
    } else {
        on_other(std::move(payload));
    }
}

}  // namespace Tamvix::net
