// The secure arena: fixed slots for small secrets (keys of 32 and 64 bytes)
// carved out of a few large sodium_malloc regions, so that a key costs a
// slot rather than a mapping with guard pages of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tamvix {

// What the arena holds, for tests and diagnostics.
struct SecureArenaStats {
    size_t slots_in_use;
    size_t slots_total;
    size_t regions;
};

SecureArenaStats secure_arena_stats();

namespace detail {

constexpr size_t kSecureSlotSize = 64;

// A zeroed slot of kSecureSlotSize bytes; throws std::bad_alloc when no
// region can be added. Safe from any thread.
uint8_t* secure_slot_acquire();
// Wipes the slot and makes it available again.
void secure_slot_release(uint8_t* slot) noexcept;

// Reports once per process, on standard error, that secure memory could
// not be locked into RAM; later failures stay quiet.
void report_unlocked_memory() noexcept;

}  // namespace detail
}  // namespace Tamvix
