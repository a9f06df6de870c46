/*
 * Tracks each connection's outstanding requests and completes each one through a promise or
 * through a ResponseWaiter, whose state word the caller sleeps on with a futex. The word moves
 * from kWaiting to kSleeping when the caller is about to block, and to kDone when the request is
 * completed. Only a completion that finds kSleeping needs a wake system call. store registers a
 * request before it is sent, fulfil completes it on response, forget and give_up drop it, and fail
 * and fail_all end whole connections. fulfil wakes after releasing the table's lock; failures and
 * replacements wake while they hold it.
 */
#include "net/exchange/pending_requests.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/exceptions.h"

namespace Tamvix::net {

namespace {

// A private futex: only this process's threads wait on the word.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
    // FUTEX_WAIT returns at once when the word no longer equals expected, so a completion that
    // lands between may_sleep and this call is not slept through. The result is ignored because
    // each caller checks the state again in its loop.
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

timespec as_timespec(std::chrono::nanoseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    // Example: 1.25 s becomes {1, 250000000}. FUTEX_WAIT takes this timeout as a relative span.
    return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace

// ---- ResponseWaiter --------------------------------------------------------------

bool ResponseWaiter::complete(Payload response) {
    // The result is written before finish publishes kDone with release order, so a caller that
    // reads kDone with acquire order sees it complete.
    response_ = std::move(response);
    return finish();
}

bool ResponseWaiter::complete(std::exception_ptr failure) {
    failure_ = std::move(failure);
    return finish();
}

// True only when the caller had announced a sleep, and then the completer must wake it. Otherwise
// the caller finds kDone at its next check, with no system call.
bool ResponseWaiter::finish() { return state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping; }

// The kernel wakes whoever sleeps on the address without reading it, so
// this is safe after the waiter has returned; a thread that sleeps on
// that address later for another reason sees a spurious wake-up, which
// every sleeper here tolerates.
void ResponseWaiter::wake(const void* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

bool ResponseWaiter::may_sleep() {
    uint32_t state = kWaiting;
    // A failed compare_exchange writes the current value into state. An earlier round's kSleeping
    // repeats the sleep, and kDone ends the caller's loop.
    return state_.compare_exchange_strong(state, kSleeping, std::memory_order_acquire) || state == kSleeping;
}

bool ResponseWaiter::wait_for(std::chrono::milliseconds timeout) {
    // Fast path: an answer that is already complete needs no clock read.
    if (state_.load(std::memory_order_acquire) == kDone) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (may_sleep()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Spurious returns and wake-ups come back here, and the time left is measured against the
        // one deadline, so repeated sleeps never add up past the timeout.
        if (left <= std::chrono::nanoseconds::zero()) return false;
        const timespec span = as_timespec(left);
        // Sleeps only while the word still reads kSleeping.
        futex_wait(state_, kSleeping, &span);
    }
    return true;
}

void ResponseWaiter::wait() {
    while (may_sleep()) futex_wait(state_, kSleeping, nullptr);
}

Payload ResponseWaiter::take() {
    // A failure wins over any response. await calls this once, after it sees kDone.
    if (failure_) std::rethrow_exception(failure_);
    return std::move(response_);
}

// ---- PendingRequests -------------------------------------------------------------

namespace {

// Under the table's lock. Returns the word to wake once the lock is
// released, or null.
template <typename Completion, typename Outcome>
const void* complete(Completion& completion, Outcome outcome) {
    // A waiter's completion returns the address to wake, so the caller can wake it after releasing
    // the lock. The waiter may be gone by then, which wake tolerates.
    if (ResponseWaiter* const* waiter = std::get_if<ResponseWaiter*>(&completion))
        return (*waiter)->complete(std::move(outcome)) ? (*waiter)->word() : nullptr;
    auto& promise = std::get<std::promise<Payload>>(completion);
    // The outcome's type picks set_value or set_exception at compile time, so one template serves
    // the fulfil path and the failure paths.
    if constexpr (std::is_same_v<Outcome, Payload>)
        promise.set_value(std::move(outcome));
    else
        promise.set_exception(std::move(outcome));
    return nullptr;
}

// Failures are rare: the waiters are woken under the lock.
template <typename Requests>
void fail_requests(Requests& requests, const char* reason) {
    // Map order makes the failures arrive in ascending id order.
    for (auto& [id, completion] : requests)
        if (const void* word = complete(completion, std::make_exception_ptr(RuntimeError(reason))))
            ResponseWaiter::wake(word);
    requests.clear();
}

}  // namespace

template <typename Key, typename Less>
typename PendingRequests<Key, Less>::Request PendingRequests<Key, Less>::add(const Key& key) {
    std::promise<Payload> promise;
    std::future<Payload> response = promise.get_future();
    return store(key, std::move(promise), std::move(response));
}

template <typename Key, typename Less>
typename PendingRequests<Key, Less>::Request PendingRequests<Key, Less>::add(const Key& key, ResponseWaiter& waiter) {
    return store(key, &waiter, {});
}

template <typename Key, typename Less>
typename PendingRequests<Key, Less>::Request PendingRequests<Key, Less>::store(const Key& key, Completion completion,
                                                                              std::future<Payload> response) {
    // The id is taken outside the lock. The counter wraps after 4294967296 requests, which is the
    // only way an id can meet a request still stored.
    const uint32_t id = next_id_.fetch_add(1);
    std::optional<Completion> replaced;  // a promise is broken once the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    // try_emplace leaves completion unmoved when the id is taken, so it is still whole for the
    // exchange below.
    const auto [entry, added] = requests_[key].try_emplace(id, std::move(completion));
    if (!added) {
        // The old request is failed with broken_promise, and its variant, declared before the
        // lock_guard, is destroyed after the lock is released.
        replaced = std::exchange(entry->second, std::move(completion));
        if (const void* word = complete(*replaced, std::make_exception_ptr(
                                                       std::future_error(std::future_errc::broken_promise))))
            ResponseWaiter::wake(word);
    }
    // A waiter's request returns a default-constructed future, whose valid() is false.
    return {id, std::move(response)};
}

template <typename Key, typename Less>
typename PendingRequests<Key, Less>::Outcome PendingRequests<Key, Less>::fulfil(const Key& key, uint32_t id,
                                                                              Payload response) {
    const void* to_wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto connection = requests_.find(key);
        // unknown_connection and unknown_id are kept apart: give_up keeps the connection's entry,
        // so a late answer to a request that was given up reads as unknown_id.
        if (connection == requests_.end()) return Outcome::unknown_connection;
        const auto request = connection->second.find(id);
        if (request == connection->second.end()) return Outcome::unknown_id;
        to_wake = complete(request->second, std::move(response));
        connection->second.erase(request);
    }
    // The woken caller may free the waiter at once; the pointer is used here only as an address.
    if (to_wake) ResponseWaiter::wake(to_wake);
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
    std::optional<Completion> forgotten;  // its future is the caller's, who gave up
    std::lock_guard<std::mutex> lock(mutex_);
    const auto connection = requests_.find(key);
    if (connection == requests_.end()) return;
    const auto request = connection->second.find(id);
    if (request != connection->second.end()) {
        forgotten = std::move(request->second);
        connection->second.erase(request);
    }
    // With Entry::keep even an empty request map stays, and connection_count still counts that
    // connection.
    if (entry == Entry::drop_when_empty && connection->second.empty()) requests_.erase(connection);
}

template <typename Key, typename Less>
void PendingRequests<Key, Less>::fail(const Key& key, const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto connection = requests_.find(key);
    if (connection == requests_.end()) return;
    fail_requests(connection->second, reason);
    // After the failures, the connection leaves as a whole, so any later response for it reports
    // unknown_connection.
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
    // Counts every connection that has an entry, including those that give_up left empty.
    return requests_.size();
}

template class PendingRequests<connection_hdl, std::owner_less<connection_hdl>>;
template class PendingRequests<std::monostate>;

}  // namespace Tamvix::net
