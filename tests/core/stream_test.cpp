#include "core/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "support/expect_error.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;

namespace {

// A stream whose send function keeps every frame.
struct Recorded {
    std::vector<Payload> sent;
    std::shared_ptr<Stream> stream;

    explicit Recorded(uint32_t id, std::optional<uint16_t> op_code = std::nullopt)
        : stream(std::make_shared<Stream>(id, [this](Payload p) { sent.push_back(std::move(p)); }, op_code)) {}
    Recorded(const Recorded&) = delete;  // the send function points at this object
    Recorded& operator=(const Recorded&) = delete;
};

// A handler object that counts its live copies, knows whether it is being
// called, and leaves a flag behind when it is destroyed: each copy has its
// own flag, which outlives it, so a call can tell whether its own object
// died under it.
class Watched {
public:
    struct Shared {
        std::atomic<int> live{0};
        std::atomic<int> calls{0};
        std::atomic<int> violations{0};
    };

    explicit Watched(std::shared_ptr<Shared> shared, std::function<void()> during = {})
        : shared_(std::move(shared)), during_(std::move(during)) {
        ++shared_->live;
    }
    Watched(const Watched& other) : shared_(other.shared_), during_(other.during_) { ++shared_->live; }
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
        if (calling_) ++shared_->violations;
        *destroyed_ = true;
        --shared_->live;
    }

    void operator()() const { call(); }
    void operator()(Bytes) const { call(); }

private:
    void call() const {
        const std::shared_ptr<std::atomic<bool>> destroyed = destroyed_;
        calling_ = true;
        ++shared_->calls;
        if (during_) during_();
        if (*destroyed) ++shared_->violations;
        calling_ = false;
    }

    std::shared_ptr<Shared> shared_;
    std::function<void()> during_;
    std::shared_ptr<std::atomic<bool>> destroyed_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::atomic<bool> calling_{false};
};

// One side waits until the other has reached a point.
class Signal {
public:
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    // The bound only turns a broken handoff into a failure instead of a hang.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return raised_; });
        raised_ = false;
        return ok;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

}  // namespace

TEST(Stream, FramesHaveFixedOpCodesAndLayout) {
    struct Case {
        const char* what;
        uint32_t id;
        std::function<void(Stream&)> act;
        uint16_t op_code;
        Bytes parameters;
    };
    const Case cases[] = {
        {"write", 2, [](Stream& s) { s.write({0xAB, 0xCD}); }, 0xFFFC, {0, 4, 0, 0, 0, 2, 0, 2, 0xAB, 0xCD}},
        {"write empty", 2, [](Stream& s) { s.write({}); }, 0xFFFC, {0, 4, 0, 0, 0, 2, 0, 0}},
        {"end", 7, [](Stream& s) { s.end(); }, 0xFFFB, {0, 4, 0, 0, 0, 7}},
        {"cancel", 7, [](Stream& s) { s.cancel(); }, 0xFFFA, {0, 4, 0, 0, 0, 7}},
        {"id is big-endian", 0xDEADBEEF, [](Stream& s) { s.end(); }, 0xFFFB, {0, 4, 0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r(c.id);
        c.act(*r.stream);
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(r.sent[0].op_code, c.op_code);
        EXPECT_EQ(r.sent[0].parameters, c.parameters);
    }

    Recorded r(2);
    r.stream->write({0xAB, 0xCD});
    EXPECT_EQ(r.sent[0].serialize(), (Bytes{0xFF, 0xFC, 0, 4, 0, 0, 0, 2, 0, 2, 0xAB, 0xCD}));
}

TEST(Stream, RemembersNothingBetweenFrames) {
    Recorded r(3);
    r.stream->end();
    r.stream->end();
    r.stream->cancel();
    r.stream->write({1});
    ASSERT_EQ(r.sent.size(), 4u);
    EXPECT_EQ(r.sent[1].op_code, 0xFFFB);
    EXPECT_EQ(r.sent[3].op_code, 0xFFFC);
}

TEST(Stream, IdAndOpCode) {
    EXPECT_EQ(Recorded(9).stream->get_stream_id(), 9u);
    EXPECT_FALSE(Recorded(9).stream->get_op_code().has_value());
    EXPECT_EQ(Recorded(9, 0x1234).stream->get_op_code(), std::optional<uint16_t>(0x1234));
}

TEST(Stream, SendFailuresReachTheCaller) {
    Recorded r(1);
    r.stream->write(Bytes(65535, 0x5A));
    EXPECT_EQ(r.sent.size(), 1u);
    EXPECT_ERROR(r.stream->write(Bytes(65536)), RuntimeError, "Parameter size exceeds maximum of 65535 bytes.");
    EXPECT_EQ(r.sent.size(), 1u);

    Stream unsent(1, nullptr, std::nullopt);
    EXPECT_THROW(unsent.write({1}), std::bad_function_call);
    EXPECT_THROW(unsent.end(), std::bad_function_call);
    EXPECT_THROW(unsent.cancel(), std::bad_function_call);

    Stream failing(1, [](Payload) { throw LogicError("Not connected."); }, std::nullopt);
    EXPECT_ERROR(failing.write({1}), LogicError, "Not connected.");
    EXPECT_ERROR(failing.cancel(), LogicError, "Not connected.");
}

TEST(Stream, DispatchReachesTheCurrentHandler) {
    Stream stream(0, nullptr, std::nullopt);
    stream.dispatch_data({1, 2});  // no handler: dropped
    stream.dispatch_end();
    stream.dispatch_cancel();

    std::vector<Bytes> chunks;
    int ends = 0;
    int cancels = 0;
    stream.set_data_handler([&](Bytes data) { chunks.push_back(std::move(data)); });
    stream.set_end_handler([&] { ++ends; });
    stream.set_cancel_handler([&] { ++cancels; });
    stream.dispatch_data({0x00, 0xFF, 0x10});
    stream.dispatch_end();
    stream.dispatch_cancel();
    EXPECT_EQ(chunks, (std::vector<Bytes>{{0x00, 0xFF, 0x10}}));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(cancels, 1);

    // An empty handler clears the slot rather than being called.
    stream.set_data_handler(nullptr);
    stream.set_end_handler(nullptr);
    stream.set_cancel_handler(nullptr);
    EXPECT_NO_THROW(stream.dispatch_data({1}));
    EXPECT_NO_THROW(stream.dispatch_end());
    EXPECT_NO_THROW(stream.dispatch_cancel());
    EXPECT_EQ(chunks.size(), 1u);
}

TEST(Stream, ReplacedHandlerIsDestroyed) {
    Stream stream(0, nullptr, std::nullopt);
    auto shared = std::make_shared<Watched::Shared>();
    const Watched first(shared);
    stream.set_end_handler(first);
    EXPECT_EQ(shared->live, 2);  // the local object and the stream's copy
    stream.set_end_handler([] {});
    EXPECT_EQ(shared->live, 1);
}

TEST(Stream, HandlerReplacedDuringItsOwnCallFinishesFirst) {
    Stream stream(0, nullptr, std::nullopt);
    auto shared = std::make_shared<Watched::Shared>();
    Watched self_replacing(shared, [&] { stream.set_data_handler(nullptr); });
    stream.set_data_handler(self_replacing);
    stream.dispatch_data({1});
    EXPECT_EQ(shared->calls, 1);
    EXPECT_EQ(shared->violations, 0);
    EXPECT_EQ(shared->live, 1);  // the stream's copy went when the call returned
    stream.dispatch_data({2});
    EXPECT_EQ(shared->calls, 1);
}

// Another thread replaces the handler while its call is held open; the call
// must finish with its own object, which goes only when the call returns.
TEST(Stream, ReplacementFromAnotherThreadWaitsForTheCall) {
    Stream stream(0, nullptr, std::nullopt);
    auto shared = std::make_shared<Watched::Shared>();
    Signal in_call;
    Signal replaced;
    std::atomic<bool> replacer_saw_call{false};
    std::atomic<bool> call_saw_replacement{false};
    std::atomic<int> live_while_held{0};
    stream.set_data_handler(Watched(shared, [&] {
        in_call.raise();
        call_saw_replacement = replaced.wait();
        live_while_held = shared->live.load();
    }));
    std::thread replacer([&] {
        replacer_saw_call = in_call.wait();
        stream.set_data_handler(Watched(shared));
        replaced.raise();
    });
    stream.dispatch_data({1});
    replacer.join();
    ASSERT_TRUE(replacer_saw_call);
    ASSERT_TRUE(call_saw_replacement) << "the replacement waited for the call";
    EXPECT_EQ(live_while_held, 2);  // the old handler and its successor
    EXPECT_EQ(shared->violations, 0);
    EXPECT_EQ(shared->live, 1);
    stream.dispatch_data({2});
    EXPECT_EQ(shared->calls, 2);
}

// The network thread dispatches while an application thread keeps
// replacing all three handlers; run under ThreadSanitizer as well.
TEST(Stream, HandlersReplacedWhileDispatching) {
    constexpr int kRounds = 5000;
    Stream stream(0, nullptr, std::nullopt);
    auto shared = std::make_shared<Watched::Shared>();
    std::atomic<int> bad_chunks{0};
    // The data handler also checks that every chunk arrives whole.
    const auto data_handler = [&](const Watched& watch) {
        return [&, watch](Bytes data) {
            watch(data);
            if (data.size() != 3 || data[0] != data[1] || data[1] != data[2]) ++bad_chunks;
        };
    };
    stream.set_data_handler(data_handler(Watched(shared)));
    stream.set_end_handler(Watched(shared));
    stream.set_cancel_handler(Watched(shared));

    std::thread network([&] {
        for (int i = 0; i < kRounds; ++i) {
            const uint8_t b = static_cast<uint8_t>(i);
            stream.dispatch_data({b, b, b});
            stream.dispatch_end();
            stream.dispatch_cancel();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        stream.set_data_handler(data_handler(Watched(shared, [] { std::this_thread::yield(); })));
        stream.set_end_handler(Watched(shared));
        stream.set_cancel_handler(Watched(shared));
    }
    network.join();
    EXPECT_EQ(shared->calls, 3 * kRounds);  // a handler was always set
    EXPECT_EQ(shared->violations, 0);
    EXPECT_EQ(bad_chunks, 0);
}
