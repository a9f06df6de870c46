/*
 * Exercises IdentityTable, which maps an identity key to the connection handle last bound to it,
 * and drops entries when that handle is unbound or the table is cleared. Each case replays bind,
 * unbind and drop steps against handles made by endpoint_keys::ServerKeys. owner_of then maps
 * every identity back to the index of the connection it reaches, or -1, and the identity and
 * connection counts are compared.
 */
#include "net/server/identity_table.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/endpoint_keys.h"
#include "support/expect_error.h"

using namespace Tamvix;
using namespace Tamvix::net;

namespace {

// A 32-byte key whose bytes all equal which, so each small number names a distinct identity.
PublicKey identity(uint8_t which) { return PublicKey{std::vector<uint8_t>(32, which)}; }

// The connection the identity reaches, or -1 when it reaches none.
int owner_of(IdentityTable& table, endpoint_keys::ServerKeys& connections, uint8_t which) {
    try {
        // with_connection hands the bound handle to the callback and returns what the callback
        // returns; an unbound identity throws LogicError instead, which the catch turns into -1.
        return table.with_connection(identity(which), [&](const websocketpp::connection_hdl& hdl) {
            for (int i = 0; i < static_cast<int>(connections.owners.size()); ++i)
                if (endpoint_keys::same_connection(hdl, connections.owners[i])) return i;
            ADD_FAILURE() << "a connection the test never bound";
            // -2 differs from -1 and from every index, so a handle that matches no known owner
            // also fails the case's comparison.
            return -2;
        });
    } catch (const LogicError& error) {
        EXPECT_STREQ(error.what(), "Identity is not connected.");
        return -1;
    }
}

TEST(IdentityTable, BindAndUnbind) {
    enum What { bind, unbind, drop_connection };
    struct Step {
        What what;
        int connection;
        uint8_t identity = 0;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::map<uint8_t, int> owners;  // identity -> connection, -1 for none
        // The expected identity_count and connection_count once every step has run.
        size_t identities, connections;
    } cases[] = {
        {"bound", {{bind, 0, 1}}, {{1, 0}}, 1, 1},
        {"a later connection takes the identity over", {{bind, 0, 1}, {bind, 1, 1}}, {{1, 1}}, 1, 2},
        {"the earlier one's close leaves it", {{bind, 0, 1}, {bind, 1, 1}, {unbind, 0}}, {{1, 1}}, 1, 1},
        {"the owner's close ends it", {{bind, 0, 1}, {bind, 1, 1}, {unbind, 1}}, {{1, -1}}, 0, 1},
        {"two identities", {{bind, 0, 1}, {bind, 1, 2}, {unbind, 0}}, {{1, -1}, {2, 1}}, 1, 1},
        {"a connection never bound", {{bind, 0, 1}, {unbind, 1}}, {{1, 0}}, 1, 1},
        {"unbound after its connection object is gone", {{bind, 0, 1}, {drop_connection, 0}, {unbind, 0}},
         {{1, -1}}, 0, 0},
        {"never bound", {}, {{1, -1}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table and fresh connections for each case, so no binding carries over.
        IdentityTable table;
        endpoint_keys::ServerKeys connections;
        std::map<int, websocketpp::connection_hdl> handles;
        for (const Step& step : c.steps) {
            // A handle is made on a connection's first step and reused afterwards, so an unbind is
            // given the very handle that bind stored.
            if (!handles.count(step.connection)) handles[step.connection] = connections.key(step.connection);
            const auto& hdl = handles[step.connection];
            if (step.what == bind) table.bind(identity(step.identity), hdl);
            if (step.what == unbind) table.unbind(hdl);
            // Only the object in owners is reset; the copy in handles stays, so a later unbind
            // passes a handle whose object is gone, and that case still expects both counts to
            // fall to 0.
            if (step.what == drop_connection) connections.owners[step.connection].reset();
        }
        // For "the earlier one's close leaves it": binding 1 to connection 0 and then to 1 moves
        // the identity to 1, and unbinding 0 removes only connection 0, so identity 1 still
        // reaches 1 with counts 1 and 1.
        for (const auto& [which, owner] : c.owners) EXPECT_EQ(owner_of(table, connections, which), owner);
        EXPECT_EQ(table.identity_count(), c.identities);
        EXPECT_EQ(table.connection_count(), c.connections);
    }
}

TEST(IdentityTable, ClearForgetsEverything) {
    IdentityTable table;
    endpoint_keys::ServerKeys connections;
    table.bind(identity(1), connections.key(0));
    table.bind(identity(2), connections.key(1));
    table.clear();
    EXPECT_EQ(owner_of(table, connections, 1), -1);
    EXPECT_EQ(table.identity_count(), 0u);
    EXPECT_EQ(table.connection_count(), 0u);
}

TEST(IdentityTable, WithConnectionGivesWhatItsUseReturns) {
    IdentityTable table;
    endpoint_keys::ServerKeys connections;
    table.bind(identity(1), connections.key(0));
    // with_connection returns whatever its callback returns, here 7.
    EXPECT_EQ(table.with_connection(identity(1), [](const websocketpp::connection_hdl&) { return 7; }), 7);
    bool used = false;
    // For an identity never bound the callback is not run, so used stays false.
    EXPECT_ERROR(table.with_connection(identity(3), [&](const websocketpp::connection_hdl&) { used = true; }),
                 LogicError, "Identity is not connected.");
    EXPECT_FALSE(used);
}

}  // namespace
