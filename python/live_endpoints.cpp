#include "python/live_endpoints.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace tamvix_python {

namespace {

constexpr std::chrono::milliseconds kWaitHookInterval{50};

}  // namespace

LiveEndpoints& LiveEndpoints::instance() {
    static LiveEndpoints* live = new LiveEndpoints;  // never destroyed: used until the process ends
    return *live;
}

LiveEndpoints::LiveEndpoints() { pthread_atfork(nullptr, nullptr, &LiveEndpoints::after_fork_in_child); }

// The child runs this one thread. A lock that another thread of the parent
// held stays locked here for good, and the threads of the shutdowns and
// deletions under way are not here to be joined: the lock is made anew and
// those threads are left as they are, never joined nor destroyed.
void LiveEndpoints::after_fork_in_child() {
    LiveEndpoints& live = instance();
    new (&live.mutex_) std::mutex;
    new (&live.changed_) std::condition_variable;
    live.generation_.fetch_add(1);
    auto* orphans = new std::list<std::thread>(std::move(live.deferred_));
    for (auto& [endpoint, entry] : live.entries_) {
        if (entry.run) orphans->push_back(std::move(entry.run->thread));
        entry.run.reset();
    }
    live.deferred_.clear();
    live.finished_.clear();
}

void LiveEndpoints::add(const void* endpoint, std::function<void()> shut_down) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[endpoint] = Entry{};
    entry.shut_down = std::move(shut_down);
    entry.callables = std::make_shared<CallableOwner>();
    entry.generation = generation_.load();
}

void LiveEndpoints::remove(const void* endpoint) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto entry = entries_.find(endpoint);
    if (entry == entries_.end()) return;
    if (const std::shared_ptr<Run> run = entry->second.run) {
        wait_for(lock, run, {});
        join_finished(lock, endpoint, run);
    }
    entries_.erase(endpoint);
}

CallableOwnerPtr LiveEndpoints::callables(const void* endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(endpoint);
    return entry != entries_.end() ? entry->second.callables : std::make_shared<CallableOwner>();
}

bool LiveEndpoints::inherited(const void* endpoint) const {
    if (generation_.load() == 0) return false;  // never forked
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(endpoint);
    return entry != entries_.end() && inherited_locked(entry->second);
}

void LiveEndpoints::shut_down(const void* endpoint, const WaitHook& on_wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto entry = entries_.find(endpoint);
    if (entry == entries_.end() || inherited_locked(entry->second)) return;
    std::shared_ptr<Run> run = entry->second.run;
    if (!run) {
        run = entry->second.run = std::make_shared<Run>();
        run->thread = std::thread([this, run, shut_down = entry->second.shut_down] {
            // Done however it ends: an endpoint whose shutdown failed is
            // left as it is, and its waiters go on.
            struct Done {
                LiveEndpoints& live;
                Run& run;
                ~Done() {
                    std::lock_guard<std::mutex> lock(live.mutex_);
                    run.done = true;
                    live.changed_.notify_all();
                }
            } done{*this, *run};
            try {
                shut_down();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
            }
        });
    }
    wait_for(lock, run, on_wait);
    join_finished(lock, endpoint, run);
}

// Returns once the run is done; an exception of on_wait leaves the lock
// released.
void LiveEndpoints::wait_for(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run,
                             const WaitHook& on_wait) {
    const auto done = [&] { return run->done; };
    if (!on_wait) {
        changed_.wait(lock, done);
        return;
    }
    while (!changed_.wait_for(lock, kWaitHookInterval, done)) {
        lock.unlock();
        on_wait();
        lock.lock();
    }
}

// The first waiter to see the run done joins its thread; the others find
// it gone.
void LiveEndpoints::join_finished(std::unique_lock<std::mutex>& lock, const void* endpoint,
                                  const std::shared_ptr<Run>& run) {
    const auto entry = entries_.find(endpoint);
    if (entry == entries_.end() || entry->second.run != run) return;
    entry->second.run.reset();
    std::thread thread = std::move(run->thread);
    lock.unlock();
    thread.join();
    lock.lock();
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

void LiveEndpoints::abandon(const void* endpoint, std::function<void()> deletion) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(endpoint);
    if (entry != entries_.end()) entry->second.abandoned = true;
    std::thread(std::move(deletion)).detach();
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

// One at a time, and without the lock while each runs: its network thread
// may run handlers that make or delete endpoints. A shutdown already under
// way (one whose caller gave up waiting) is waited for too.
void LiveEndpoints::shut_down_all(const WaitHook& on_wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto next = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
            const Entry& e = entry.second;
            return !inherited_locked(e) && !e.abandoned && (!e.shut || (e.run && !given_up_));
        });
        if (next != entries_.end()) {
            next->second.shut = true;
            const void* endpoint = next->first;
            lock.unlock();
            shut_down(endpoint, on_wait);
            lock.lock();
            continue;
        }
        if (deferred_.empty() || given_up_) return;
        join_deferred(lock, true);
    }
}

void LiveEndpoints::give_up_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    given_up_ = true;
}

}  // namespace tamvix_python
