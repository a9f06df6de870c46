// Crypto: every cryptographic primitive of the protocol, over libsodium (long packets: libcrypto, core/aead.h).
// Packets are ChaCha20-Poly1305 (IETF) with the counter as associated data:
//   nonce (12) | counter, big-endian (8) | ciphertext (n) | tag (16)
#pragma once

#include <cstdint>
#include <vector>

#include "core/keys.h"
#include "core/payload.h"

namespace Tamvix {

class Crypto {
public:
    static constexpr size_t nonce_size = 12;
    static constexpr size_t counter_size = 8;
    static constexpr size_t tag_size = 16;
    static constexpr size_t packet_overhead = nonce_size + counter_size + tag_size;

    struct SessionKeys {
        std::vector<uint8_t> rx;  // decrypts what this end receives
        std::vector<uint8_t> tx;  // encrypts what this end sends
    };

    struct DecryptedResult {
        Payload payload;
        uint64_t counter = 0;
    };

    // 0 on success or when already done, -1 when libsodium fails. The
    // library never calls it itself: the application must, before anything else.
    static int init();

    static KeyPair generate_kx_keypair();
    static KeyPair generate_sign_keypair();

    static Signature sign(const std::vector<uint8_t>& message, const PrivateKey& private_key);
    // Never throws: wrong sizes or a bad signature give false.
    static bool verify(const Signature& signature, const std::vector<uint8_t>& message,
                       const PublicKey& public_key);

    static SessionKeys server_compute_session_keys(const KeyPair& server_kx, const PublicKey& client_pk);
    static SessionKeys client_compute_session_keys(const KeyPair& client_kx, const PublicKey& server_pk);

    // `size` random bytes for a batch drawn ahead (nonces, masking keys),
    // for one system call: libsodium reads the kernel's generator 256 bytes
    // per call, so a batch is a ChaCha20 stream keyed by 32 bytes from it.
    static void random_batch(uint8_t* out, size_t size);

    // A fresh random nonce for every packet; the counter is not checked here.
    static std::vector<uint8_t> encrypt(const Payload& payload, uint64_t counter,
                                        const std::vector<uint8_t>& key);
    static DecryptedResult decrypt(const std::vector<uint8_t>& packet, const std::vector<uint8_t>& key);

    // The same over buffers the caller owns, so that an endpoint can seal a
    // payload straight into the message it sends and open the one it
    // received in place. `out` holds packet_size(payload) bytes.
    static size_t packet_size(const Payload& payload) { return packet_overhead + 2 + payload.parameters.size(); }
    static size_t packet_size(const PayloadParts& parts) { return packet_overhead + 2 + parts.parameters_size(); }
    static void encrypt_into(const Payload& payload, uint64_t counter, const std::vector<uint8_t>& key,
                             uint8_t* out);
    static DecryptedResult decrypt(const uint8_t* packet, size_t size, const std::vector<uint8_t>& key);

    // For a Session, which keeps its keys in secure memory: the session
    // keys written straight into `keys` (rx then tx, session_keys_size
    // bytes; emptied on failure), and packets sealed and opened with a key
    // of key_size bytes at `key`.
    static constexpr size_t key_size = 32;
    static constexpr size_t session_keys_size = 2 * key_size;
    static void server_session_keys_into(const KeyPair& server_kx, const PublicKey& client_pk, SecureBuffer& keys);
    static void client_session_keys_into(const KeyPair& client_kx, const PublicKey& server_pk, SecureBuffer& keys);
    static void encrypt_into(const Payload& payload, uint64_t counter, const uint8_t* key, uint8_t* out);
    static void encrypt_into(const PayloadParts& parts, uint64_t counter, const uint8_t* key, uint8_t* out);
    static DecryptedResult decrypt(const uint8_t* packet, size_t size, const uint8_t* key);

    // Opens the packet in its own buffer, which it leaves scrambled: the
    // parameters are copied out once, with nothing zero-filled or shifted.
    static DecryptedResult decrypt_in_place(uint8_t* packet, size_t size, const std::vector<uint8_t>& key);
    static DecryptedResult decrypt_in_place(uint8_t* packet, size_t size, const uint8_t* key);
};

}  // namespace Tamvix
