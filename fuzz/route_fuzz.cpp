// A series of decrypted payloads routed as both endpoints route them: the
// reserved op codes of a configuration (the defaults, or moved ones), the
// stream frames into each endpoint's stream table, responses to a table of
// requests, and the rest through handler tables. Malformed frames throw
// the reader's errors and nothing else; no table passes its bound.
#include "net/transport/asio_setup.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>

#include "core/config.h"
#include "core/exceptions.h"
#include "core/payload.h"
#include "net/exchange/packet_router.h"
#include "net/exchange/handler_table.h"
#include "net/exchange/stream_table.h"

using namespace Tamvix;
using namespace Tamvix::net;

namespace {

constexpr uint16_t kRequestOp = 0x0042;
constexpr uint16_t kOneWayOp = 0x0043;

// One endpoint's tables, keyed as that endpoint keys them.
template <typename Key, typename Less>
struct Endpoint {
    ReservedOpcodes ops;
    StreamTable<Key, Less> streams;
    HandlerTable<> handlers;
    std::map<uint32_t, bool> pending;  // request ids this end waits for
    Key key;

    Endpoint(ReservedOpcodes reserved, typename StreamTable<Key, Less>::Parity parity, Key connection)
        : ops(reserved), streams(parity), key(std::move(connection)) {
        handlers.set_request_handler(kRequestOp, [](PayloadReader& reader) {
            while (reader.has_more()) reader.read_bytes();
            return PayloadBuilder(kRequestOp).add_param(uint32_t{1}).build();
        });
        handlers.set_op_handler(kOneWayOp, [](Payload) {});
        handlers.set_default_handler([](Payload) {});
        for (uint32_t id = 0; id < 4; ++id) pending[id] = true;
    }

    void route(const Payload& payload) {
        try {
            route_payload(
                ops, payload, streams, key,
                [&](uint32_t request_id, Payload) { pending.erase(request_id); },
                [&](const StreamStart& start) {
                    const auto slot = streams.peer_slot(start.stream_id);
                    auto stream = std::make_shared<Stream>(start.stream_id, [](Payload) {}, start.op_code);
                    stream->set_data_handler([](std::vector<uint8_t>) {});
                    if (!streams.add(key, slot, stream)) stream->cancel();
                },
                [&](Payload other) { handlers.dispatch(std::move(other), [](uint32_t, const Payload&) {}); });
        } catch (const RuntimeError&) {
            // A malformed frame fails only itself.
        }
        if (streams.stream_count() > max_streams_per_connection) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ReservedOpcodes ops;  // the defaults
    if (data[0] & 1) {
        // Moved op codes, one of them onto the request's op code.
        ops.RESPONSE = 0x0042;
        ops.STREAM_START = 0x0100;
        ops.STREAM_DATA = 0xFFFF;
    }
    auto holder = std::make_shared<int>(0);
    Endpoint<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> server(
        ops, ConnectionStreamTable::Parity::odd, websocketpp::connection_hdl(holder));
    Endpoint<std::monostate, std::less<std::monostate>> client(ops, StreamTable<std::monostate>::Parity::even,
                                                                std::monostate{});
    // Payloads follow one another, each behind a one-byte length.
    size_t at = 1;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        const std::vector<uint8_t> bytes(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        Payload payload;
        try {
            payload = Payload::deserialize(bytes);
        } catch (const RuntimeError&) {
            continue;
        }
        server.route(payload);
        client.route(payload);
    }
    server.streams.close_all();
    client.streams.close_all();
    if (server.streams.stream_count() != 0 || client.streams.stream_count() != 0) __builtin_trap();
    return 0;
}
