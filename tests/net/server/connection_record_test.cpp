// The server's table of connection records on its own: the count of each
// phase as records move through them, what a removed record is left as,
// the sweep of upgrading records whose connection is gone, the count of
// admitted connections, the bounds on connections not yet in a session and
// the oldest of them dropped to keep them, and the address key of the
// per-address limits.
#include "net/server/connection_record.h"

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

// An IPv6 host holds a whole /64: every address in it is one key, and
// an IPv4-mapped peer is keyed by its IPv4 address alone.
TEST(AddressKey, DropsThePortAndKeysAnIPv6PeerByIts64) {
    struct Case {
        const char* remote;
        const char* key;
    };
    const Case cases[] = {
        {"[::1]:5000", "::/64"},
        {"[::ffff:127.0.0.1]:40000", "[::ffff:127.0.0.1]"},
        {"[::ffff:127.0.0.2]:40000", "[::ffff:127.0.0.2]"},
        {"127.0.0.1:1", "127.0.0.1"},
        {"[2001:db8:1:2::1]:443", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2:a:b:c:d]:65535", "2001:db8:1:2::/64"},
        {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64"},
        {"[fe80::1:2:3:4%lo]:80", "fe80::/64"},
        {"[zz::1]:80", "[zz::1]"},  // not an address: kept whole
        {"unknown", "unknown"},
        {"Unknown", "Unknown"},
        {"host:", "host:"},
        {"[::1]:50x0", "[::1]:50x0"},
        {"[]:1", "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(address_key(c.remote), c.key) << c.remote;
}

TEST(PreSessionBounds, AQuarterOfTheDescriptorLimitWithinItsLimits) {
    struct Case {
        uint64_t limit;
        size_t total, per_address;
    };
    const Case cases[] = {
        {0, 16, 4},       {32, 16, 4},          {1024, 256, 64},     {600, 150, 37},
        {20000, 4096, 256}, {uint64_t{1} << 40, 4096, 256},
    };
    for (const Case& c : cases) {
        const PreSessionBounds bounds = PreSessionBounds::for_descriptor_limit(c.limit);
        EXPECT_EQ(bounds.total, c.total) << c.limit;
        EXPECT_EQ(bounds.per_address, c.per_address) << c.limit;
    }
}

// A connection counts from its admission until its removal, in whatever
// phase it is meanwhile.
TEST(ConnectionTable, CountsAdmittedConnectionsUntilTheyAreRemoved) {
    Connections connections;
    ConnectionTable table;
    const auto first = connections.make();
    const auto second = connections.make();
    table.admit(table.add(first, 0));
    ConnectionRecord& other = table.add(second, 0);
    EXPECT_EQ(table.admitted(), 1u);
    table.admit(other);
    table.admit(other);
    EXPECT_EQ(table.admitted(), 2u);
    table.enter(other, Phase::anonymous, 1);
    table.enter(other, Phase::closing, 2);
    EXPECT_EQ(table.admitted(), 2u);
    table.remove(second);
    table.remove(second);
    EXPECT_EQ(table.admitted(), 1u);
    table.remove(first);
    EXPECT_EQ(table.admitted(), 0u);
}

// Past either bound the oldest pre-session connection goes: of the new
// one's host when that host is over its share, of all hosts when they are
// over the total. An upgrading one leaves the table, an open one is left
// closing for its close; sessions are never taken.
TEST(ConnectionTable, MakingRoomTakesTheOldestPreSessionConnections) {
    Connections connections;
    ConnectionTable table;
    const PreSessionBounds bounds{3, 2};
    std::vector<ConnectionTable::Handle> from_a, from_b;
    for (int i = 0; i < 2; ++i) from_a.push_back(connections.make());
    table.add(from_a[0], 0, "[::ffff:10.0.0.1]:1");
    table.enter(*table.find(from_a[0]), Phase::awaiting_hello, 1);
    table.add(from_a[1], 2, "[::ffff:10.0.0.1]:2");
    const auto session = connections.make();
    table.enter(table.add(session, 3, "[::ffff:10.0.0.1]:3"), Phase::anonymous, 3);
    EXPECT_TRUE(table.make_room("[::ffff:10.0.0.1]", bounds, 4).empty());
    EXPECT_EQ(table.pre_session(), 2u);
    EXPECT_EQ(table.pre_session("[::ffff:10.0.0.1]"), 2u);

    // A third from the same host: its oldest, open, is left closing.
    from_a.push_back(connections.make());
    table.add(from_a[2], 5, "[::ffff:10.0.0.1]:4");
    std::vector<ConnectionTable::Handle> taken = table.make_room("[::ffff:10.0.0.1]", bounds, 5);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(taken[0].owner_before(from_a[0]) || from_a[0].owner_before(taken[0]));
    EXPECT_EQ(table.find(from_a[0])->phase, Phase::closing);
    EXPECT_EQ(table.pre_session("[::ffff:10.0.0.1]"), 2u);

    // Other hosts fill the total: the oldest of all, upgrading, leaves.
    for (int i = 0; i < 3; ++i) {
        from_b.push_back(connections.make());
        table.add(from_b.back(), 6 + i, "[2001:db8::" + std::to_string(i + 1) + "]:9");
        taken = table.make_room("2001:db8::/64", bounds, 6 + i);
        EXPECT_LE(table.pre_session(), bounds.total);
        EXPECT_LE(table.pre_session("2001:db8::/64"), bounds.per_address);
    }
    EXPECT_EQ(table.find(from_a[1]), nullptr);
    EXPECT_NE(table.find(from_a[2]), nullptr);
    EXPECT_EQ(table.find(from_b[0]), nullptr);  // the third of its /64 took its place
    EXPECT_EQ(table.find(session)->phase, Phase::anonymous);
    EXPECT_EQ(table.pre_session(), 3u);

    // When a descriptor is wanted the oldest one goes, whatever its host.
    const std::optional<ConnectionTable::Handle> oldest = table.take_oldest_pre_session(10);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(table.find(from_a[2]), nullptr);
    EXPECT_EQ(table.pre_session(), 2u);
    table.take_oldest_pre_session(11);
    table.take_oldest_pre_session(12);
    EXPECT_FALSE(table.take_oldest_pre_session(13));
    EXPECT_EQ(counts(table), (std::vector<size_t>{0, 0, 1, 0, 1}));
}
