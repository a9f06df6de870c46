// PendingRequests: the requests an endpoint has sent and still waits to
// hear about, by connection and request id. Ids come from one 32-bit
// counter for all connections, from 0, wrapping. Each request is completed
// once: with its response, or with the failure that ends its connection.
//
// The server keys the table by connection handle; the client, with one
// connection, uses the one key std::monostate{}.
//
// Threads: every member may be called from any thread. The table's lock is
// held while a promise is completed, which only wakes its waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <variant>

#include <websocketpp/common/connection_hdl.hpp>

#include "core/payload.h"

namespace Tamvix::net {

template <typename Key, typename Less = std::less<Key>>
class PendingRequests {
public:
    struct Request {
        uint32_t id;
        std::future<Payload> response;
    };
    enum class Outcome { fulfilled, unknown_connection, unknown_id };

    // Takes the next id and stores a promise under it before the request
    // leaves, so that a fast response finds it. A promise still stored
    // under that id (possible only after the counter wrapped) is replaced,
    // and its waiter sees a broken promise.
    Request add(const Key& key);
    // Completes the request with its response and removes it.
    [[nodiscard]] Outcome fulfil(const Key& key, uint32_t id, Payload response);
    // Removes the request without completing it, and the connection's
    // entry when that was its last request (a request that never left).
    void forget(const Key& key, uint32_t id);
    // The same for a request whose waiter gave up, keeping the connection's
    // entry, so that a late response reads as one for an unknown request id.
    void give_up(const Key& key, uint32_t id);
    // Fails every request of the connection with RuntimeError(reason), in
    // ascending id order, and removes the connection's entry.
    void fail(const Key& key, const char* reason);
    // The same for every connection.
    void fail_all(const char* reason);

    size_t connection_count() const;

private:
    using Requests = std::map<uint32_t, std::promise<Payload>>;
    enum class Entry { drop_when_empty, keep };
    void remove(const Key& key, uint32_t id, Entry entry);

    std::atomic<uint32_t> next_id_{0};
    mutable std::mutex mutex_;  // requests_
    std::map<Key, Requests, Less> requests_;
};

// Called by a thread waiting for a response every kWaitHookInterval, with
// no lock of the endpoint held. An exception it throws ends the wait.
using WaitHook = std::function<void()>;
constexpr std::chrono::milliseconds kWaitHookInterval{50};

// Waits for a response, calling on_wait (when set) at every interval. When
// on_wait throws, forget() drops the request, so that a late response finds
// no one waiting for it, and the exception goes on to the caller.
template <typename Forget>
Payload await_response(std::future<Payload> response, const WaitHook& on_wait, Forget&& forget) {
    if (!on_wait) return response.get();
    while (response.wait_for(kWaitHookInterval) != std::future_status::ready) {
        try {
            on_wait();
        } catch (...) {
            forget();
            throw;
        }
    }
    return response.get();
}

using ConnectionPendingRequests =
    PendingRequests<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;
extern template class PendingRequests<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;
extern template class PendingRequests<std::monostate>;

}  // namespace Tamvix::net
