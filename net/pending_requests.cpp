/*
 * Keeps, per key, a map from request id to promise under one mutex. add stores a promise before
 * the request is sent and fulfil completes and erases it; forget, give_up, fail and fail_all drop
 * or break entries without a response. The template is defined here and instantiated only for the
 * two key types at the end, so any other Key fails to link.
 */
#include "net/pending_requests.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/exceptions.h"

namespace Tamvix::net {

namespace {

template <typename Requests>
void fail_requests(Requests& requests, const char* reason) {
    // A std::map gives ascending id order; each waiter wakes with RuntimeError(reason).
    for (auto& [id, promise] : requests) promise.set_exception(std::make_exception_ptr(RuntimeError(reason)));
    requests.clear();
}

}  // namespace

template <typename Key, typename Less>
typename PendingRequests<Key, Less>::Request PendingRequests<Key, Less>::add(const Key& key) {
    // fetch_add wraps from 0xFFFFFFFF back to 0, so an id repeats only after 2^32 requests on this
    // table.
    const uint32_t id = next_id_.fetch_add(1);
    std::promise<Payload> promise;
    std::future<Payload> response = promise.get_future();
    std::optional<std::promise<Payload>> replaced;  // broken once the lock is released
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] creates the connection's entry on its first request.
        const auto [entry, added] = requests_[key].try_emplace(id, std::move(promise));
        // try_emplace leaves `promise` untouched when the id is taken, so it can still be swapped
        // in; the old promise moves into `replaced`.
        if (!added) replaced = std::exchange(entry->second, std::move(promise));
    }
    return {id, std::move(response)};
}

template <typename Key, typename Less>
typename PendingRequests<Key, Less>::Outcome PendingRequests<Key, Less>::fulfil(const Key& key, uint32_t id,
                                                                              Payload response) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto connection = requests_.find(key);
    if (connection == requests_.end()) return Outcome::unknown_connection;
    const auto request = connection->second.find(id);
    if (request == connection->second.end()) return Outcome::unknown_id;
    // The connection's entry stays even when this was its last request, so a later response for it
    // reads as unknown_id.
    request->second.set_value(std::move(response));
    connection->second.erase(request);
    return Outcome::fulfilled;
}

template <typename Key, typename Less>
void PendingRequests<Key, Less>::forget(const Key& key, uint32_t id) {
    remove(key, id, Entry::drop_when_empty);
}

template <typename Key, typename Less>
void PendingRequests<Key, Less>::give_up(const Key& key, uint32_t id) {
    remove(key, id, Entry::keep);
}

template <typename Key, typename Less>
void PendingRequests<Key, Less>::remove(const Key& key, uint32_t id, Entry entry) {
    // Declared before the lock guard, so it is destroyed after the guard and its future breaks
    // outside the lock.
    std::optional<std::promise<Payload>> forgotten;  // its future is the caller's, who gave up
    std::lock_guard<std::mutex> lock(mutex_);
    const auto connection = requests_.find(key);
    if (connection == requests_.end()) return;
    const auto request = connection->second.find(id);
    if (request != connection->second.end()) {
        forgotten = std::move(request->second);
        connection->second.erase(request);
    }
    // With forget, a connection whose last request goes loses its entry, so connection_count drops
    // with it.
    if (entry == Entry::drop_when_empty && connection->second.empty()) requests_.erase(connection);
}

template <typename Key, typename Less>
void PendingRequests<Key, Less>::fail(const Key& key, const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto connection = requests_.find(key);
    if (connection == requests_.end()) return;
    fail_requests(connection->second, reason);
    // A later fulfil for this key returns unknown_connection.
    requests_.erase(connection);
}

template <typename Key, typename Less>
void PendingRequests<Key, Less>::fail_all(const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, requests] : requests_) fail_requests(requests, reason);
    requests_.clear();
}

template <typename Key, typename Less>
size_t PendingRequests<Key, Less>::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// These match the extern template declarations in the header.
template class PendingRequests<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;
template class PendingRequests<std::monostate>;

}  // namespace Tamvix::net
