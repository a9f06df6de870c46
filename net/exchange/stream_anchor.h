// StreamAnchor: how a Stream's send function reaches its endpoint. The
// endpoint releases the anchor as it is destroyed; a stream that outlives
// it then gets an error instead of a dangling pointer, also when the
// destruction runs at the same moment as a write. In a child process made
// by fork() the endpoint's threads are the parent's: the child's copies of
// its streams are refused too.
//
// Threads: both members may be called from any thread; with_endpoint holds
// the anchor's shared lock while `use` runs, so it comes before every lock
// of the endpoint.
#pragma once

#include <unistd.h>

#include <shared_mutex>

#include "core/exceptions.h"

namespace Tamvix::net {

template <typename Endpoint>
class StreamAnchor {
public:
    explicit StreamAnchor(Endpoint* endpoint) : endpoint_(endpoint), process_(getpid()) {}

    // Runs use(endpoint) while the endpoint lives, else throws
    // LogicError(gone); in a child made by fork(), RuntimeError(inherited_text).
    template <typename Use>
    void with_endpoint(const char* gone, Use&& use) {
        // Before the lock, which a thread of the parent may have held.
        if (getpid() != process_) throw RuntimeError(inherited_text);
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (endpoint_ == nullptr) throw LogicError(gone);
        use(*endpoint_);
    }

    // Waits for the uses under way, then refuses all later ones.
    void release() {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        endpoint_ = nullptr;
    }

    static constexpr const char* inherited_text =
        "This stream's endpoint was made before fork() in the parent process; it cannot be used in the child.";

private:
    std::shared_mutex mutex_;
    Endpoint* endpoint_;
    const pid_t process_;
};

}  // namespace Tamvix::net
