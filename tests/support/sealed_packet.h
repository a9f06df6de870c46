// A packet of the wire format (nonce, counter, ciphertext and tag) around
// any plaintext at all, also one too short to be a payload, for test peers
// that hold a connection's keys and want to say what no Session would.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <vector>

#include "core/crypto.h"

namespace tamvix_test {

inline std::vector<uint8_t> seal_plain(const std::vector<uint8_t>& plain, uint64_t counter,
                                       const std::vector<uint8_t>& key) {
    const size_t head = Tamvix::Crypto::nonce_size + Tamvix::Crypto::counter_size;
    std::vector<uint8_t> packet(head + plain.size() + Tamvix::Crypto::tag_size);
    randombytes_buf(packet.data(), Tamvix::Crypto::nonce_size);
    for (size_t i = 0; i < Tamvix::Crypto::counter_size; ++i)
        packet[Tamvix::Crypto::nonce_size + i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(packet.data() + head, &sealed, plain.data(), plain.size(),
                                              packet.data() + Tamvix::Crypto::nonce_size,
                                              Tamvix::Crypto::counter_size, nullptr, packet.data(), key.data());
    return packet;
}

}  // namespace tamvix_test
