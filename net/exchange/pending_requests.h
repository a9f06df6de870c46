// PendingRequests: the requests an endpoint has sent and still waits to
// hear about, by connection and request id. Ids come from one 32-bit
// counter for all connections, from 0, wrapping. Each request is completed
// once: with its response, or with the failure that ends its connection.
// An asynchronous request is completed through a promise; a synchronous
// one through the ResponseWaiter its caller waits on.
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
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <variant>

#include "net/endpoint_types.h"

#include "core/payload.h"

namespace Tamvix::net {

// How often a waiting thread runs its WaitHook (net/endpoint_types.h).
constexpr std::chrono::milliseconds kWaitHookInterval{50};

// The completion of one synchronous request, on its caller's stack. The
// network thread completes it once, under the table's lock, and makes a
// system call to wake the caller only when the caller has gone to sleep:
// a promise costs an allocation and a wake-up call every time.
class ResponseWaiter {
public:
    ResponseWaiter() = default;
    ResponseWaiter(const ResponseWaiter&) = delete;
    ResponseWaiter& operator=(const ResponseWaiter&) = delete;

    // Under the table's lock. The waiter may be gone as soon as the lock
    // is released: what is left to do then is wake(word()) when complete
    // returned true, which touches no byte of it.
    bool complete(Payload response);
    bool complete(std::exception_ptr failure);
    const void* word() const { return &state_; }
    static void wake(const void* word);

    // Waits for the response, calling on_wait (when set) at every interval.
    // When on_wait throws, forget() drops the request from the table (so
    // that a late response finds no one waiting and this waiter can go)
    // and the exception goes on to the caller.
    template <typename Forget>
    Payload await(const WaitHook& on_wait, Forget&& forget) {
        if (!on_wait) {
            wait();
            return take();
        }
        while (!wait_for(kWaitHookInterval)) {
            try {
                on_wait();
            } catch (...) {
                forget();
                throw;
            }
        }
        return take();
    }

private:
    enum : uint32_t { kWaiting, kSleeping, kDone };

    // True once completed; false when `timeout` passed first.
    bool wait_for(std::chrono::milliseconds timeout);
    void wait();
    // Announces a sleep; false when the waiter was completed meanwhile.
    bool may_sleep();
    bool finish();
    Payload take();

    std::atomic<uint32_t> state_{kWaiting};
    Payload response_;
    std::exception_ptr failure_;
};

template <typename Key, typename Less = std::less<Key>>
class PendingRequests {
public:
    struct Request {
        uint32_t id;
        std::future<Payload> response;
    };
    enum class Outcome { fulfilled, unknown_connection, unknown_id };

    // Takes the next id and stores a promise under it before the request
    // leaves, so that a fast response finds it. A request still stored
    // under that id (possible only after the counter wrapped) is replaced,
    // and its waiter sees a broken promise.
    Request add(const Key& key);
    // The same for a synchronous request, completed through `waiter`
    // (the returned request holds no future). The waiter must stay until
    // it is completed or forgotten.
    Request add(const Key& key, ResponseWaiter& waiter);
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
    using Completion = std::variant<std::promise<Payload>, ResponseWaiter*>;
    using Requests = std::map<uint32_t, Completion>;

    Request store(const Key& key, Completion completion, std::future<Payload> response);
    enum class Entry { drop_when_empty, keep };
    void remove(const Key& key, uint32_t id, Entry entry);

    std::atomic<uint32_t> next_id_{0};
    mutable std::mutex mutex_;  // requests_
    std::map<Key, Requests, Less> requests_;
};

using ConnectionPendingRequests =
    PendingRequests<connection_hdl, std::owner_less<connection_hdl>>;
extern template class PendingRequests<connection_hdl, std::owner_less<connection_hdl>>;
extern template class PendingRequests<std::monostate>;

}  // namespace Tamvix::net
