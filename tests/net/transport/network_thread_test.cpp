// NetworkThread on its own: joined from another thread, or let go of by
// itself, and in both cases a wait from elsewhere returns only once the
// body has returned.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "support/event_probes.h"
#include "net/transport/network_thread.h"

using namespace Tamvix::net;
using namespace tamvix_test;

namespace {

TEST(NetworkThread, NeverStartedWaitsForNothing) {
    NetworkThread thread;
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(thread.is_current());
    thread.wait();
    EXPECT_FALSE(thread.running());
}

TEST(NetworkThread, WaitJoinsAndTheThreadKnowsItself) {
    NetworkThread thread;
    std::atomic<bool> knew_itself{false};
    thread.start([&] { knew_itself = thread.is_current(); });
    EXPECT_TRUE(thread.running());
    EXPECT_FALSE(thread.is_current());
    thread.wait();
    EXPECT_TRUE(knew_itself);
    EXPECT_FALSE(thread.running());
    thread.wait();  // a second wait finds it ended
}

// The body holds its owner, as an endpoint's core is held. Let go of from
// inside, the thread frees the owner once its body has returned, and ends.
struct Owner {
    NetworkThread thread;
    std::shared_ptr<Mailbox<std::thread::id>> freed_on = std::make_shared<Mailbox<std::thread::id>>();
    ~Owner() { freed_on->put(std::this_thread::get_id()); }
};

TEST(NetworkThread, LetGoFromItselfEndsByItself) {
    auto owner = std::make_shared<Owner>();
    const auto freed_on = owner->freed_on;
    Owner* raw = owner.get();
    std::promise<void> owner_dropped;
    std::shared_future<void> dropped = owner_dropped.get_future().share();
    raw->thread.start([owner, dropped]() mutable {
        dropped.wait();
        owner->thread.let_go();
    });
    owner.reset();  // only the body holds it now
    owner_dropped.set_value();
    const std::optional<std::thread::id> freed = freed_on->take();
    ASSERT_TRUE(freed);
    EXPECT_NE(*freed, std::this_thread::get_id());
}

// A wait from another thread that comes after the thread let itself go
// (the endpoints' waits hold the owner meanwhile) returns once the body has
// returned: there is nothing left to join.
TEST(NetworkThread, WaitOnAThreadLetGoOfReturns) {
    auto owner = std::make_shared<Owner>();
    Owner* raw = owner.get();
    std::promise<void> let_go;
    std::future<void> gone = let_go.get_future();
    std::promise<void> finish;
    std::shared_future<void> may_finish = finish.get_future().share();
    raw->thread.start([raw, may_finish, &let_go] {
        raw->thread.let_go();
        let_go.set_value();
        may_finish.wait();
    });
    gone.wait();
    EXPECT_TRUE(raw->thread.running());
    std::thread waiter([owner] { owner->thread.wait(); });
    finish.set_value();
    waiter.join();
    EXPECT_FALSE(raw->thread.running());
}

// A thread ended by force (pthread_exit) still counts as returned.
TEST(NetworkThread, EndedByForceCountsAsReturned) {
    NetworkThread thread;
    thread.start([] { pthread_exit(nullptr); });
    thread.wait();
    EXPECT_FALSE(thread.running());
}

}  // namespace
