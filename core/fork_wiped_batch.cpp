#include "core/fork_wiped_batch.h"

#include <sodium.h>
#include <sys/mman.h>

#include <cstring>

#include "core/crypto.h"

namespace Tamvix {

// Not every way of making a child runs fork handlers (_Fork, a raw clone),
// so the batch lives in pages of their own that the kernel zeroes in every
// child; a zero `armed` there means the batch must be drawn again.
// The batch's bytes follow the page's header.
struct ForkWipedBatch::Page {
    uint32_t armed;  // 1 once drawn; 0 in a fresh page and in a child
    uint32_t used;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

size_t ForkWipedBatch::mapped_size(size_t batch_size) { return sizeof(Page) + batch_size; }

ForkWipedBatch::ForkWipedBatch(size_t size) : size_(size) {
    void* page = mmap(nullptr, mapped_size(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
#ifdef MADV_WIPEONFORK
    if (madvise(page, mapped_size(size), MADV_WIPEONFORK) == 0) {
        page_ = static_cast<Page*>(page);
        return;
    }
#endif
    munmap(page, mapped_size(size));
}

ForkWipedBatch::~ForkWipedBatch() {
    if (page_ != nullptr) munmap(page_, mapped_size(size_));
}

void ForkWipedBatch::take(uint8_t* out, size_t count) {
    if (page_ == nullptr) {
        randombytes_buf(out, count);
        return;
    }
    if (!page_->armed || page_->used + count > size_) {
        Crypto::random_batch(page_->bytes(), size_);
        page_->used = 0;
        page_->armed = 1;
    }
    std::memcpy(out, page_->bytes() + page_->used, count);
    page_->used += static_cast<uint32_t>(count);
}

}  // namespace Tamvix
