// The server's table of connection records on its own: the count of each
// phase as records move through them, what a removed record is left as,
// the sweep of upgrading records whose connection is gone, the count of
// admitted connections, the bounds on connections not yet in a session and
// the oldest of them dropped to keep them, and the address key of the
// per-address limits.
#include "net/server/connection_record.h"

#include <gtest/gtest.h>

#include <deque>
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

bool same(const ConnectionTable::Handle& a, const ConnectionTable::Handle& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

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

// Past its host's bound a newcomer still upgrading takes the oldest of its
// host's that is still upgrading, never one that has opened, and goes
// itself when there is no other. An upgrading one leaves the table, an open
// one is left closing for its close; sessions are never taken.
TEST(ConnectionTable, PastItsHostsBoundANewcomerTakesOnlyUpgradingOnes) {
    Connections connections;
    ConnectionTable table;
    const PreSessionBounds bounds{100, 2};
    const std::string host = "[::ffff:10.0.0.1]";
    const auto opened = connections.make();
    table.enter(table.add(opened, 0, host + ":1"), Phase::awaiting_hello, 1);
    const auto upgrading = connections.make();
    table.add(upgrading, 2, host + ":2");
    const auto session = connections.make();
    table.enter(table.add(session, 3, host + ":3"), Phase::anonymous, 3);
    EXPECT_TRUE(table.make_room(host, bounds, 4).empty());
    EXPECT_EQ(table.pre_session(host), 2u);

    const auto third = connections.make();
    table.add(third, 5, host + ":4");
    std::vector<ConnectionTable::Handle> taken = table.make_room(host, bounds, 5);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(same(taken[0], upgrading));
    EXPECT_EQ(table.find(upgrading), nullptr);
    EXPECT_EQ(table.find(opened)->phase, Phase::awaiting_hello);

    // Both that remain have opened: the next newcomer goes itself.
    table.enter(*table.find(third), Phase::awaiting_hello, 6);
    const auto fourth = connections.make();
    table.add(fourth, 7, host + ":5");
    taken = table.make_room(host, bounds, 7);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(same(taken[0], fourth));
    EXPECT_EQ(table.find(fourth), nullptr);
    EXPECT_EQ(table.pre_session(host), 2u);
    EXPECT_EQ(table.find(session)->phase, Phase::anonymous);
    EXPECT_EQ(counts(table), (std::vector<size_t>{0, 2, 1, 0, 0}));
}

// Past the total the victim comes from the host that holds the most, of
// two as heavy the one whose oldest came first; never from a host under
// its fair share (the total over the hosts that hold any). A newcomer
// still upgrading takes only upgrading ones; with none it may take it is
// let be, and its open, once admitted, takes the heaviest host's oldest,
// an upgrading one first.
TEST(ConnectionTable, PastTheTotalTheHeaviestHostGivesWay) {
    Connections connections;
    ConnectionTable table;
    const PreSessionBounds bounds{6, 6};
    const auto arrive = [&](const std::string& host, int64_t now, bool opens) {
        const auto hdl = connections.make();
        ConnectionRecord& record = table.add(hdl, now, host + ":1");
        table.make_room(record.host, bounds, now);
        if (opens && table.find(hdl) != nullptr) table.enter(*table.find(hdl), Phase::awaiting_hello, now);
        return hdl;
    };
    const auto light = arrive("10.0.0.9", 0, true);
    std::vector<ConnectionTable::Handle> heavy, other;
    for (int i = 0; i < 3; ++i) heavy.push_back(arrive("10.0.0.1", 1 + i, false));
    for (int i = 0; i < 2; ++i) other.push_back(arrive("10.0.0.2", 4 + i, false));
    EXPECT_EQ(table.pre_session(), 6u);

    // A seventh makes the two as heavy: the one whose oldest came first gives way.
    other.push_back(arrive("10.0.0.2", 6, false));
    EXPECT_EQ(table.find(heavy[0]), nullptr);
    EXPECT_EQ(table.pre_session("10.0.0.1"), 2u);
    // One from a host of its own: the heaviest gives way.
    const auto third_host = arrive("10.0.0.3", 7, false);
    EXPECT_EQ(table.find(other[0]), nullptr);
    EXPECT_NE(table.find(heavy[1]), nullptr);
    EXPECT_NE(table.find(light), nullptr);
    EXPECT_EQ(table.pre_session(), 6u);

    // Every one of them opens: a newcomer still upgrading may not take
    // them, and is let be.
    for (const auto& hdl : {heavy[1], heavy[2], other[1], other[2], third_host})
        table.enter(*table.find(hdl), Phase::awaiting_hello, 8);
    const auto newcomer = connections.make();
    table.add(newcomer, 9, "10.0.0.4:1");
    EXPECT_TRUE(table.make_room("10.0.0.4", bounds, 9).empty());
    EXPECT_EQ(table.pre_session(), 7u);
    // Its open takes the heaviest host's oldest, which has opened.
    table.enter(*table.find(newcomer), Phase::awaiting_hello, 10);
    const std::vector<ConnectionTable::Handle> taken = table.make_room_opened(bounds, 10);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(same(taken[0], heavy[1]));
    EXPECT_EQ(table.find(heavy[1])->phase, Phase::closing);
    EXPECT_EQ(table.pre_session(), 6u);
    EXPECT_EQ(table.find(light)->phase, Phase::awaiting_hello);
    EXPECT_EQ(table.find(newcomer)->phase, Phase::awaiting_hello);
}

// When a descriptor is wanted the heaviest host's oldest goes, an upgrading
// one before one that opened, until none is left.
TEST(ConnectionTable, ADescriptorWantedTakesFromTheHeaviestHost) {
    Connections connections;
    ConnectionTable table;
    const auto light = connections.make();
    table.enter(table.add(light, 0, "10.0.0.9:1"), Phase::awaiting_hello, 0);
    const auto opened = connections.make();
    table.enter(table.add(opened, 1, "10.0.0.1:1"), Phase::awaiting_hello, 1);
    const auto upgrading = connections.make();
    table.add(upgrading, 2, "10.0.0.1:2");
    std::optional<ConnectionTable::Handle> taken = table.take_for_descriptor(3);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(same(*taken, upgrading));
    taken = table.take_for_descriptor(4);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(same(*taken, light));  // as heavy now, and older
    EXPECT_TRUE(table.take_for_descriptor(5));
    EXPECT_FALSE(table.take_for_descriptor(6));
    EXPECT_EQ(counts(table), (std::vector<size_t>{0, 0, 0, 0, 2}));
}

// A flood from a few hosts, each within its bound, turns over the
// connections without a session many times while genuine clients from
// hosts of their own take long to send their hello: with 1,024
// descriptors (256 in all, 64 a host) five hosts, and a hello 300 of the
// flood's arrivals after the accept (200 ms at 1,500 a second); at the
// largest bounds twenty hosts, and 5,000 arrivals (1 s at 5,000 a second).
// In both flood shapes (peers that never finish their upgrade, and peers
// that finish it and stay silent) every genuine client keeps its
// connection until its hello, and the total keeps its bound after every
// open.
TEST(ConnectionTable, AFloodFromAFewHostsNeverTakesAGenuineClient) {
    struct Shape {
        const char* name;
        PreSessionBounds bounds;
        bool flood_opens;
        int flood_hosts;
        int64_t hello_takes;
    };
    const PreSessionBounds at_1024 = PreSessionBounds::for_descriptor_limit(1024);
    const PreSessionBounds largest = PreSessionBounds::for_descriptor_limit(1 << 20);
    const Shape shapes[] = {
        {"half-done upgrades, 1,024 descriptors", at_1024, false, 5, 300},
        {"silent after the upgrade, 1,024 descriptors", at_1024, true, 5, 300},
        {"half-done upgrades, largest bounds", largest, false, 20, 5000},
        {"silent after the upgrade, largest bounds", largest, true, 20, 5000},
    };
    constexpr int kGenuine = 100;
    constexpr int64_t kUpgradeTakes = 20, kGenuineEvery = 50;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Connections connections;
        ConnectionTable table;
        int64_t now = 0;
        const auto open = [&](const ConnectionTable::Handle& hdl) {
            ConnectionRecord* record = table.find(hdl);
            if (record == nullptr || record->phase != Phase::upgrading) return;
            table.enter(*record, Phase::awaiting_hello, now);
            table.make_room_opened(shape.bounds, now);
            EXPECT_LE(table.pre_session(), shape.bounds.total);
        };
        // Each flood host stays under its bound: it ends its own oldest first.
        std::vector<std::deque<ConnectionTable::Handle>> held(shape.flood_hosts);
        struct Genuine {
            ConnectionTable::Handle hdl;
            int64_t since;
        };
        std::vector<Genuine> waiting;
        int started = 0, served = 0, lost = 0;
        while (served + lost < kGenuine) {
            ++now;
            const int host = static_cast<int>(now % shape.flood_hosts);
            const std::string name = "10.1.0." + std::to_string(host);
            if (held[host].size() + 1 >= shape.bounds.per_address) {
                table.remove(held[host].front());
                held[host].pop_front();
            }
            held[host].push_back(connections.make());
            table.add(held[host].back(), now, name + ":1");
            table.make_room(name, shape.bounds, now);
            if (shape.flood_opens) open(held[host].back());
            ASSERT_LT(table.pre_session(), 2 * shape.bounds.total);
            if (now % kGenuineEvery == 0 && started < kGenuine) {
                const std::string own = "10.2.0." + std::to_string(++started);
                waiting.push_back({connections.make(), now});
                table.add(waiting.back().hdl, now, own + ":1");
                table.make_room(own, shape.bounds, now);
            }
            for (size_t i = 0; i < waiting.size();) {
                const ConnectionRecord* record = table.find(waiting[i].hdl);
                const int64_t age = now - waiting[i].since;
                if (record == nullptr || record->phase == Phase::closing) {
                    ++lost;
                } else if (age == kUpgradeTakes) {
                    open(waiting[i].hdl);
                    ++i;
                    continue;
                } else if (age >= kUpgradeTakes + shape.hello_takes) {
                    table.enter(*table.find(waiting[i].hdl), Phase::anonymous, now);
                    ++served;
                } else {
                    ++i;
                    continue;
                }
                waiting[i] = waiting.back();
                waiting.pop_back();
            }
        }
        EXPECT_EQ(served, kGenuine);
        EXPECT_EQ(lost, 0);
    }
}
