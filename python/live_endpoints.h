// LiveEndpoints: every server and client that a Python object owns, so
// that the module can shut them all down before the interpreter finalises
// (a network thread that needs the interpreter lock then would end the
// process), with the callables each holds, the shutdowns under way, and
// the deletions handed to threads of their own, which the module waits for
// at the same moment.
//
// A shutdown runs on a thread of its own while its caller waits, so that
// the wait can give up for a signal (Ctrl-C) and leave the shutdown going:
// the next shutdown, deletion or the exit waits for the same one. After
// fork() the child's endpoints inherited from the parent are dead: their
// threads are the parent's, and nothing of them is waited for or closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "python/callables.h"

namespace tamvix_python {

class LiveEndpoints {
public:
    // Called while a thread waits; an exception it throws ends the wait.
    using WaitHook = std::function<void()>;

    static LiveEndpoints& instance();

    // `shut_down` stops or disconnects the endpoint, with no interpreter
    // lock held; it may run again for a later call.
    void add(const void* endpoint, std::function<void()> shut_down);
    // Forgets the endpoint once no shutdown of it is under way.
    void remove(const void* endpoint);
    // The endpoint's callables; a new owner of its own for one not known.
    CallableOwnerPtr callables(const void* endpoint) const;
    // Whether the endpoint was made by the parent of this (forked) process.
    bool inherited(const void* endpoint) const;

    // Shuts the endpoint down, or waits for the shutdown under way, calling
    // on_wait (when set) every 50 ms; an inherited endpoint is left alone.
    // When on_wait throws, the shutdown goes on and the exception goes on
    // to the caller. No interpreter lock may be held.
    void shut_down(const void* endpoint, const WaitHook& on_wait);

    // Runs a deletion on a thread of its own, for a deletion that must
    // not run on the thread that asks for it.
    void defer(std::function<void()> deletion);
    // The same for the deletion of `endpoint` whose caller gave up waiting
    // for it (Ctrl-C): nobody waits for it again, the exit neither, as the
    // exit does not wait for a Python thread the user gave up on.
    void abandon(const void* endpoint, std::function<void()> deletion);

    // Shuts down every endpoint still alive and waits for every deferred
    // deletion, those the shutdown itself causes included, calling on_wait
    // as shut_down does. No interpreter lock may be held.
    void shut_down_all(const WaitHook& on_wait);
    // From now on shut_down_all neither waits for the shutdowns already
    // under way nor for the deferred deletions: the program is ending and
    // its user gave up waiting for them (Ctrl-C at exit). Endpoints not
    // shut down yet still are.
    void give_up_waiting();

private:
    struct Run {
        bool done = false;
        std::thread thread;
    };
    struct Entry {
        std::function<void()> shut_down;
        CallableOwnerPtr callables;
        unsigned generation = 0;    // of the process that made the endpoint
        bool shut = false;          // shut down by shut_down_all
        bool abandoned = false;     // its deletion runs unwaited for
        std::shared_ptr<Run> run;   // the shutdown under way
    };

    LiveEndpoints();
    static void after_fork_in_child();
    bool inherited_locked(const Entry& entry) const { return entry.generation != generation_.load(); }
    void wait_for(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run, const WaitHook& on_wait);
    void join_finished(std::unique_lock<std::mutex>& lock, const void* endpoint, const std::shared_ptr<Run>& run);
    void join_deferred(std::unique_lock<std::mutex>& lock, bool all);

    mutable std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    // The number of fork()s from the first process to this one; changed
    // only in a child that has no other thread yet.
    std::atomic<unsigned> generation_{0};
    std::map<const void*, Entry> entries_;
    std::list<std::thread> deferred_;
    std::set<std::thread::id> finished_;  // deferred threads whose deletion is done
    bool given_up_ = false;
};

}  // namespace tamvix_python
