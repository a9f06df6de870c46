// The packet cipher, ChaCha20-Poly1305 (IETF: 12-byte nonce, 16-byte tag),
// from two libraries that give the same bytes: libsodium for short
// messages, where its lean call costs least, and OpenSSL's libcrypto for
// long ones, where its vector code is three times as fast. Keys are read
// where the caller keeps them and never copied into ordinary memory for
// longer than one call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tamvix::aead {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Messages of at least this many bytes go through libcrypto. Measured on
// an 8-core x86-64 with crypto_bench's BM_Aead pairs: below it libsodium's
// call is cheaper, above it libcrypto's wider loops win.
constexpr size_t kLibcryptoFrom = 384;

struct Sealing {
    const uint8_t* key;    // kKeySize bytes
    const uint8_t* nonce;  // kNonceSize bytes
    const uint8_t* ad;     // associated data
    size_t ad_size;
};

// Encrypts `size` bytes from `in` to `out` (the same pointer, or apart)
// and writes the tag to `tag`.
void seal(const Sealing& with, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag);
// Decrypts and checks the tag; false when it does not match. `out` (the
// same pointer as `in`, or apart) holds garbage after a failure.
bool open(const Sealing& with, const uint8_t* in, size_t size, const uint8_t* tag, uint8_t* out);

// Each library on its own, whatever the size, so that tests, the fuzzer
// and the benchmark can hold one against the other. The libcrypto forms
// return false when libcrypto could not run (seal) or refused (open).
void sodium_seal(const Sealing& with, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag);
bool sodium_open(const Sealing& with, const uint8_t* in, size_t size, const uint8_t* tag, uint8_t* out);
bool libcrypto_seal(const Sealing& with, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag);
bool libcrypto_open(const Sealing& with, const uint8_t* in, size_t size, const uint8_t* tag, uint8_t* out);

}  // namespace Tamvix::aead
