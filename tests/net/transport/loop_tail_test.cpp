#include "net/transport/asio_setup.h"

#include "net/transport/loop_tail.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace Tamvix::net;

namespace {

// What the work of these tests writes down; one loop thread at a time.
std::vector<std::string>* written = nullptr;
std::promise<void>* tail_ran = nullptr;

void note_tail() { written->push_back("tail"); }
void signal_tail() { tail_ran->set_value(); }

TEST(LoopTailTest, RunsOnceTheHandlerThatQueuedItHasReturned) {
    std::vector<std::string> order;
    written = &order;
    asio::io_context loop;
    asio::post(loop, [&] {
        order.push_back("handler");
        EXPECT_TRUE(LoopTail::defer(&note_tail));
        order.push_back("handler ends");
    });
    {
        const LoopTail tail(loop);
        loop.run();  // returns only once the tail too has run: it is work of the loop
    }
    EXPECT_EQ(order, (std::vector<std::string>{"handler", "handler ends", "tail"}));
}

TEST(LoopTailTest, KeepsTheLoopFromSleepingUntilItHasRun) {
    // A loop with nothing else to do but a timer far away: the tail runs
    // now, not once the timer wakes the loop.
    std::promise<void> ran;
    tail_ran = &ran;
    asio::io_context loop;
    asio::steady_timer far(loop, std::chrono::seconds(30));
    far.async_wait([](const std::error_code&) {});
    std::thread thread([&] {
        const LoopTail tail(loop);
        loop.run();
    });
    asio::post(loop, [] { EXPECT_TRUE(LoopTail::defer(&signal_tail)); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    asio::post(loop, [&] { far.cancel(); });
    thread.join();
}

TEST(LoopTailTest, RefusedOffTheLoopThreads) {
    EXPECT_FALSE(LoopTail::defer(&note_tail));
    asio::io_context loop;
    {
        const LoopTail tail(loop);
        asio::io_context inner;
        {
            const LoopTail nested(inner);
        }
        // The outer loop is this thread's again once the inner one's scope ends.
        std::vector<std::string> order;
        written = &order;
        EXPECT_TRUE(LoopTail::defer(&note_tail));
        loop.run();
        EXPECT_EQ(order, std::vector<std::string>{"tail"});
    }
    EXPECT_FALSE(LoopTail::defer(&note_tail));  // the thread's loop has ended
    bool elsewhere = true;
    std::thread([&] { elsewhere = LoopTail::defer(&note_tail); }).join();
    EXPECT_FALSE(elsewhere);
}

}  // namespace
