// HandlerTable: the op, request and default handlers of one kind of
// session. A request handler registered for an op code wins over an op
// handler, which wins over the default handler; an entry that holds an
// empty function takes its op code and hides the levels below it.
//
// The server passes the connection handle to its handlers (Context is
// connection_hdl); the client, with one connection, passes nothing.
//
// Threads: every member may be called from any thread, dispatch included;
// the table's lock is held only to store or copy a handler pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "net/endpoint_types.h"

#include "core/payload.h"

namespace Tamvix::net {

template <typename... Context>
class HandlerTable {
public:
    using OpHandler = std::function<void(Context..., Payload)>;
    using RequestHandler = std::function<Payload(Context..., PayloadReader&)>;

    // Each replaces the entry that was there.
    void set_op_handler(uint16_t op_code, OpHandler handler);
    void set_request_handler(uint16_t op_code, RequestHandler handler);
    void set_default_handler(OpHandler handler);

    // Runs the handler that the payload's op code chooses, with no lock
    // held. A request handler's payload begins with the request id; the
    // handler reads what follows, and respond(id, answer) sends its answer.
    // Nothing chosen, or an empty entry: the payload is dropped.
    template <typename Respond>
    void dispatch(const Context&... context, Payload payload, Respond&& respond) const {
        const Choice choice = choose(payload.op_code);
        if (choice.request) {
            if (!*choice.request) return;
            PayloadReader reader(payload);
            const uint32_t request_id = reader.read_uint32();
            respond(request_id, (*choice.request)(context..., reader));
            return;
        }
        if (choice.op && *choice.op) (*choice.op)(context..., std::move(payload));
    }

private:
    // At most one of the two is set.
    struct Choice {
        std::shared_ptr<const RequestHandler> request;
        std::shared_ptr<const OpHandler> op;
    };
    Choice choose(uint16_t op_code) const;

    // Handlers are kept behind shared pointers so that dispatch copies a
    // pointer under the lock, never the function: copying a function that
    // wraps a Python callable takes the interpreter lock, and a thread that
    // holds that lock may be waiting for this one. An op code's request and
    // op handlers share one entry, so that a dispatch looks it up once.
    struct Entry {
        std::shared_ptr<const RequestHandler> request;
        std::shared_ptr<const OpHandler> op;
    };
    mutable std::mutex mutex_;  // the two members below
    std::map<uint16_t, Entry> entries_;
    std::shared_ptr<const OpHandler> default_handler_;
};

extern template class HandlerTable<connection_hdl>;
extern template class HandlerTable<>;

}  // namespace Tamvix::net
