// The stream table on its own, for both kinds of key: the bound on the
// streams of one connection, and when a stream leaves the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/exchange/stream_table.h"

using namespace Tamvix;
using namespace Tamvix::net;

namespace {

// A key of each kind, and for handles a second connection.
struct HandleKeys {
    using Table = ConnectionStreamTable;
    std::shared_ptr<int> first = std::make_shared<int>(1), second = std::make_shared<int>(2);
    Tamvix::net::connection_hdl key() const { return first; }
    Tamvix::net::connection_hdl other() const { return second; }
};
struct ClientKeys {
    using Table = StreamTable<std::monostate>;
    std::monostate key() const { return {}; }
};

template <typename Keys>
class StreamTableTest : public ::testing::Test {
protected:
    using Table = typename Keys::Table;
    using Slot = typename Table::Slot;

    // A stream of the peer's, its send function recording the op codes sent.
    std::shared_ptr<Stream> peer_stream(uint32_t id, Slot* slot_out = nullptr) {
        const Slot slot = table.peer_slot(id);
        if (slot_out) *slot_out = slot;
        auto stream = std::make_shared<Stream>(id, [this](Payload frame) { sent.push_back(frame.op_code); },
                                               std::nullopt);
        EXPECT_TRUE(table.add(keys.key(), slot, stream));
        return stream;
    }

    Keys keys;
    Table table{Table::Parity::odd};
    std::vector<uint16_t> sent;
};

using KeyKinds = ::testing::Types<HandleKeys, ClientKeys>;
TYPED_TEST_SUITE(StreamTableTest, KeyKinds);

// What happens to one stream, in order; whether the table still has it.
enum class Step { peer_data, peer_end, peer_cancel, own_write, own_end, own_cancel, let_go };
struct Case {
    std::string name;
    std::vector<Step> steps;
    bool kept;
};

const std::vector<Case> kRemovalCases = {
    {"opened", {}, true},
    {"data both ways", {Step::peer_data, Step::own_write}, true},
    {"ended by the peer only", {Step::peer_end, Step::peer_data}, true},
    {"ended here only", {Step::own_end, Step::peer_data}, true},
    {"ended by the peer, then here", {Step::peer_end, Step::own_end}, false},
    {"ended here, then by the peer", {Step::own_end, Step::peer_end}, false},
    {"cancelled by the peer", {Step::peer_cancel}, false},
    {"cancelled here", {Step::own_cancel}, false},
    // Data after the peer's end still reaches the handlers; only a full
    // connection drops such a stream (BoundOnOneConnection).
    {"ended by the peer while nobody else holds it", {Step::let_go, Step::peer_end}, true},
    {"held by nobody, not ended", {Step::let_go, Step::peer_data}, true},
};

TYPED_TEST(StreamTableTest, WhenAStreamLeaves) {
    for (const Case& c : kRemovalCases) {
        SCOPED_TRACE(c.name);
        typename TestFixture::Slot slot{};
        auto stream = this->peer_stream(2, &slot);
        auto token = std::make_shared<int>(0);  // held by the stream's handlers
        stream->set_data_handler([token](std::vector<uint8_t>) {});
        for (Step step : c.steps) {
            const auto key = this->keys.key();
            switch (step) {
            case Step::peer_data: this->table.deliver_data(key, 2, {1}); break;
            case Step::peer_end: this->table.deliver_end(key, 2); break;
            case Step::peer_cancel: this->table.deliver_cancel(key, 2); break;
            case Step::own_write: stream->write({1}); this->table.sent(key, slot, Stream::data_op); break;
            case Step::own_end: stream->end(); this->table.sent(key, slot, Stream::end_op); break;
            case Step::own_cancel: stream->cancel(); this->table.sent(key, slot, Stream::cancel_op); break;
            case Step::let_go: stream.reset(); break;
            }
        }
        EXPECT_EQ(this->table.stream_count(), c.kept ? 1u : 0u);
        EXPECT_EQ(this->table.connection_count(), c.kept ? 1u : 0u);
        // A stream that left dropped its handlers; one that stays keeps them.
        if (stream) {
            EXPECT_EQ(token.use_count(), c.kept ? 2 : 1);
        }
        this->table.close_all();
    }
}

// The callbacks of a stream's last frame still run after it left the table.
TYPED_TEST(StreamTableTest, LastFrameCallbacksRun) {
    std::vector<std::string> events;
    typename TestFixture::Slot slot{};
    auto ended = this->peer_stream(2, &slot);
    ended->set_end_handler([&] { events.push_back("end"); });
    this->table.sent(this->keys.key(), slot, Stream::end_op);
    this->table.deliver_end(this->keys.key(), 2);
    auto cancelled = this->peer_stream(4);
    cancelled->set_cancel_handler([&] { events.push_back("cancel"); });
    this->table.deliver_cancel(this->keys.key(), 4);
    EXPECT_EQ(events, (std::vector<std::string>{"end", "cancel"}));
    EXPECT_EQ(this->table.stream_count(), 0u);
}

// A stream the peer opened again under the same id is not ended by the
// end of the one it replaced, nor forgotten in its place.
TYPED_TEST(StreamTableTest, ReplacedStreamSpeaksOnlyForItself) {
    typename TestFixture::Slot old_slot{};
    auto old_stream = this->peer_stream(2, &old_slot);
    auto replacement = this->peer_stream(2);
    EXPECT_EQ(this->table.stream_count(), 1u);
    this->table.sent(this->keys.key(), old_slot, Stream::end_op);
    this->table.forget(this->keys.key(), old_slot);
    this->table.deliver_end(this->keys.key(), 2);
    EXPECT_EQ(this->table.stream_count(), 1u);
}

// What the table shows a layer above is what it holds, no more.
TYPED_TEST(StreamTableTest, ShowsTheStreamsItHolds) {
    auto cancelled = this->peer_stream(2);
    auto open = this->peer_stream(4);
    this->table.deliver_cancel(this->keys.key(), 2);
    std::vector<const Stream*> shown;
    this->table.for_each_stream([&](const Stream& stream) { shown.push_back(&stream); });
    EXPECT_EQ(shown, std::vector<const Stream*>{open.get()});
}

TYPED_TEST(StreamTableTest, BoundOnOneConnection) {
    std::vector<std::shared_ptr<Stream>> held;
    for (uint32_t i = 0; i < max_streams_per_connection; ++i) held.push_back(this->peer_stream(2 * i));
    const uint32_t past = 2 * max_streams_per_connection;
    auto refused = std::make_shared<Stream>(past, nullptr, std::nullopt);
    EXPECT_FALSE(this->table.add(this->keys.key(), this->table.peer_slot(past), refused));
    EXPECT_FALSE(this->table.add(this->keys.key(), this->table.own_slot(), refused));
    EXPECT_EQ(this->table.stream_count(), max_streams_per_connection);
    // An id already open is replaced, which does not grow the connection.
    EXPECT_TRUE(this->table.add(this->keys.key(), this->table.peer_slot(0), refused));
    // Each stream that leaves makes room for one.
    this->table.deliver_cancel(this->keys.key(), 2);
    held.push_back(this->peer_stream(past));
    EXPECT_FALSE(this->table.add(this->keys.key(), this->table.peer_slot(past + 2), refused));

    // Streams the peer ended and the application let go of make room
    // when they are needed.
    for (uint32_t i = 2; i < 12; ++i) this->table.deliver_end(this->keys.key(), 2 * i);
    for (size_t i = 2; i < 12; ++i) held[i].reset();
    for (uint32_t i = 0; i < 10; ++i) this->peer_stream(past + 2 * (i + 1));
    EXPECT_EQ(this->table.stream_count(), max_streams_per_connection);
    EXPECT_FALSE(this->table.add(this->keys.key(), this->table.peer_slot(past + 100), refused));
    EXPECT_EQ(this->table.connection_count(), 1u);
}

// Peer and own streams share the bound; connections each have their own.
TEST(StreamTableConnections, BoundPerConnection) {
    HandleKeys keys;
    ConnectionStreamTable table(ConnectionStreamTable::Parity::odd);
    auto stream = std::make_shared<Stream>(1, nullptr, std::nullopt);
    for (uint32_t i = 0; i < max_streams_per_connection; ++i)
        ASSERT_TRUE(table.add(keys.key(), i % 2 ? table.own_slot() : table.peer_slot(2 * i), stream));
    EXPECT_FALSE(table.add(keys.key(), table.own_slot(), stream));
    EXPECT_TRUE(table.add(keys.other(), table.own_slot(), stream));
    table.close(keys.key());
    EXPECT_EQ(table.stream_count(), 1u);
    EXPECT_EQ(table.connection_count(), 1u);
}

}  // namespace
