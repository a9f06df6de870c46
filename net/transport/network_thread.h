// NetworkThread: the thread an endpoint runs its event loop on, which the
// endpoint may be destroyed from. Any other thread waits for it by joining
// it; the thread itself cannot, so it lets itself go: it is detached, ends
// by itself, and a wait elsewhere still returns only once its body has
// returned. The body holds what it uses (the endpoint's core) for as long
// as it runs.
//
// Threads: every member may be called from any thread. The lock inside is
// held alone, never while joining.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Tamvix::net {

class NetworkThread {
public:
    NetworkThread() = default;
    // Joins a thread that no one waited for or let go of.
    ~NetworkThread();

    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Runs `body` on a new thread; throws what std::thread throws. Once only.
    void start(std::function<void()> body);
    // Whether the caller is the thread, while its body runs.
    bool is_current() const { return std::this_thread::get_id() == id_.load(); }
    // Started, and no wait() has seen it end yet.
    bool running() const;
    // Returns once the body has returned, at once when it never started.
    // Not on the thread itself, which would wait for itself.
    void wait();
    // On the thread itself: it ends by itself, and nothing joins it.
    void let_go();

private:
    void body_returned();

    mutable std::mutex mutex_;  // everything below but id_
    std::condition_variable ended_;
    std::thread thread_;        // empty once taken to be joined, or let go of
    bool started_ = false;
    bool returned_ = false;     // the body has returned, or was ended by force
    bool awaited_ = false;      // a wait() has seen it
    // The thread's id while its body runs: once it has ended, another
    // thread may be given the same id.
    std::atomic<std::thread::id> id_{};
};

}  // namespace Tamvix::net
