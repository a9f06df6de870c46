// LiveEndpoints: every server and client that a Python object owns, so
// that the module can shut them all down before the interpreter finalises
// (a network thread that needs the interpreter lock then would end the
// process), with the callables each holds, and the deletions handed to
// threads of their own, which the module waits for at the same moment.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "python/callables.h"

namespace tamvix_python {

class LiveEndpoints {
public:
    static LiveEndpoints& instance();

    // `shut_down` stops or disconnects the endpoint; it is called at most
    // once, with no interpreter lock held.
    void add(const void* endpoint, std::function<void()> shut_down);
    // Waits while the endpoint is being shut down; then it is forgotten.
    void remove(const void* endpoint);
    // The endpoint's callables; a new owner of its own for one not known.
    CallableOwnerPtr callables(const void* endpoint) const;

    // Runs a deletion on a thread of its own, for a deletion that must
    // not run on the thread that asks for it.
    void defer(std::function<void()> deletion);

    // Shuts down every endpoint still alive and waits for every deferred
    // deletion, those the shutdown itself causes included. No interpreter
    // lock may be held.
    void shut_down_all();

private:
    struct Entry {
        std::function<void()> shut_down;
        CallableOwnerPtr callables;
        bool shut = false;          // shut_down has been called
        bool shutting_down = false; // and has not returned yet
    };

    bool shut_down_next(std::unique_lock<std::mutex>& lock);
    void join_deferred(std::unique_lock<std::mutex>& lock, bool all);

    mutable std::mutex mutex_;  // everything below
    std::condition_variable shut_down_done_;
    std::map<const void*, Entry> entries_;
    std::list<std::thread> deferred_;
    std::set<std::thread::id> finished_;  // deferred threads whose deletion is done
};

}  // namespace tamvix_python
