/*
 * Writes request, response and stream-start payloads and reads them back, working on Payload's
 * parameter bytes directly. Writers put an id parameter in the head parts, before the caller's own
 * bytes. The response writer also puts the inner response's op code at the front of one wrapping
 * parameter. Readers undo this: PayloadReader locates each span, and the vector is moved out
 * instead of copied.
 */
#include "net/exchange/payload_codecs.h"

#include "core/exceptions.h"
#include "core/handshake.h"

namespace Tamvix::net {

namespace {

// A parameter's two-byte length, then its bytes when they are given.
void append_param(PayloadParts& parts, size_t size, const uint8_t* value = nullptr) {
    PayloadBuilder::check_param_size(size);
    // High byte first: a size of 300 gives the bytes 1 and 44.
    const uint8_t length[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    parts.append_head(length, 2);
    // With no value only the length goes in, so the caller can add the value's bytes in pieces, as
    // response_parts does.
    if (value != nullptr) parts.append_head(value, size);
}

void append_id(PayloadParts& parts, uint32_t id) {
    // Big-endian as well, sent as a four-byte parameter: id 258 becomes the length 0 4, then the
    // bytes 0 0 1 2.
    const uint8_t bytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    append_param(parts, sizeof bytes, bytes);
}

}  // namespace

PayloadParts request_parts(uint32_t request_id, const Payload& payload) {
    PayloadParts parts = PayloadParts::of(payload);
    append_id(parts, request_id);
    return parts;
}

PayloadParts response_parts(uint16_t response_op, uint32_t request_id, const Payload& response) {
    PayloadParts parts = PayloadParts::of(response);
    // The outer payload carries the response op code, and the response's own op code moves into
    // the parameter value.
    parts.op_code = response_op;
    append_id(parts, request_id);
    // The serialized response as one parameter: its op code leads the value.
    append_param(parts, 2 + response.parameters.size());
    const uint8_t op[2] = {static_cast<uint8_t>(response.op_code >> 8), static_cast<uint8_t>(response.op_code)};
    parts.append_head(op, 2);
    return parts;
}

Payload request_payload(uint32_t request_id, const Payload& payload) {
    return request_parts(request_id, payload).to_payload();
}

Payload response_payload(uint16_t response_op, uint32_t request_id, const Payload& response) {
    return response_parts(response_op, request_id, response).to_payload();
}

Payload stream_start_payload(uint16_t start_op, uint32_t stream_id, std::optional<uint16_t> op_code,
                             std::optional<uint16_t> negotiated_version) {
    PayloadBuilder start(start_op);
    start.add_param(stream_id);
    // A peer at 1.0 knows no stream op codes; the local stream keeps its own.
    if (op_code && negotiated_version && *negotiated_version > V1_0) start.add_param(*op_code);
    return start.build();
}

Response read_response(const Payload& payload) { return take_response(Payload(payload)); }

Response take_response(Payload&& payload) {
    PayloadReader reader(payload);
    const uint32_t request_id = reader.read_uint32();
    const auto [start, length] = reader.read_param_span();
    // start and length index payload.parameters, so the lines below read from the same vector that
    // the reader walked.
    if (length < 2) throw RuntimeError("Data too small to be a valid payload.");
    std::vector<uint8_t>& bytes = payload.parameters;
    Response response{request_id, {}};
    // The value's first two bytes are the inner op code, high byte first, as response_parts wrote
    // them.
    response.payload.op_code = static_cast<uint16_t>((bytes[start] << 8) | bytes[start + 1]);
    // The value's parameters move to the front; later parameters, if any,
    // are not part of the response.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start + 2));
    bytes.resize(length - 2);
    response.payload.parameters = std::move(bytes);
    return response;
}

StreamStart read_stream_start(const Payload& payload) {
    PayloadReader reader(payload);
    StreamStart start{reader.read_uint32(), std::nullopt};
    // A peer at 1.0 sends no op code, so the optional stays empty when nothing follows the id.
    if (reader.has_more()) start.op_code = reader.read_uint16();
    return start;
}

StreamData take_stream_data(Payload&& payload) {
    PayloadReader reader(payload);
    const uint32_t stream_id = reader.read_uint32();
    const auto [start, length] = reader.read_param_span();
    std::vector<uint8_t> data = std::move(payload.parameters);
    // The same as take_response, without the op code: only the span's bytes remain, moved to the
    // front.
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start));
    data.resize(length);  // later parameters, if any, are not part of the data
    return {stream_id, std::move(data)};
}

uint32_t read_stream_id(const Payload& payload) {
    PayloadReader reader(payload);
    // Only the leading id is read; any later parameter of an end or cancel frame is ignored.
    return reader.read_uint32();
}

}  // namespace Tamvix::net
