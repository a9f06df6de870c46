// BriefMutex: a mutex for state that each holder keeps for a moment only.
// A thread that finds it taken tries again for a short while before it
// sleeps: on a busy connection the sender and the network thread meet on
// it often, and a sleep costs both of them a system call (the sleeper's
// and the waker's) that the wait itself never would.
#pragma once

#include <mutex>

namespace Tamvix::net {

class BriefMutex {
public:
    void lock() {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (mutex_.try_lock()) return;
            relax();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    // About a microsecond or two of waiting: longer than sealing a small
    // frame, far shorter than sealing a large one.
    static constexpr int kAttempts = 64;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::mutex mutex_;
};

}  // namespace Tamvix::net
