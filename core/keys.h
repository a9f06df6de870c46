// Key and signature types. Sizes are not enforced here; the operations
// of Crypto check them where they matter.
#pragma once

#include <cstdint>
#include <vector>

#include "core/secure_buffer.h"

namespace Tamvix {

// 32 bytes: an X25519 key-exchange key or an Ed25519 verification key.
struct PublicKey {
    std::vector<uint8_t> data;
};

// 64 bytes: an Ed25519 detached signature.
struct Signature {
    std::vector<uint8_t> data;
};

// 32 bytes (X25519) or 64 bytes (Ed25519 signing key, libsodium's form).
struct PrivateKey {
    SecureBuffer data;
};

// Members in this order, so that destruction wipes the private key first.
struct KeyPair {
    PublicKey public_key;
    PrivateKey private_key;
};

}  // namespace Tamvix
