#include "python/live_endpoints.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tamvix_python {

LiveEndpoints& LiveEndpoints::instance() {
    static LiveEndpoints* live = new LiveEndpoints;  // never destroyed: used until the process ends
    return *live;
}

void LiveEndpoints::add(const void* endpoint, std::function<void()> shut_down) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[endpoint] = {std::move(shut_down), std::make_shared<CallableOwner>()};
}

void LiveEndpoints::remove(const void* endpoint) {
    std::unique_lock<std::mutex> lock(mutex_);
    shut_down_done_.wait(lock, [&] {
        const auto entry = entries_.find(endpoint);
        return entry == entries_.end() || !entry->second.shutting_down;
    });
    entries_.erase(endpoint);
}

CallableOwnerPtr LiveEndpoints::callables(const void* endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(endpoint);
    return entry != entries_.end() ? entry->second.callables : std::make_shared<CallableOwner>();
}

void LiveEndpoints::defer(std::function<void()> deletion) {
    std::unique_lock<std::mutex> lock(mutex_);
    join_deferred(lock, false);
    deferred_.emplace_back([this, deletion = std::move(deletion)] {
        deletion();
        std::lock_guard<std::mutex> done(mutex_);
        finished_.insert(std::this_thread::get_id());
    });
}

// Joins the deferred threads that are done, or all of them, with the lock
// released while it waits.
void LiveEndpoints::join_deferred(std::unique_lock<std::mutex>& lock, bool all) {
    std::vector<std::thread> joining;
    for (auto thread = deferred_.begin(); thread != deferred_.end();) {
        if (all || finished_.count(thread->get_id()) != 0) {
            finished_.erase(thread->get_id());
            joining.push_back(std::move(*thread));
            thread = deferred_.erase(thread);
        } else {
            ++thread;
        }
    }
    if (joining.empty()) return;
    lock.unlock();
    for (std::thread& thread : joining) thread.join();
    lock.lock();
}

void LiveEndpoints::shut_down_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    // One at a time, and without the lock while each runs: its network
    // thread may run handlers that make or delete endpoints.
    while (shut_down_next(lock) || !deferred_.empty()) join_deferred(lock, true);
}

bool LiveEndpoints::shut_down_next(std::unique_lock<std::mutex>& lock) {
    const auto next = std::find_if(entries_.begin(), entries_.end(), [](const auto& entry) { return !entry.second.shut; });
    if (next == entries_.end()) return false;
    const void* endpoint = next->first;
    next->second.shut = next->second.shutting_down = true;
    const std::function<void()> shut_down = next->second.shut_down;
    lock.unlock();
    try {
        shut_down();
    } catch (...) {
        // The endpoint is then left as it is; the others still go down.
    }
    lock.lock();
    entries_.at(endpoint).shutting_down = false;  // remove() waits for this
    shut_down_done_.notify_all();
    return true;
}

}  // namespace tamvix_python
