// StreamHandlers: the handlers for streams that the peer opens, by the
// stream's op code, with one fallback for streams that no entry takes.
//
// Threads: set and announce may be called from any thread; a handler is
// called by announce with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/shared_slot.h"
#include "core/stream.h"
#include "net/endpoint_types.h"

namespace Tamvix::net {

class StreamHandlers {
public:
    using StreamHandler = net::StreamHandler;

    // Replaces the entry for the op code.
    void set(uint16_t op_code, StreamHandler handler);

    // Offers a stream the peer opened, with no lock held: a stream with an
    // op code goes to that op code's entry (an entry holding an empty
    // function takes it and announces nothing); one without an op code, or
    // without an entry, goes to the fallback when one is set. A stream that
    // nobody takes stays unannounced and its data is dropped.
    void announce(const std::shared_ptr<Stream>& stream, const SharedSlot<StreamHandler>& fallback) const;

private:
    // Behind shared pointers for the reason HandlerTable gives.
    mutable std::mutex mutex_;  // handlers_
    std::map<uint16_t, std::shared_ptr<const StreamHandler>> handlers_;
};

}  // namespace Tamvix::net
