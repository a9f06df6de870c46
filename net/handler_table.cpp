/*
 * Keeps an endpoint's handlers by op code behind one lock, each as a shared pointer to a const
 * handler, so readers copy a pointer and never the handler. choose looks for a request handler
 * first, then an op handler, then falls back to the default, so a request handler hides an op
 * handler on the same code.
 */
#include "net/handler_table.h"

namespace Tamvix::net {

// Each setter makes the new entry before it takes the lock and destroys the
// old one after releasing it: destroying a handler may run application code.

template <typename... Context>
void HandlerTable<Context...>::set_op_handler(uint16_t op_code, OpHandler handler) {
    auto entry = std::make_shared<const OpHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    // After the swap, entry holds the old handler; lock is destroyed before entry, so the old
    // handler dies with the mutex already released.
    op_handlers_[op_code].swap(entry);
}

template <typename... Context>
void HandlerTable<Context...>::set_request_handler(uint16_t op_code, RequestHandler handler) {
    auto entry = std::make_shared<const RequestHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    request_handlers_[op_code].swap(entry);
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
    const auto request = request_handlers_.find(op_code);
    // The pair holds a request handler or an op handler, with the other left null.
    if (request != request_handlers_.end()) return {request->second, nullptr};
    const auto op = op_handlers_.find(op_code);
    return {nullptr, op != op_handlers_.end() ? op->second : default_handler_};
}

template class HandlerTable<websocketpp::connection_hdl>;
template class HandlerTable<>;

}  // namespace Tamvix::net
