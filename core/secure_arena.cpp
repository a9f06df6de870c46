#include "core/secure_arena.h"

#include <sodium.h>

#include <mutex>
#include <new>
#include <vector>

#include "core/diagnostic.h"

namespace Tamvix {

namespace {

// 1,024 slots a region: a server with 20,000 sessions keeps about twenty
// regions, each a handful of mappings, where a block per key cost several
// mappings a key.
constexpr size_t kRegionSize = 64 * 1024;
constexpr size_t kSlotsPerRegion = kRegionSize / detail::kSecureSlotSize;

// Regions are never returned: a server that once held many sessions is
// likely to again, and keeping them means no mapping work under churn.
class SecureArena {
public:
    uint8_t* acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) grow();
        uint8_t* slot = free_.back();
        free_.pop_back();
        ++in_use_;
        return slot;
    }

    // The slot is wiped before it is shared again. free_ has room for every
    // slot (grow reserves it), so the push cannot allocate or throw.
    void release(uint8_t* slot) noexcept {
        sodium_memzero(slot, detail::kSecureSlotSize);
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(slot);
        --in_use_;
    }

    SecureArenaStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {in_use_, regions_.size() * kSlotsPerRegion, regions_.size()};
    }

private:
    void grow() {
        free_.reserve((regions_.size() + 1) * kSlotsPerRegion);
        regions_.reserve(regions_.size() + 1);
        auto* region = static_cast<uint8_t*>(sodium_malloc(kRegionSize));
        if (region == nullptr) throw std::bad_alloc();
        // New secure memory comes filled with a marker byte; free slots are
        // kept zeroed, so a slot starts as zeros.
        sodium_memzero(region, kRegionSize);
        // sodium_malloc locks the region but ignores a failure to do so; a
        // second lock of locked pages is harmless and tells us whether it held.
        if (sodium_mlock(region, kRegionSize) != 0) detail::report_unlocked_memory();
        regions_.push_back(region);
        // Lowest addresses first out, so that slots in use stay together.
        for (size_t i = kSlotsPerRegion; i-- > 0;) free_.push_back(region + i * detail::kSecureSlotSize);
    }

    std::mutex mutex_;
    std::vector<uint8_t*> regions_;
    std::vector<uint8_t*> free_;
    size_t in_use_ = 0;
};

// Never destroyed: secrets held by other static objects may be released
// during exit, after a static arena would be gone.
SecureArena& arena() {
    static SecureArena* const instance = new SecureArena();
    return *instance;
}

}  // namespace

SecureArenaStats secure_arena_stats() { return arena().stats(); }

namespace detail {

uint8_t* secure_slot_acquire() { return arena().acquire(); }

void secure_slot_release(uint8_t* slot) noexcept { arena().release(slot); }

void report_unlocked_memory() noexcept {
    static std::once_flag reported;
    try {
        std::call_once(reported, [] {
            diagnostic("Secure memory could not be locked (RLIMIT_MEMLOCK too low): secret keys may be swapped to disk.");
        });
    } catch (...) {
        // Out of memory for the line itself: nothing better to do.
    }
}

}  // namespace detail
}  // namespace Tamvix
