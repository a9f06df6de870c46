/*
 * Exercises StreamTable once for each key kind in endpoint_keys::Both. The cases cover how it
 * numbers the streams it opens, how it routes data, end and cancel frames by connection key and
 * stream id, and how it ignores ids it does not hold. They also cover releasing streams by every
 * route, handlers that call back into the table, concurrent use, and keeping server connections
 * apart. Streams are watched through handlers that log into an Events list, and through weak
 * pointers that show when a stream is freed.
 */
#include "net/stream_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint_keys.h"

using namespace Tamvix;
using namespace Tamvix::net;
using endpoint_keys::ServerKeys;
using Bytes = std::vector<uint8_t>;

namespace {

// Binds StreamTable to the fixture's key type and ordering, so each typed test runs against that
// key kind.
template <typename Keys>
using Table = StreamTable<typename Keys::Key, typename Keys::Less>;

// What a stream was told, in order: "data:<bytes>", "end", "cancel".
using Events = std::vector<std::string>;

// Installs all three handlers at once; a later set_*_handler call replaces just that one, as
// several tests do. The events list is captured by reference, so it must outlive any delivery to
// the stream.
void record_into(Stream& stream, Events& events) {
    stream.set_data_handler(
        [&events](Bytes data) { events.push_back("data:" + std::string(data.begin(), data.end())); });
    stream.set_end_handler([&events] { events.push_back("end"); });
    stream.set_cancel_handler([&events] { events.push_back("cancel"); });
}

// A stream whose handler holds the stream itself, as an echo does: it is
// freed only when the table releases its handlers.
std::weak_ptr<Stream> self_holding(const std::shared_ptr<Stream>& stream, Events& events) {
    record_into(*stream, events);
    // The cancel handler keeps a shared_ptr copy, so the stream owns itself. Returning only a
    // weak_ptr leaves the caller with no strong reference, and watch.expired() then shows the
    // handler was dropped.
    stream->set_cancel_handler([&events, stream] { events.push_back("cancel"); });
    return stream;
}

// A stream as if the peer had opened it: its id is fixed by the caller, sends go nowhere and it
// has no op code, so only store() puts it in a table.
std::shared_ptr<Stream> peer_stream(uint32_t id) { return std::make_shared<Stream>(id, [](Payload) {}, std::nullopt); }

// Copies the characters without the terminating NUL, so "x" arrives as the single byte that
// record_into logs as "data:x".
Bytes bytes(const char* text) { return Bytes(text, text + std::string(text).size()); }

template <typename Keys>
class StreamTableTest : public ::testing::Test {
protected:
    Keys keys;
};
// Instantiates every TYPED_TEST below for each type in endpoint_keys::Both, named by
// endpoint_keys::Names.
TYPED_TEST_SUITE(StreamTableTest, endpoint_keys::Both, endpoint_keys::Names);

TYPED_TEST(StreamTableTest, OpenNumbersByParityAndStores) {
    using Parity = typename Table<TypeParam>::Parity;
    // Ids start at the parity's first value and step by two: even gives 0, 2, 4 and odd gives 1,
    // 3, 5.
    const struct {
        const char* name;
        Parity parity;
        uint32_t ids[3];
    } cases[] = {
        {"even, as the client's", Parity::even, {0, 2, 4}},
        {"odd, as the server's", Parity::odd, {1, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table<TypeParam> table(c.parity);
        const auto key = this->keys.key(0);
        int sent = 0;
        Events events;
        for (uint32_t expected : c.ids) {
            const auto stream = table.open(key, [&](Payload) { ++sent; }, uint16_t{9});
            EXPECT_EQ(stream->get_stream_id(), expected);
            EXPECT_EQ(stream->get_op_code(), uint16_t{9});
            // Each end() goes out through its own stream's send function, so sent reaches 3 after
            // three opens.
            stream->end();  // through the send function it was given
            record_into(*stream, events);
            // Delivering by the expected id proves open() stored the stream under it; handlers set
            // after open still receive frames.
            table.deliver_data(key, expected, bytes("x"));
        }
        EXPECT_EQ(sent, 3);
        EXPECT_EQ(events, (Events{"data:x", "data:x", "data:x"}));
        // With no op code given, the stream reports none.
        EXPECT_EQ(table.open(key, [](Payload) {}, std::nullopt)->get_op_code(), std::nullopt);
    }
}

TYPED_TEST(StreamTableTest, FramesReachOnlyTheirStream) {
    Table<TypeParam> table(Table<TypeParam>::Parity::odd);
    const auto key = this->keys.key(0);
    Events own_events, peer_events;
    const auto own = table.open(key, [](Payload) {}, std::nullopt);
    // Id 100 is even, the peer's parity in an odd table, so it cannot clash with ids the table
    // hands out.
    const auto peer = peer_stream(100);
    table.store(key, peer);
    record_into(*own, own_events);
    record_into(*peer, peer_events);

    table.deliver_data(key, 100, bytes("a"));
    table.deliver_end(key, 100);
    table.deliver_data(key, own->get_stream_id(), bytes("b"));
    table.deliver_cancel(key, own->get_stream_id());
    EXPECT_EQ(peer_events, (Events{"data:a", "end"}));
    EXPECT_EQ(own_events, (Events{"data:b", "cancel"}));
}

TYPED_TEST(StreamTableTest, UnknownIdsAreIgnored) {
    Table<TypeParam> table(Table<TypeParam>::Parity::even);
    const auto key = this->keys.key(0);
    // Before any stream: the frames must not make an entry either.
    table.deliver_data(key, 3, bytes("a"));
    table.deliver_end(key, 3);
    table.deliver_cancel(key, 3);
    // Frames for a connection with no streams must not create an entry for it.
    EXPECT_EQ(table.connection_count(), 0u);

    Events events;
    record_into(*table.open(key, [](Payload) {}, std::nullopt), events);
    table.deliver_data(key, 3, bytes("a"));
    table.deliver_end(key, 3);
    table.deliver_cancel(key, 3);
    // forget of an id the table does not hold is a no-op as well.
    table.forget(key, 3);
    EXPECT_TRUE(events.empty());
    // Opening a stream made the connection's entry, and none of the frames for the unknown id
    // removed it.
    EXPECT_EQ(table.connection_count(), 1u);
}

// Every way a stream leaves the table frees it, even one its own handler
// holds; only the peer's cancel is reported to it.
TYPED_TEST(StreamTableTest, LeavingTheTableReleasesTheStream) {
    enum How { forget, cancel, replace, close, close_all };
    const struct {
        const char* name;
        How how;
        Events told;
    } cases[] = {
        {"forgotten", forget, {}},
        {"cancelled by the peer", cancel, {"cancel"}},
        {"replaced by the peer's stream of the same id", replace, {}},
        {"its connection closed", close, {}},
        {"all closed", close_all, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table<TypeParam> table(Table<TypeParam>::Parity::odd);
        const auto key = this->keys.key(0);
        Events events, replacement_events;
        // The temporary shared_ptr dies here, so until store() the stream lives only through its
        // own handler.
        const std::weak_ptr<Stream> watch = self_holding(peer_stream(4), events);
        table.store(key, watch.lock());
        const auto replacement = peer_stream(4);
        record_into(*replacement, replacement_events);

        if (c.how == forget) table.forget(key, 4);
        if (c.how == cancel) table.deliver_cancel(key, 4);
        // Storing a second stream under an existing id displaces the first without telling it
        // anything.
        if (c.how == replace) table.store(key, replacement);
        if (c.how == close) table.close(key);
        if (c.how == close_all) table.close_all();

        // The self-held stream must be freed in every case, not only when it is cancelled.
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(events, c.told);
        table.deliver_data(key, 4, bytes("a"));
        // Afterwards id 4 reaches the replacement only when it was stored; in every other case the
        // frame finds nothing.
        EXPECT_EQ(replacement_events, c.how == replace ? Events{"data:a"} : Events{});
    }
}

TYPED_TEST(StreamTableTest, CancelledStreamLeavesBeforeItsCallback) {
    Table<TypeParam> table(Table<TypeParam>::Parity::even);
    const auto key = this->keys.key(0);
    const auto stream = table.open(key, [](Payload) {}, std::nullopt);
    const uint32_t id = stream->get_stream_id();
    Events events;
    record_into(*stream, events);
    // The handler delivers to its own id while it runs. Only "cancel" is logged, so the stream was
    // already out of the table, and this re-entry into the table must not block.
    stream->set_cancel_handler([&, id] {
        events.push_back("cancel");
        table.deliver_data(key, id, bytes("late"));
    });
    table.deliver_cancel(key, id);
    EXPECT_EQ(events, Events{"cancel"});
}

// Handlers are the application's: they may use the table as they run.
TYPED_TEST(StreamTableTest, HandlersMayUseTheTable) {
    Table<TypeParam> table(Table<TypeParam>::Parity::even);
    const auto key = this->keys.key(0);
    Events events;
    const auto forgets_itself = table.open(key, [](Payload) {}, std::nullopt);
    const uint32_t id = forgets_itself->get_stream_id();
    // The stream forgets itself on its first data frame, so the second delivery finds nothing and
    // "data" is logged once.
    forgets_itself->set_data_handler([&, id](Bytes) {
        table.forget(key, id);
        events.push_back("data");
    });
    const auto closes_all = table.open(key, [](Payload) {}, std::nullopt);
    closes_all->set_end_handler([&] {
        // Closing the connection from inside a handler drops its remaining streams and its entry,
        // so the count falls to 0.
        table.close(key);
        events.push_back("end");
    });
    table.deliver_data(key, id, bytes("a"));
    table.deliver_data(key, id, bytes("a"));
    table.deliver_end(key, closes_all->get_stream_id());
    EXPECT_EQ(events, (Events{"data", "end"}));
    EXPECT_EQ(table.connection_count(), 0u);
}

// Application threads open and drop streams while the network thread
// delivers to them.
TYPED_TEST(StreamTableTest, ConcurrentOpensGetDistinctIds) {
    // 4 threads × 200 opens give 800 ids, and all of them must differ.
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    Table<TypeParam> table(Table<TypeParam>::Parity::odd);
    const auto key = this->keys.key(0);
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const auto stream = table.open(key, [](Payload) {}, std::nullopt);
                // Each thread delivers to and forgets only its own stream, and handlers run on
                // those threads, hence the atomic counter.
                stream->set_data_handler([&](Bytes) { ++delivered; });
                ids[t].push_back(stream->get_stream_id());
                table.deliver_data(key, stream->get_stream_id(), bytes("a"));
                table.forget(key, stream->get_stream_id());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint32_t> distinct;
    for (const auto& each : ids) distinct.insert(each.begin(), each.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(delivered.load(), kThreads * kEach);
    // Once every stream has been forgotten, no connection entry remains.
    EXPECT_EQ(table.connection_count(), 0u);
}

// The server's connections share one id counter, and one connection's
// frames never reach another's streams.
TEST(ServerStreamTable, ConnectionsAreKeptApart) {
    ServerKeys keys;
    Table<ServerKeys> table(Table<ServerKeys>::Parity::odd);
    Events a_events, b_events;
    const auto a = table.open(keys.key(0), [](Payload) {}, std::nullopt);
    const auto b = table.open(keys.key(1), [](Payload) {}, std::nullopt);
    EXPECT_EQ(a->get_stream_id(), 1u);
    // Key 1 gets 3, not 1: one counter serves every connection.
    EXPECT_EQ(b->get_stream_id(), 3u);
    record_into(*a, a_events);
    record_into(*b, b_events);

    // Stream 1 belongs to key 0 only, so frames on key 1 miss it; key 2 has no entry and gains
    // none, so the count stays 2.
    table.deliver_data(keys.key(1), a->get_stream_id(), bytes("a"));
    table.deliver_cancel(keys.key(1), a->get_stream_id());
    table.deliver_data(keys.key(2), a->get_stream_id(), bytes("a"));
    EXPECT_TRUE(a_events.empty());
    EXPECT_EQ(table.connection_count(), 2u);

    // Closing key 0 leaves key 1's entry and stream b untouched, as the next delivery shows.
    table.close(keys.key(0));
    EXPECT_EQ(table.connection_count(), 1u);
    table.deliver_data(keys.key(1), b->get_stream_id(), bytes("b"));
    EXPECT_EQ(b_events, Events{"data:b"});
    EXPECT_TRUE(a_events.empty());
}

}  // namespace
