/*
 * Checks HandlerTable's dispatch rules once per endpoint flavour. ServerHandlers wraps each
 * function so it also checks that the handle given to dispatch arrives unchanged, while
 * ClientHandlers passes functions straight through. Each test fills a fresh table with recorders
 * that write their name into `ran`, dispatches incoming(), and checks which recorder ran and what
 * reached `answered`.
 */
#include "net/exchange/handler_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/exceptions.h"
#include "support/endpoint_keys.h"

using namespace Tamvix;
using namespace Tamvix::net;

namespace {

using OpFunction = std::function<void(Payload)>;
using RequestFunction = std::function<Payload(PayloadReader&)>;

// How each endpoint calls its table: the server hands its handlers the
// connection handle, which must reach them unchanged; the client hands
// them nothing. Empty functions stay empty, since they mean something.
struct ServerHandlers {
    using Table = HandlerTable<websocketpp::connection_hdl>;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    // The handle observes `owner`, which lives as long as this struct, so it stays unexpired for
    // the whole test.
    websocketpp::connection_hdl hdl = owner;

    // An empty function stays an empty handler, since a wrapper is never empty and would turn a
    // hiding entry into one that runs.
    Table::OpHandler op(OpFunction f) const {
        if (!f) return {};
        return [f, hdl = hdl](websocketpp::connection_hdl got, Payload payload) {
            EXPECT_TRUE(endpoint_keys::same_connection(got, hdl));
            f(std::move(payload));
        };
    }
    Table::RequestHandler request(RequestFunction f) const {
        if (!f) return {};
        return [f, hdl = hdl](websocketpp::connection_hdl got, PayloadReader& reader) {
            EXPECT_TRUE(endpoint_keys::same_connection(got, hdl));
            return f(reader);
        };
    }
    template <typename Respond>
    void dispatch(const Table& table, Payload payload, Respond&& respond) const {
        table.dispatch(hdl, std::move(payload), respond);
    }
};

struct ClientHandlers {
    using Table = HandlerTable<>;
    // Client tables take no handle, so the functions serve as handlers unchanged.
    Table::OpHandler op(OpFunction f) const { return f; }
    Table::RequestHandler request(RequestFunction f) const { return f; }
    template <typename Respond>
    void dispatch(const Table& table, Payload payload, Respond&& respond) const {
        table.dispatch(std::move(payload), respond);
    }
};

struct Names {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, ServerHandlers> ? "Server" : "Client";
    }
};

constexpr uint16_t kOp = 7;
constexpr uint32_t kRequestId = 42;

// [request id] [one byte]: read as a request, or passed whole to an op handler.
Payload incoming(uint16_t op_code = kOp) {
    // The id 42 as a uint32 parameter, then the byte 5. A request handler should see only {5} once
    // the table has read the id, while an op handler gets all of it.
    return PayloadBuilder(op_code).add_param(kRequestId).add_param(uint8_t{5}).build();
}

template <typename Handlers>
class HandlerTableTest : public ::testing::Test {
protected:
    // Which handler ran, and what was sent back.
    std::string ran;
    // Set only by the respond callback, so it stays empty unless a request handler ran.
    std::optional<std::pair<uint32_t, Payload>> answered;

    OpFunction op_recorder(std::string name) {
        return [this, name](Payload payload) {
            ran = name;
            EXPECT_EQ(payload.parameters, incoming().parameters);
        };
    }
    RequestFunction request_recorder() {
        // Reading {5} shows the table consumed the request id first; op code 8 lets the case loop
        // tell this handler's answer apart.
        return [this](PayloadReader& reader) {
            ran = "request";
            EXPECT_EQ(reader.read_param_bytes(), std::vector<uint8_t>{5});
            return PayloadBuilder(8).add_param(std::string("answer")).build();
        };
    }
    void dispatch(const typename Handlers::Table& table, Payload payload) {
        handlers.dispatch(table, std::move(payload),
                          [this](uint32_t id, const Payload& answer) { answered.emplace(id, answer); });
    }

    Handlers handlers;
};
using BothHandlers = ::testing::Types<ServerHandlers, ClientHandlers>;
TYPED_TEST_SUITE(HandlerTableTest, BothHandlers, Names);

TYPED_TEST(HandlerTableTest, RequestOverOpOverDefaultAndEmptyEntriesHide) {
    // absent makes no call for that level, empty registers a handler built from nullptr, and set
    // registers a recorder.
    enum Entry { absent, empty, set };
    const struct {
        const char* name;
        Entry request, op, fallback;
        const char* ran;  // "" when the payload is dropped
    } cases[] = {
        {"request over op and default", set, set, set, "request"},
        {"request over an empty op entry", set, empty, absent, "request"},
        {"op over default", absent, set, set, "op"},
        {"default when nothing else", absent, absent, set, "default"},
        {"nothing registered", absent, absent, absent, ""},
        {"empty request entry hides op and default", empty, set, set, ""},
        {"empty op entry hides default", absent, empty, set, ""},
        {"empty default", absent, absent, empty, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        typename TypeParam::Table table;
        const auto& h = this->handlers;
        // Entries of another op code take no part.
        table.set_request_handler(kOp + 1, h.request(this->request_recorder()));
        table.set_op_handler(kOp + 1, h.op(this->op_recorder("other")));
        // For example "empty request entry hides op and default" registers an empty request
        // handler plus op and default recorders, and expects nothing to run and nothing to be
        // answered.
        if (c.request != absent)
            table.set_request_handler(kOp, h.request(c.request == set ? this->request_recorder() : nullptr));
        if (c.op != absent) table.set_op_handler(kOp, h.op(c.op == set ? this->op_recorder("op") : nullptr));
        if (c.fallback != absent)
            table.set_default_handler(h.op(c.fallback == set ? this->op_recorder("default") : nullptr));

        this->ran.clear();
        this->answered.reset();
        this->dispatch(table, incoming());
        EXPECT_EQ(this->ran, c.ran);
        // A response is expected exactly when the request recorder ran, and it carries id 42 and
        // op code 8.
        EXPECT_EQ(this->answered.has_value(), std::string(c.ran) == "request");
        if (this->answered) {
            EXPECT_EQ(this->answered->first, kRequestId);
            EXPECT_EQ(this->answered->second.op_code, 8);
        }
    }
}

TYPED_TEST(HandlerTableTest, LaterEntryReplacesEarlier) {
    typename TypeParam::Table table;
    const auto& h = this->handlers;
    table.set_default_handler(h.op(this->op_recorder("first default")));
    table.set_default_handler(h.op(this->op_recorder("second default")));
    this->dispatch(table, incoming());
    EXPECT_EQ(this->ran, "second default");

    table.set_op_handler(kOp, h.op(this->op_recorder("first op")));
    table.set_op_handler(kOp, h.op(this->op_recorder("second op")));
    this->dispatch(table, incoming());
    EXPECT_EQ(this->ran, "second op");

    // An empty request entry replaced by the recorder runs at the request level, which outranks
    // the op entry still registered.
    table.set_request_handler(kOp, h.request(nullptr));
    table.set_request_handler(kOp, h.request(this->request_recorder()));
    this->dispatch(table, incoming());
    EXPECT_EQ(this->ran, "request");
}

// With no parameters no request id can be read, so dispatch throws before the handler runs or
// respond is called.
TYPED_TEST(HandlerTableTest, RequestWithoutItsIdThrowsAndRunsNothing) {
    typename TypeParam::Table table;
    table.set_request_handler(kOp, this->handlers.request(this->request_recorder()));
    EXPECT_THROW(this->dispatch(table, PayloadBuilder(kOp).build()), RuntimeError);
    EXPECT_EQ(this->ran, "");
    EXPECT_FALSE(this->answered);
}

// Handlers are the application's: one may change the table while it
// runs, and destroying a replaced one may run code that uses the table.
template <typename Handlers>
struct SetsDefaultWhenDestroyed {
    SetsDefaultWhenDestroyed(typename Handlers::Table& table, const Handlers& handlers)
        : table(table), handlers(handlers) {}
    // The destructor calls back into the table, so the test completes only if the table can take
    // that call while replacing the handler that owned this object.
    ~SetsDefaultWhenDestroyed() { table.set_default_handler(handlers.op(nullptr)); }
    typename Handlers::Table& table;
    const Handlers& handlers;
};

TYPED_TEST(HandlerTableTest, ReplacedHandlerIsDestroyedOutsideTheLock) {
    typename TypeParam::Table table;
    const auto& h = this->handlers;
    // Each object is owned only by the lambda capturing it, so replacing that handler with an
    // empty one drops the last reference inside the set call.
    auto owned = [&] { return std::make_shared<SetsDefaultWhenDestroyed<TypeParam>>(table, h); };
    table.set_op_handler(kOp, h.op([o = owned()](Payload) {}));
    table.set_op_handler(kOp, h.op(nullptr));
    table.set_request_handler(kOp, h.request([o = owned()](PayloadReader&) { return Payload{}; }));
    table.set_request_handler(kOp, h.request(nullptr));
    table.set_default_handler(h.op([o = owned()](Payload) {}));
    table.set_default_handler(h.op(nullptr));
}

TYPED_TEST(HandlerTableTest, RunningHandlerMayReplaceItself) {
    typename TypeParam::Table table;
    const auto& h = this->handlers;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    int calls = 0;
    // The handler holds the only reference to `alive`, so `watch` shows whether the handler still
    // exists.
    table.set_op_handler(kOp, h.op([&, alive = std::move(alive)](Payload) {
        table.set_op_handler(kOp, h.op(this->op_recorder("replacement")));
        ++calls;
        // The table must keep the replaced handler alive until it returns, even though it is no
        // longer the entry.
        EXPECT_FALSE(watch.expired()) << "the running handler was destroyed under it";
    }));
    this->dispatch(table, incoming());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watch.expired());
    this->dispatch(table, incoming());
    EXPECT_EQ(this->ran, "replacement");
}

}  // namespace
