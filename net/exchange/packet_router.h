// What an endpoint does with a packet it received on an established
// connection: opens it where the WebSocket library left it, then routes the
// payload by the reserved op codes of its own configuration, before its
// handler tables. Both endpoints' message paths go through here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/payload.h"
#include "core/session.h"
#include "net/exchange/payload_codecs.h"
#include "net/exchange/stream_table.h"

namespace Tamvix::net {

// Opens a received packet in place: its bytes are decrypted where they
// are, as the message is not read again. The caller guards the session.
inline Payload open_packet(Session& session, std::string& packet) {
    return session.decrypt_packet_in_place(reinterpret_cast<uint8_t*>(&packet[0]), packet.size());
}

// Routes one decrypted payload of an established connection: a response
// to on_response(id, payload), a stream start to on_stream_start(start),
// the other stream frames to the connection's streams, anything else to
// on_other(payload). Malformed frames throw the reader's errors.
template <typename Key, typename Less, typename OnResponse, typename OnStreamStart, typename OnOther>
void route_payload(const ReservedOpcodes& ops, Payload payload, StreamTable<Key, Less>& streams, const Key& key,
                   OnResponse&& on_response, OnStreamStart&& on_stream_start, OnOther&& on_other) {
    const uint16_t op = payload.op_code;
    if (op == ops.RESPONSE) {
        Response response = take_response(std::move(payload));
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
