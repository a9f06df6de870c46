/*
 * Stores each setter's handler behind a shared pointer in the locked table, and picks the handler
 * that a dispatch runs. choose copies the pointers out under the lock and returns them as a
 * Choice, which the header's dispatch calls with the lock released. The instantiations at the end
 * cover the server's connection-handle context and the client's empty one.
 */
#include "net/exchange/handler_table.h"

namespace Tamvix::net {

// Each setter makes the new entry before it takes the lock and destroys the
// old one after releasing it: destroying a handler may run application code.

template <typename... Context>
void HandlerTable<Context...>::set_op_handler(uint16_t op_code, OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[op_code].op.swap(entry);
}

template <typename... Context>
void HandlerTable<Context...>::set_request_handler(uint16_t op_code, RequestHandler handler) {
    auto entry = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[op_code].request.swap(entry);
}

template <typename... Context>
void HandlerTable<Context...>::set_default_handler(OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    default_handler_.swap(entry);
}

template <typename... Context>
typename HandlerTable<Context...>::Choice HandlerTable<Context...>::choose(uint16_t op_code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(op_code);
    // An op code with no entry falls to the default handler, which may itself be null; the Choice
    // then holds nothing.
    if (entry == entries_.end()) return {nullptr, default_handler_};
    // A stored request pointer wins even when its function is empty, and dispatch then drops the
    // payload.
    if (entry->second.request) return {entry->second.request, nullptr};
    // An entry made only by set_request_handler has a null op pointer here.
    return {nullptr, entry->second.op ? entry->second.op : default_handler_};
}

template class HandlerTable<connection_hdl>;
template class HandlerTable<>;

}  // namespace Tamvix::net
