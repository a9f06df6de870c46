/*
 * Keeps stream handlers by op code behind shared pointers, and hands a stream that the peer opened
 * to the matching handler or to the fallback slot. The map's lock is held only to copy a pointer.
 */
#include "net/exchange/stream_handlers.h"

#include <utility>

namespace Tamvix::net {

void StreamHandlers::set(uint16_t op_code, StreamHandler handler) {
    auto entry = std::make_shared<const StreamHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[op_code].swap(entry);  // the old entry goes after the lock
}

void StreamHandlers::announce(const std::shared_ptr<Stream>& stream, const SharedSlot<StreamHandler>& fallback) const {
    if (const std::optional<uint16_t> op_code = stream->get_op_code()) {
        std::shared_ptr<const StreamHandler> handler;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto entry = handlers_.find(*op_code);
            found = entry != handlers_.end();
            if (found) handler = entry->second;
        }
        // found is kept apart from handler so that an entry holding an empty function still counts
        // as a match and keeps the stream from the fallback.
        if (found) {
            if (*handler) (*handler)(stream);
            return;
        }
    }
    // Reached when the stream has no op code or no entry matched; an empty fallback slot leaves
    // the stream unannounced.
    if (const auto handler = fallback.load()) (*handler)(stream);
}

}  // namespace Tamvix::net
