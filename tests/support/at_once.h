// Two calls started together on two threads, for lifecycle operations that
// any thread may call while another is already calling them.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/exceptions.h"

namespace tamvix_test {

// Both threads spin until the other has started, then call: the two calls
// overlap as closely as the scheduler lets them. Returns once both ended.
inline void at_once(const std::function<void()>& first, const std::function<void()>& second) {
    std::atomic<int> starting{2};
    auto launch = [&starting](const std::function<void()>& call) {
        return std::thread([&starting, &call] {
            starting.fetch_sub(1);
            while (starting.load() != 0) std::this_thread::yield();
            call();
        });
    };
    std::thread a = launch(first);
    std::thread b = launch(second);
    a.join();
    b.join();
}

// The same call made twice at once, where a call may be refused: the texts
// of the LogicErrors raised, run together ("" when neither was refused).
inline std::string refusals_at_once(const std::function<void()>& call) {
    std::string refusals[2];
    auto refusable = [&call](std::string& refusal) {
        return [&call, &refusal] {
            try {
                call();
            } catch (const Tamvix::LogicError& error) {
                refusal = error.what();
            }
        };
    };
    at_once(refusable(refusals[0]), refusable(refusals[1]));
    return refusals[0] + refusals[1];
}

}  // namespace tamvix_test
