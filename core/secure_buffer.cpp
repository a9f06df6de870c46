/*
 * Gives a SecureBuffer its single owned block: a size up to kSecureSlotSize (64) takes a zeroed
 * slot of the shared arena, a larger size takes a sodium_malloc block that is then locked with
 * sodium_mlock. allocate and release choose their path from the size alone, so a block must be
 * released with the size it was allocated with, which is why data_ and size_ always change
 * together. Copies allocate and memcpy, moves hand over the pointer and leave the source empty,
 * and every way of dropping bytes goes through release.
 */
#include "core/secure_buffer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/exceptions.h"
#include "core/secure_arena.h"
#include "core/sodium_ready.h"

namespace Tamvix {

namespace {

// Keys fit a slot of the shared arena; anything larger gets a guarded
// block of its own. Which of the two a buffer holds follows from its size.
bool fits_slot(size_t n) { return n <= detail::kSecureSlotSize; }

uint8_t* allocate(size_t n) {
    if (!detail::sodium_ready())
        throw LogicError("Secure memory is not available before Crypto.init() is called.");
    // A 32-byte key still gets a whole 64-byte slot; size_ records 32, and fits_slot(32) sends it
    // back to the slot path on release.
    if (fits_slot(n)) return detail::secure_slot_acquire();
    void* block = sodium_malloc(n);
    if (block == nullptr) throw std::bad_alloc();
    // A lock failure does not fail the allocation: the block is used unlocked and only reported.
    if (sodium_mlock(block, n) != 0) detail::report_unlocked_memory();
    return static_cast<uint8_t*>(block);
}

void release(uint8_t* block, size_t n) noexcept {
    if (block == nullptr) return;
    if (fits_slot(n)) return detail::secure_slot_release(block);
    sodium_memzero(block, n);
    sodium_free(block);
}

}  // namespace

// Copying an empty buffer allocates nothing and leaves this one empty too.
SecureBuffer::SecureBuffer(const SecureBuffer& other) {
    if (other.empty()) return;
    data_ = allocate(other.size_);
    size_ = other.size_;
    std::memcpy(data_, other.data_, size_);
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
    if (this == &other) return *this;
    clear();
    // If allocate throws inside assign, this buffer is left empty: its old bytes were already
    // wiped by clear.
    if (!other.empty()) assign(other.data_, other.size_);
    return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    if (this == &other) return *this;
    // The block this buffer held is wiped and freed before it takes over the other's pointer;
    // otherwise it would be lost unwiped.
    clear();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

SecureBuffer::~SecureBuffer() { clear(); }

void SecureBuffer::resize(size_t n) {
    if (n == size_) return;
    // The new block comes first, so if allocate throws the buffer keeps its old bytes. Growing 32
    // to 100 moves from a slot to a sodium_malloc block and copies min(32, 100) = 32 bytes.
    uint8_t* block = allocate(n);
    if (data_ != nullptr) std::memcpy(block, data_, std::min(size_, n));
    uint8_t* old = data_;
    const size_t old_size = size_;
    data_ = block;
    size_ = n;
    // The old size routes the old block to the path it came from.
    release(old, old_size);
}

void SecureBuffer::assign(const uint8_t* bytes, size_t n) {
    clear();
    if (n == 0) return;
    data_ = allocate(n);
    size_ = n;
    std::memcpy(data_, bytes, n);
}

void SecureBuffer::clear() noexcept {
    release(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace Tamvix
