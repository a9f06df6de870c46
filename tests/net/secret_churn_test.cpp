// The server's secure memory under connection churn: a connection's close
// gives back every secret slot its session held, so a thousand connections
// made and dropped one after another leave the arena as they found it.
#include <gtest/gtest.h>

#include "core/secure_arena.h"
#include "support/server_fixture.h"

using namespace tamvix_test;

namespace {

constexpr int kWarmUp = 10;
constexpr int kChurned = 1000;

class SecretChurn : public ServerTest {
protected:
    // Connect, handshake, disconnect; the client's own session goes too.
    void churn(int connections) {
        for (int i = 0; i < connections; ++i) {
            auto client = connect();
            ASSERT_TRUE(client->handshake(keys.public_key)) << "connection " << i;
        }
        ASSERT_TRUE(eventually([&] {
            const auto sizes = server->table_sizes();
            // The limiter stops counting a connection once its record,
            // and with it its session's keys, is gone.
            return sizes.anon_sessions + sizes.open_connections + sizes.active_connections == 0;
        }, 10s));
    }
};

TEST_F(SecretChurn, ClosedConnectionsGiveTheirSlotsBack) {
    start();
    churn(kWarmUp);
    const Tamvix::SecureArenaStats before = Tamvix::secure_arena_stats();
    churn(kChurned);
    const Tamvix::SecureArenaStats after = Tamvix::secure_arena_stats();
    EXPECT_EQ(after.slots_in_use, before.slots_in_use);
    EXPECT_EQ(after.regions, before.regions);
}

}  // namespace
