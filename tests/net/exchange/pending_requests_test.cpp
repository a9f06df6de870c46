/*
 * Checks PendingRequests, which numbers requests from one counter, keeps an entry per connection
 * for its waiting requests, and ends them by fulfil, fail, fail_all, give_up or forget. A request
 * added with only a key delivers through a std::future. One added with a ResponseWaiter delivers
 * to that waiter, whose await calls the hook at each interval while nothing comes and runs the
 * forget callback if the hook throws. fulfil's outcome tells a matched request apart from an
 * unknown id on a known connection and from an unknown connection. Threaded tests check that ids
 * stay distinct and that each caller gets its own response.
 */
#include "net/exchange/pending_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "support/endpoint_keys.h"
#include "support/event_probes.h"
#include "support/expect_error.h"

using namespace Tamvix;
using namespace Tamvix::net;
using endpoint_keys::ServerKeys;
using tamvix_test::Mailbox;

namespace {

template <typename Keys>
using Table = PendingRequests<typename Keys::Key, typename Keys::Less>;

// The byte parameter tells responses apart; tests compare parameters, while op code 9 is the same
// for all of them.
Payload answer(uint8_t value) { return PayloadBuilder(9).add_param(value).build(); }

// Polls with a zero timeout, so a check never blocks.
bool ready(const std::future<Payload>& response) {
    return response.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void expect_failed(std::future<Payload>& response, const char* reason) {
    // Asserting readiness first keeps get() from blocking on an unfinished request.
    ASSERT_TRUE(ready(response));
    EXPECT_ERROR(response.get(), RuntimeError, reason);
}

void expect_abandoned(std::future<Payload>& response) {
    ASSERT_TRUE(ready(response));
    try {
        response.get();
        ADD_FAILURE() << "the response of a forgotten request arrived";
    } catch (const std::future_error& error) {
        // broken_promise is what std::future reports when its promise is destroyed without a
        // value, so this confirms the request was dropped rather than failed.
        EXPECT_TRUE(error.code() == std::future_errc::broken_promise);
    }
}

template <typename Keys>
class PendingRequestsTest : public ::testing::Test {
protected:
    Keys keys;
};
TYPED_TEST_SUITE(PendingRequestsTest, endpoint_keys::Both, endpoint_keys::Names);

TYPED_TEST(PendingRequestsTest, IdsCountFromZero) {
    Table<TypeParam> table;
    // A fresh table hands out 0, 1 and 2 in order.
    for (uint32_t expected = 0; expected < 3; ++expected) EXPECT_EQ(table.add(this->keys.key(0)).id, expected);
}

TYPED_TEST(PendingRequestsTest, FulfilHandsTheResponseToItsWaiter) {
    Table<TypeParam> table;
    auto first = table.add(this->keys.key(0));
    auto second = table.add(this->keys.key(0));
    ASSERT_EQ(table.fulfil(this->keys.key(0), second.id, answer(2)), Table<TypeParam>::Outcome::fulfilled);
    // Answering the second request leaves the first one waiting.
    EXPECT_FALSE(ready(first.response));
    const Payload got = second.response.get();
    EXPECT_EQ(got.op_code, 9);
    EXPECT_EQ(got.parameters, answer(2).parameters);
}

// What fulfil says about a response, by what happened to its request before.
enum class Before { never_added, added, fulfilled, failed, forgotten_keeping_entry, forgotten };

// give_up removes the request but keeps the connection's entry, so a later response is unknown_id.
// forget of the only request removes the entry too, as fail does, so the response finds an unknown
// connection. With never_added, id 0 is looked up in an empty table.
TYPED_TEST(PendingRequestsTest, FulfilOutcomes) {
    using Outcome = typename Table<TypeParam>::Outcome;
    const struct {
        const char* name;
        Before before;
        uint32_t id_offset;  // added to the request's id in the response
        Outcome outcome;
    } cases[] = {
        {"waiting", Before::added, 0, Outcome::fulfilled},
        {"an id never given", Before::added, 1, Outcome::unknown_id},
        {"answered already", Before::fulfilled, 0, Outcome::unknown_id},
        {"forgotten, entry kept", Before::forgotten_keeping_entry, 0, Outcome::unknown_id},
        {"forgotten with its entry", Before::forgotten, 0, Outcome::unknown_connection},
        {"failed with its connection", Before::failed, 0, Outcome::unknown_connection},
        {"no request ever", Before::never_added, 0, Outcome::unknown_connection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table<TypeParam> table;
        const auto key = this->keys.key(0);
        uint32_t id = 0;
        std::future<Payload> response;
        if (c.before != Before::never_added) {
            auto request = table.add(key);
            id = request.id;
            response = std::move(request.response);
        }
        if (c.before == Before::fulfilled) (void)table.fulfil(key, id, answer(1));
        if (c.before == Before::failed) table.fail(key, "Client disconnected");
        if (c.before == Before::forgotten_keeping_entry) table.give_up(key, id);
        if (c.before == Before::forgotten) table.forget(key, id);
        // id_offset 1 asks for id 1 on a connection that only holds id 0.
        EXPECT_EQ(table.fulfil(key, id + c.id_offset, answer(2)), c.outcome);
    }
}

TYPED_TEST(PendingRequestsTest, FailEndsEveryRequestOfTheConnection) {
    Table<TypeParam> table;
    const auto key = this->keys.key(0);
    std::vector<std::future<Payload>> responses;
    for (int i = 0; i < 3; ++i) responses.push_back(table.add(key).response);
    table.fail(key, "Client disconnected");
    for (auto& response : responses) expect_failed(response, "Client disconnected");
    // Failing removes the connection's entry.
    EXPECT_EQ(table.connection_count(), 0u);
    table.fail(key, "Client disconnected");  // nothing left: no effect

    // The connection's next request is a new one, with the next id.
    auto later = table.add(key);
    // fail does not reset the counter: ids 0 to 2 were used, so the next id is 3.
    EXPECT_EQ(later.id, 3u);
    EXPECT_FALSE(ready(later.response));
}

TYPED_TEST(PendingRequestsTest, FailAllEndsEveryRequest) {
    Table<TypeParam> table;
    auto first = table.add(this->keys.key(0));
    auto second = table.add(this->keys.key(1));
    table.fail_all("Server is stopping");
    expect_failed(first.response, "Server is stopping");
    expect_failed(second.response, "Server is stopping");
    EXPECT_EQ(table.connection_count(), 0u);
}

TYPED_TEST(PendingRequestsTest, ForgetAbandonsOneRequest) {
    const struct {
        const char* name;
        bool keep_entry;
        bool another_waiting;
        size_t connections_after;
    } cases[] = {
        {"last request, entry kept", true, false, 1},
        {"last request, entry dropped", false, false, 0},
        {"another request waits", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table<TypeParam> table;
        const auto key = this->keys.key(0);
        auto forgotten = table.add(key);
        std::optional<typename Table<TypeParam>::Request> other;
        if (c.another_waiting) other = table.add(key);
        if (c.keep_entry)
            table.give_up(key, forgotten.id);
        else
            table.forget(key, forgotten.id);
        expect_abandoned(forgotten.response);
        // forget drops the entry along with its last request, while give_up keeps it. With another
        // request still waiting, forget leaves the entry for that request, which can still be
        // fulfilled.
        EXPECT_EQ(table.connection_count(), c.connections_after);
        if (other) {
            EXPECT_EQ(table.fulfil(key, other->id, answer(1)), Table<TypeParam>::Outcome::fulfilled);
            EXPECT_TRUE(ready(other->response));
        }
    }
}

// Endpoints add from application threads while the network thread answers.
TYPED_TEST(PendingRequestsTest, ConcurrentRequestsGetDistinctIdsAndTheirOwnResponses) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    Table<TypeParam> table;
    const auto key = this->keys.key(0);
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto request = table.add(key);
                ids[t].push_back(request.id);
                (void)table.fulfil(key, request.id, answer(static_cast<uint8_t>(request.id)));
                // The answer was built from the same id truncated to a byte, so id 300 gives 44;
                // each thread checks that the response matches its own request.
                EXPECT_EQ(request.response.get().parameters, answer(static_cast<uint8_t>(request.id)).parameters);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint32_t> distinct;
    for (const auto& each : ids) distinct.insert(each.begin(), each.end());
    // 4 x 200 = 800 ids, all distinct.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
}

// ---- Synchronous requests: the waiter on the caller's stack ----------------------

// What a waiter's await gives for each way its request ends before the
// wait begins: nothing to sleep for, and the hook is never called.
TYPED_TEST(PendingRequestsTest, AWaiterCompletedBeforeItWaitsReturnsAtOnce) {
    enum class End { fulfilled, failed, failed_with_all };
    for (End end : {End::fulfilled, End::failed, End::failed_with_all}) {
        Table<TypeParam> table;
        const auto key = this->keys.key(0);
        ResponseWaiter waiter;
        const auto request = table.add(key, waiter);
        // A request bound to a waiter gets no future; the result goes to the waiter instead.
        EXPECT_FALSE(request.response.valid());
        if (end == End::fulfilled) table.fulfil(key, request.id, answer(4));
        if (end == End::failed) table.fail(key, "Client disconnected");
        if (end == End::failed_with_all) table.fail_all("Server is stopping");
        int hook_calls = 0;
        const WaitHook hook = [&] { ++hook_calls; };
        // Passed as the forget callback, which runs only if the hook throws.
        auto forget = [&] { table.give_up(key, request.id); };
        if (end == End::fulfilled)
            EXPECT_EQ(waiter.await(hook, forget).parameters, answer(4).parameters);
        else
            EXPECT_ERROR(waiter.await(hook, forget), RuntimeError,
                         end == End::failed ? "Client disconnected" : "Server is stopping");
        // await returned without waiting an interval, since the request had already ended.
        EXPECT_EQ(hook_calls, 0);
    }
}

// A waiter that has gone to sleep is woken by its response or its failure,
// with the hook as well as without one.
TYPED_TEST(PendingRequestsTest, ASleepingWaiterIsWokenByItsEnd) {
    for (bool with_hook : {true, false}) {
        for (bool fails : {false, true}) {
            SCOPED_TRACE(std::string(with_hook ? "hook, " : "no hook, ") + (fails ? "failed" : "answered"));
            Table<TypeParam> table;
            const auto key = this->keys.key(0);
            ResponseWaiter waiter;
            const uint32_t id = table.add(key, waiter).id;
            Mailbox<bool> waiting;
            Mailbox<std::string> outcome;
            std::thread caller([&] {
                WaitHook hook;
                if (with_hook) hook = [&] { waiting.put(true); };
                try {
                    // Success is reported as a string of 'p's as long as the response's
                    // parameters, so one mailbox can carry either it or an error message.
                    outcome.put(std::string(waiter.await(hook, [] {}).parameters.size(), 'p'));
                } catch (const RuntimeError& error) {
                    outcome.put(error.what());
                }
            });
            // With a hook its first call shows the caller has slept; without,
            // the caller is given a moment to fall asleep.
            if (with_hook)
                ASSERT_TRUE(waiting.take().has_value());
            else
                EXPECT_FALSE(outcome.take(std::chrono::milliseconds(20)).has_value());
            // The request ends only after the caller is known, or assumed, to be asleep in await.
            if (fails)
                table.fail(key, "Client disconnected");
            else
                EXPECT_EQ(table.fulfil(key, id, answer(1)), Table<TypeParam>::Outcome::fulfilled);
            const auto got = outcome.take();
            caller.join();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, fails ? std::string("Client disconnected") : std::string(answer(1).parameters.size(), 'p'));
        }
    }
}

// The hook runs at every interval while nothing comes; when it throws, the
// request is forgotten before the waiter goes, and a late response then
// finds only the connection's entry.
TYPED_TEST(PendingRequestsTest, AThrowingHookForgetsTheRequestBeforeTheWaiterGoes) {
    Table<TypeParam> table;
    const auto key = this->keys.key(0);
    uint32_t id = 0;
    int calls = 0;
    {
        ResponseWaiter waiter;
        id = table.add(key, waiter).id;
        const WaitHook hook = [&] {
            // The third call throws, so the first two intervals pass quietly before the waiter
            // gives up.
            if (++calls == 3) throw std::runtime_error("interrupted");
        };
        // await runs the forget callback before rethrowing, so give_up takes the request out while
        // the waiter still exists.
        EXPECT_ERROR(waiter.await(hook, [&] { table.give_up(key, id); }), std::runtime_error, "interrupted");
    }
    EXPECT_EQ(calls, 3);
    // give_up kept the connection's entry, so the late response is unknown_id and touches no
    // destroyed waiter.
    EXPECT_EQ(table.fulfil(key, id, answer(1)), Table<TypeParam>::Outcome::unknown_id);
    table.fail(key, "Client disconnected");  // reaches no waiter that has gone
}

// Callers on many threads each wait for their own response while another
// thread answers them out of order, as the network thread does.
TYPED_TEST(PendingRequestsTest, ManyWaitersEachGetTheirOwnResponse) {
    constexpr int kThreads = 6;
    constexpr int kEach = 100;
    Table<TypeParam> table;
    const auto key = this->keys.key(0);
    Mailbox<uint32_t> sent;
    std::vector<int> right(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ResponseWaiter waiter;
                const uint32_t id = table.add(key, waiter).id;
                sent.put(id);
                // Odd threads wait with an empty hook and even threads with none, covering both
                // await paths.
                const WaitHook hook = t % 2 ? WaitHook([] {}) : WaitHook();
                // A matching response adds 1; a mismatch adds 0.
                right[t] += waiter.await(hook, [] {}).parameters == answer(static_cast<uint8_t>(id)).parameters;
            }
        });
    std::vector<uint32_t> held;
    for (int answered = 0; answered < kThreads * kEach;) {
        const auto id = sent.take();
        ASSERT_TRUE(id.has_value());
        held.push_back(*id);
        // Answers come in pairs, the later request first, whenever two wait.
        if (held.size() == 2 || sent.size() == 0) {
            // Fulfilling the held pair in reverse order answers a later request while an earlier
            // one still waits. A lone id is answered once no more are queued.
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                EXPECT_EQ(table.fulfil(key, *it, answer(static_cast<uint8_t>(*it))),
                          Table<TypeParam>::Outcome::fulfilled);
            answered += static_cast<int>(held.size());
            held.clear();
        }
    }
    for (std::thread& caller : callers) caller.join();
    for (int count : right) EXPECT_EQ(count, kEach);
}

// The server's connections share one id counter and never reach each
// other's requests.
TEST(ServerPendingRequests, ConnectionsShareIdsButNotRequests) {
    ServerKeys keys;
    Table<ServerKeys> table;
    auto a0 = table.add(keys.key(0));
    auto b1 = table.add(keys.key(1));
    auto a2 = table.add(keys.key(0));
    EXPECT_EQ(a0.id, 0u);
    EXPECT_EQ(b1.id, 1u);
    EXPECT_EQ(a2.id, 2u);

    using Outcome = Table<ServerKeys>::Outcome;
    // Connection 1 exists but never got id 0, so the result is unknown_id. Connection 2 never
    // added anything, so the result is unknown_connection, and a0 stays waiting.
    EXPECT_EQ(table.fulfil(keys.key(1), a0.id, answer(1)), Outcome::unknown_id);
    EXPECT_EQ(table.fulfil(keys.key(2), a0.id, answer(1)), Outcome::unknown_connection);
    EXPECT_FALSE(ready(a0.response));

    table.fail(keys.key(0), "Client disconnected");
    expect_failed(a0.response, "Client disconnected");
    expect_failed(a2.response, "Client disconnected");
    // Failing connection 0 ends a0 and a2 but leaves b1 and connection 1's entry.
    EXPECT_FALSE(ready(b1.response));
    EXPECT_EQ(table.connection_count(), 1u);
    EXPECT_EQ(table.fulfil(keys.key(1), b1.id, answer(1)), Outcome::fulfilled);
}

}  // namespace
