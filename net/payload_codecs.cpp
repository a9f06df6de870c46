/*
 * Builds and reads the payloads that carry requests, responses and stream traffic between
 * endpoints, each led by a 32-bit request or stream id that its reader takes back first.
 */
#include "net/payload_codecs.h"

#include "core/handshake.h"

namespace Tamvix::net {

Payload request_payload(uint32_t request_id, const Payload& payload) {
    // The id becomes the first parameter and the caller's parameters follow unchanged, so the
    // request keeps the caller's op code and reads as the original payload with an id in front.
    Payload request = PayloadBuilder(payload.op_code).add_param(request_id).build();
    request.parameters.insert(request.parameters.end(), payload.parameters.begin(), payload.parameters.end());
    return request;
}

Payload response_payload(uint16_t response_op, uint32_t request_id, const Payload& response) {
    // The whole response, op code included, travels serialized as one bytes parameter;
    // read_response turns it back with Payload::deserialize.
    return PayloadBuilder(response_op).add_param(request_id).add_param(response.serialize()).build();
}

Payload stream_start_payload(uint16_t start_op, uint32_t stream_id, std::optional<uint16_t> op_code,
                             std::optional<uint16_t> negotiated_version) {
    PayloadBuilder start(start_op);
    start.add_param(stream_id);
    // A peer at 1.0 knows no stream op codes; the local stream keeps its own.
    if (op_code && negotiated_version && *negotiated_version > V1_0) start.add_param(*op_code);
    return start.build();
}

Response read_response(const Payload& payload) {
    PayloadReader reader(payload);
    const uint32_t request_id = reader.read_uint32();
    return {request_id, Payload::deserialize(reader.read_bytes())};
}

StreamStart read_stream_start(const Payload& payload) {
    PayloadReader reader(payload);
    StreamStart start{reader.read_uint32(), std::nullopt};
    // A start without a second parameter, as a 1.0 peer sends, leaves op_code empty.
    if (reader.has_more()) start.op_code = reader.read_uint16();
    return start;
}

StreamData take_stream_data(Payload&& payload) {
    PayloadReader reader(payload);
    const uint32_t stream_id = reader.read_uint32();
    const auto [start, length] = reader.read_param_span();
    // The data is cut out of the payload's own parameter buffer, moved rather than copied:
    // everything before the span (the stream id and whatever precedes the data) is erased, then
    // the rest is trimmed to the span's length.
    std::vector<uint8_t> data = std::move(payload.parameters);
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start));
    data.resize(length);  // later parameters, if any, are not part of the data
    return {stream_id, std::move(data)};
}

uint32_t read_stream_id(const Payload& payload) {
    PayloadReader reader(payload);
    return reader.read_uint32();
}

}  // namespace Tamvix::net
