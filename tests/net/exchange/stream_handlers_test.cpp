/*
 * Tests how StreamHandlers hands a stream the peer opened to one handler. announce looks up the
 * entry for the stream's op code, uses the shared fallback slot when there is no entry or no op
 * code, and lets nobody take the stream when neither applies. A second test lets a handler clear
 * its own entry while it runs, which must not destroy the handler mid-call.
 */
#include "net/exchange/stream_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using namespace Tamvix;
using namespace Tamvix::net;

namespace {

using StreamHandler = StreamHandlers::StreamHandler;

// Id 1 and a send function that drops every frame; only the op code matters to announce.
std::shared_ptr<Stream> peer_stream(std::optional<uint16_t> op_code) {
    return std::make_shared<Stream>(1, [](Payload) {}, op_code);
}

TEST(StreamHandlers, AnnounceChoosesByOpCodeThenFallback) {
    enum Entry { none, empty, set };
    const struct {
        const char* name;
        std::optional<uint16_t> stream_op;
        Entry entry;  // the entry for op code 5
        bool fallback;
        const char* taken_by;  // "" when nobody takes the stream
    } cases[] = {
        {"its op code's entry", 5, set, true, "entry"},
        {"an empty entry takes it silently", 5, empty, true, ""},
        {"no entry for its op code", 6, set, true, "fallback"},
        {"no op code", std::nullopt, set, true, "fallback"},
        {"no op code, no fallback", std::nullopt, set, false, ""},
        {"no entry, no fallback", 6, set, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHandlers handlers;
        SharedSlot<StreamHandler> fallback;
        const auto stream = peer_stream(c.stream_op);
        std::string taken_by;
        auto taker = [&](const char* name) {
            return [&, name](std::shared_ptr<Stream> got) {
                taken_by = name;
                EXPECT_EQ(got, stream);
            };
        };
        // Entry 7 is set in every case, so op code 6 or none shows an unrelated entry is never
        // taken. The empty case shows a null entry still claims op code 5 and keeps the fallback
        // out.
        if (c.entry == set) handlers.set(5, taker("entry"));
        if (c.entry == empty) handlers.set(5, nullptr);
        handlers.set(7, taker("other entry"));
        if (c.fallback) fallback.store(share_handler<StreamHandler>(taker("fallback")));

        handlers.announce(stream, fallback);
        EXPECT_EQ(taken_by, c.taken_by);
    }
}

// A handler is the application's: it may change the entries as it runs.
TEST(StreamHandlers, HandlerMayReplaceItsOwnEntry) {
    StreamHandlers handlers;
    SharedSlot<StreamHandler> fallback;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    int calls = 0;
    // The closure alone owns alive, so watch expires exactly when the closure is destroyed;
    // clearing entry 5 inside the call must not do that before the call returns.
    handlers.set(5, [&, alive = std::move(alive)](std::shared_ptr<Stream>) {
        handlers.set(5, nullptr);
        ++calls;
        EXPECT_FALSE(watch.expired()) << "the running handler was destroyed under it";
    });
    handlers.announce(peer_stream(5), fallback);
    // Entry 5 is now empty, which takes the stream silently, so calls stays 1 and the cleared
    // handler has been freed.
    handlers.announce(peer_stream(5), fallback);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
