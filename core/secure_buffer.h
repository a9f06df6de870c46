// SecureBuffer: the only home of secret key bytes. Memory is locked and
// kept out of core dumps: a slot of the secure arena for keys (up to 64
// bytes), a sodium_malloc block with guard pages for anything larger. It
// is wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tamvix {

class SecureBuffer {
public:
    SecureBuffer() noexcept = default;
    SecureBuffer(const SecureBuffer& other);
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(const SecureBuffer& other);
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    ~SecureBuffer();

    // Gives the buffer n bytes, keeping the first min(old, n) of them; the
    // old block is wiped and freed only after the new one is in place.
    void resize(size_t n);
    // Wipes and frees the old bytes, then takes a copy of the given ones.
    void assign(const uint8_t* bytes, size_t n);
    // Wipes and frees the bytes; the buffer is then empty.
    void clear() noexcept;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace Tamvix
