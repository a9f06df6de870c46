// ForkWipedBatch: random bytes drawn ahead for one thread, in memory that
// the kernel zeroes in every child process, so that no child ever goes on
// with its parent's batch (nonces, WebSocket masking keys).
//
// Threads: one object per thread (thread_local); it is not shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tamvix {

class ForkWipedBatch {
public:
    // Batches of `size` bytes, drawn from the system's generator with one
    // call each (Crypto::random_batch).
    explicit ForkWipedBatch(size_t size);
    ~ForkWipedBatch();
    ForkWipedBatch(const ForkWipedBatch&) = delete;
    ForkWipedBatch& operator=(const ForkWipedBatch&) = delete;

    // The next `count` bytes of the batch into `out`; `count` divides the
    // batch's size. A fresh batch is drawn when this one is used up, and
    // in a child, which finds the batch zeroed.
    void take(uint8_t* out, size_t count);

private:
    struct Page;
    static size_t mapped_size(size_t batch_size);
    Page* page_ = nullptr;  // null where no such memory can be had: every take draws
    size_t size_;
};

}  // namespace Tamvix
