// A sequence of stream events against one stream table, on a few
// connections: the peer's start, data, end and cancel; this end's own
// starts, ends and cancels; forgetting a stream and closing a connection.
// Every callback runs without the table's lock (a callback here reaches
// back into the table), and streams that can receive nothing more leave.
#include "net/transport/asio_setup.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>

#include "core/config.h"
#include "net/exchange/stream_table.h"

using namespace Tamvix;
using namespace Tamvix::net;

namespace {

using Table = ConnectionStreamTable;

struct Run {
    Table table{Table::Parity::odd};
    std::shared_ptr<int> connections[4] = {std::make_shared<int>(0), std::make_shared<int>(1),
                                           std::make_shared<int>(2), std::make_shared<int>(3)};
    std::vector<Table::Slot> own[4];  // this end's slots, per connection

    websocketpp::connection_hdl hdl(int key) const { return connections[key]; }

    void peer_start(int key, uint32_t id) {
        const Table::Slot slot = table.peer_slot(id);
        auto stream = std::make_shared<Stream>(id, [](Payload) {}, std::nullopt);
        // A callback that reaches back into the table must not deadlock.
        stream->set_end_handler([this, key] { (void)table.stream_count(); (void)key; });
        stream->set_cancel_handler([this] { (void)table.connection_count(); });
        stream->set_data_handler([](std::vector<uint8_t>) {});
        table.add(hdl(key), slot, stream);
    }
    void own_start(int key) {
        const Table::Slot slot = table.own_slot();
        auto stream = std::make_shared<Stream>(slot.stream_id, [](Payload) {}, std::nullopt);
        if (table.add(hdl(key), slot, stream)) own[key].push_back(slot);
    }
    void own_frame(int key, size_t pick, uint16_t op_code) {
        if (own[key].empty()) return;
        table.sent(hdl(key), own[key][pick % own[key].size()], op_code);
    }
    void forget(int key, size_t pick) {
        if (own[key].empty()) return;
        const size_t index = pick % own[key].size();
        table.forget(hdl(key), own[key][index]);
        own[key].erase(own[key].begin() + static_cast<long>(index));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run run;
    const ReservedOpcodes ops;
    for (size_t at = 0; at + 1 < size; at += 2) {
        const int key = data[at] & 3;
        const uint8_t what = (data[at] >> 2) & 7;
        // Few ids, so that starts replace streams and frames find them.
        const uint32_t id = data[at + 1] & 15;
        switch (what) {
        case 0: run.peer_start(key, id); break;
        case 1: run.table.deliver_data(run.hdl(key), id, std::vector<uint8_t>(data[at + 1] & 7, 0x61)); break;
        case 2: run.table.deliver_end(run.hdl(key), id); break;
        case 3: run.table.deliver_cancel(run.hdl(key), id); break;
        case 4: run.own_start(key); break;
        case 5: run.own_frame(key, data[at + 1], data[at + 1] & 16 ? ops.STREAM_CANCEL : ops.STREAM_END); break;
        case 6: run.forget(key, data[at + 1]); break;
        case 7:
            run.table.close(run.hdl(key));
            run.own[key].clear();
            break;
        }
        if (run.table.stream_count() > 4 * max_streams_per_connection) __builtin_trap();
    }
    run.table.close_all();
    if (run.table.stream_count() != 0 || run.table.connection_count() != 0) __builtin_trap();
    return 0;
}
