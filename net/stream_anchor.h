// StreamAnchor: how a Stream's send function reaches its endpoint. The
// endpoint releases the anchor as it is destroyed; a stream that outlives
// it then gets an error instead of a dangling pointer, also when the
// destruction runs at the same moment as a write.
//
// Threads: both members may be called from any thread; with_endpoint holds
// the anchor's shared lock while `use` runs, so it comes before every lock
// of the endpoint.
#pragma once

#include <shared_mutex>

#include "core/exceptions.h"

namespace Tamvix::net {

template <typename Endpoint>
class StreamAnchor {
public:
    explicit StreamAnchor(Endpoint* endpoint) : endpoint_(endpoint) {}

    // Runs use(endpoint) while the endpoint lives, else throws LogicError(gone).
    template <typename Use>
    void with_endpoint(const char* gone, Use&& use) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (endpoint_ == nullptr) throw LogicError(gone);
        use(*endpoint_);
    }

    // Waits for the uses under way, then refuses all later ones.
    void release() {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        endpoint_ = nullptr;
    }

private:
    std::shared_mutex mutex_;
    Endpoint* endpoint_;
};

}  // namespace Tamvix::net
