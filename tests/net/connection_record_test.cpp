// The server's table of connection records on its own: the count of each
// phase as records move through them, what a removed record is left as,
// the sweep of upgrading records whose connection is gone, and the
// address key of the per-address limits.
#include "net/connection_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tamvix::net;

namespace {

// Connection handles are weak references; these are what they refer to.
struct Connections {
    std::vector<std::shared_ptr<int>> alive;
    ConnectionTable::Handle make() {
        alive.push_back(std::make_shared<int>(0));
        return alive.back();
    }
    ConnectionTable::Handle make_gone() { return std::make_shared<int>(0); }  // expired at once
};

std::vector<size_t> counts(const ConnectionTable& table) {
    std::vector<size_t> all;
    for (Phase phase : {Phase::upgrading, Phase::awaiting_hello, Phase::anonymous, Phase::authenticated,
                        Phase::closing})
        all.push_back(table.count(phase));
    return all;
}

}  // namespace

TEST(ConnectionTable, CountsEachPhaseAndWhenItWasEntered) {
    Connections connections;
    ConnectionTable table;
    const auto first = connections.make();
    const auto second = connections.make();
    table.add(first, 10);
    table.add(second, 11);
    EXPECT_EQ(counts(table), (std::vector<size_t>{2, 0, 0, 0, 0}));
    EXPECT_EQ(table.find(first)->phase_since_ms, 10);

    ConnectionRecord& record = *table.find(first);
    table.enter(record, Phase::awaiting_hello, 20);
    EXPECT_EQ(record.phase_since_ms, 20);
    EXPECT_EQ(counts(table), (std::vector<size_t>{1, 1, 0, 0, 0}));
    table.enter(record, Phase::closing, 30);
    EXPECT_EQ(counts(table), (std::vector<size_t>{1, 0, 0, 0, 1}));
    EXPECT_FALSE(record.ready());
    EXPECT_EQ(table.size(), 2u);
}

TEST(ConnectionTable, ARemovedRecordIsLeftClosingForWhoeverStillHoldsIt) {
    Connections connections;
    ConnectionTable table;
    const auto hdl = connections.make();
    table.enter(table.add(hdl, 0), Phase::awaiting_hello, 1);
    const ConnectionTable::RecordPtr held = table.share(hdl);
    const ConnectionTable::RecordPtr removed = table.remove(hdl);
    EXPECT_EQ(removed, held);
    EXPECT_EQ(held->phase, Phase::closing);
    EXPECT_EQ(table.find(hdl), nullptr);
    EXPECT_EQ(table.remove(hdl), nullptr);
    EXPECT_EQ(counts(table), (std::vector<size_t>{0, 0, 0, 0, 0}));
}

// A record that opened waits for its close, gone connection or not; only
// one that never left the upgrade has nothing more to wait for.
TEST(ConnectionTable, SweepDropsOnlyUpgradingRecordsWhoseConnectionIsGone) {
    Connections connections;
    ConnectionTable table;
    table.add(connections.make(), 0);
    table.add(connections.make_gone(), 0);
    const auto opened = connections.make_gone();
    table.enter(table.add(opened, 0), Phase::awaiting_hello, 0);
    table.sweep_upgrading();
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.find(opened), nullptr);
    EXPECT_EQ(counts(table), (std::vector<size_t>{1, 1, 0, 0, 0}));
    EXPECT_EQ(table.visits(), 3u);
}

// Adding sweeps the whole table only once it has doubled since the last
// sweep, so a crowd costs in proportion to its size.
TEST(ConnectionTable, AddingACrowdCostsInProportionToIt) {
    Connections connections;
    ConnectionTable table;
    constexpr size_t kCrowd = 5000;
    for (size_t i = 0; i < kCrowd; ++i) table.add(connections.make(), 0);
    EXPECT_EQ(table.count(Phase::upgrading), kCrowd);
    EXPECT_LE(table.visits(), 2 * kCrowd);
    for (size_t i = 0; i < kCrowd; ++i) table.add(connections.make_gone(), 0);
    EXPECT_LE(table.visits(), 2 * 2 * kCrowd);
    EXPECT_LT(table.size(), 2 * kCrowd);  // some of the gone were swept on the way
}

TEST(AddressKey, DropsOnlyADecimalPort) {
    struct Case {
        const char* remote;
        const char* key;
    };
    const Case cases[] = {
        {"[::1]:5000", "[::1]"},
        {"[::ffff:127.0.0.1]:40000", "[::ffff:127.0.0.1]"},
        {"127.0.0.1:1", "127.0.0.1"},
        {"unknown", "unknown"},
        {"Unknown", "Unknown"},
        {"host:", "host:"},
        {"[::1]:50x0", "[::1]:50x0"},
    };
    for (const Case& c : cases) EXPECT_EQ(address_key(c.remote), c.key) << c.remote;
}
