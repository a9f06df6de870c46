#include "net/transport/network_thread.h"

#include <utility>

namespace Tamvix::net {

NetworkThread::~NetworkThread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void NetworkThread::start(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_ = std::thread([this, body = std::move(body)] {
        id_ = std::this_thread::get_id();
        // Also when the thread is ended by force (pthread_exit) and unwinds.
        // `body`, and what it holds, is let go only after this has run.
        struct ReturnedAtEnd {
            NetworkThread& thread;
            ~ReturnedAtEnd() { thread.body_returned(); }
        } returned_at_end{*this};
        body();
    });
    started_ = true;
}

void NetworkThread::body_returned() {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = std::thread::id();
    returned_ = true;
    ended_.notify_all();
}

bool NetworkThread::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ && !awaited_;
}

// The first waiter joins; a later one, or any once the thread was let go
// of, waits for its body to return.
void NetworkThread::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::thread joining = std::move(thread_);
    if (joining.joinable()) {
        lock.unlock();
        joining.join();
        lock.lock();
    } else {
        ended_.wait(lock, [this] { return !started_ || returned_; });
    }
    awaited_ = started_;
}

void NetworkThread::let_go() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.detach();
}

}  // namespace Tamvix::net
