// SharedSlot: a value, typically a handler, that one thread may replace
// while another uses it. A reader takes a shared reference and uses it with
// no lock held; a replaced value is destroyed when its last user lets go,
// never while a call through it is under way.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace Tamvix {

template <typename T>
class SharedSlot {
public:
    // An empty pointer empties the slot.
    void store(std::shared_ptr<const T> value) {
        std::shared_ptr<const T> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::exchange(value_, std::move(value));
        }
        // `old` goes here, outside the lock: destroying a handler may run
        // code of the application.
    }

    std::shared_ptr<const T> load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

// The slot's value for a function: empty functions leave the slot empty.
template <typename F>
std::shared_ptr<const F> share_handler(F handler) {
    return handler ? std::make_shared<const F>(std::move(handler)) : nullptr;
}

}  // namespace Tamvix
