/*
 * Implements Crypto over libsodium: key pairs, detached signatures, key exchange into session
 * keys, and the sealing and opening of packets through aead::seal and aead::open. A packet is
 * built in the caller's buffer as a random nonce, the counter in big-endian order, the ciphertext,
 * then the tag; the counter is authenticated as associated data. init sets the shared
 * g_sodium_ready flag, which detail::sodium_ready reports to other code. Each thread draws its
 * nonces from its own batch of random bytes.
 */
#include "core/crypto.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "core/aead.h"
#include "core/exceptions.h"
#include "core/fork_wiped_batch.h"
#include "core/sodium_ready.h"

namespace Tamvix {

namespace {

// Set by init with a release store and read with acquire loads, so a thread that sees true is
// ordered after the sodium_init call that succeeded.
std::atomic<bool> g_sodium_ready{false};

constexpr size_t kKeySize = Crypto::key_size;
constexpr size_t kSigningKeySize = crypto_sign_SECRETKEYBYTES;
constexpr size_t kSignatureSize = crypto_sign_BYTES;

// Key-exchange keys, session keys and signing public keys all share the 32-byte size, so one
// kKeySize check covers them; the aead constants must agree with Crypto's packet layout.
static_assert(crypto_kx_PUBLICKEYBYTES == kKeySize && crypto_kx_SECRETKEYBYTES == kKeySize &&
              crypto_kx_SESSIONKEYBYTES == kKeySize && crypto_sign_PUBLICKEYBYTES == kKeySize);
static_assert(aead::kNonceSize == Crypto::nonce_size && aead::kTagSize == Crypto::tag_size &&
              aead::kKeySize == kKeySize);

// Most significant byte first: 0x0102 gives six zero bytes, then 0x01, 0x02.
void store_be64(uint8_t* out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Inverse of store_be64: the first byte read ends up as the most significant.
uint64_t load_be64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

// Nonces are drawn in batches: one system call per packet cost a third of
// the time of a small message. Every nonce is used once, so a child process
// must never go on with its parent's batch, which ForkWipedBatch sees to.
void draw_nonce(uint8_t* nonce) {
    // Room for 256 nonces (3072 bytes) per batch; thread_local, so threads never share a batch or
    // need a lock.
    thread_local ForkWipedBatch batch(Crypto::nonce_size * 256);
    batch.take(nonce, Crypto::nonce_size);
}

// Sizes the buffers so that libsodium can write into them. The public key is always 32 bytes; the
// private key is 32 for key exchange and crypto_sign_SECRETKEYBYTES for signing.
KeyPair make_pair(size_t private_size) {
    KeyPair pair;
    pair.public_key.data.resize(kKeySize);
    pair.private_key.data.resize(private_size);
    return pair;
}

using KxFunction = int (*)(unsigned char*, unsigned char*, const unsigned char*, const unsigned char*,
                           const unsigned char*);

// Writes rx and tx (kKeySize bytes each) from the own pair and the peer's key.
void derive_session_keys(KxFunction kx, const KeyPair& own, const PublicKey& peer, const char* size_error,
                         const char* failure, uint8_t* rx, uint8_t* tx) {
    // All three sizes are checked before kx runs, so libsodium never reads past the end of a short
    // vector.
    if (own.public_key.data.size() != kKeySize || own.private_key.data.size() != kKeySize ||
        peer.data.size() != kKeySize)
        throw InvalidArgument(size_error);
    // A non-zero result from libsodium becomes a RuntimeError carrying the caller's message.
    if (kx(rx, tx, own.public_key.data.data(), own.private_key.data.data(), peer.data.data()) != 0)
        throw RuntimeError(failure);
}

Crypto::SessionKeys compute_session_keys(KxFunction kx, const KeyPair& own, const PublicKey& peer,
                                         const char* size_error, const char* failure) {
    Crypto::SessionKeys keys;
    keys.rx.resize(kKeySize);
    keys.tx.resize(kKeySize);
    derive_session_keys(kx, own, peer, size_error, failure, keys.rx.data(), keys.tx.data());
    return keys;
}

void secure_session_keys(KxFunction kx, const KeyPair& own, const PublicKey& peer, const char* size_error,
                         const char* failure, SecureBuffer& keys) {
    // rx fills bytes 0 to 31 and tx fills bytes 32 to 63.
    keys.resize(Crypto::session_keys_size);
    try {
        derive_session_keys(kx, own, peer, size_error, failure, keys.data(), keys.data() + kKeySize);
    } catch (...) {
        // Any failure leaves `keys` empty rather than partly written, as the header promises.
        keys.clear();
        throw;
    }
}

constexpr const char* kServerSizeError = "Invalid key sizes for server session key computation.";
constexpr const char* kServerFailure = "Failed to compute server session keys.";
constexpr const char* kClientSizeError = "Invalid key sizes for client session key computation.";
constexpr const char* kClientFailure = "Failed to compute client session keys.";

}  // namespace

bool detail::sodium_ready() noexcept { return g_sodium_ready.load(std::memory_order_acquire); }

int Crypto::init() {
    if (g_sodium_ready.load(std::memory_order_acquire)) return 0;
    // sodium_init returns 1 when libsodium is already initialized; that is not below zero, so it
    // counts as success.
    if (sodium_init() < 0) return -1;
    g_sodium_ready.store(true, std::memory_order_release);
    return 0;
}

KeyPair Crypto::generate_kx_keypair() {
    KeyPair pair = make_pair(kKeySize);
    crypto_kx_keypair(pair.public_key.data.data(), pair.private_key.data.data());
    return pair;
}

KeyPair Crypto::generate_sign_keypair() {
    KeyPair pair = make_pair(kSigningKeySize);
    crypto_sign_keypair(pair.public_key.data.data(), pair.private_key.data.data());
    return pair;
}

Signature Crypto::sign(const std::vector<uint8_t>& message, const PrivateKey& private_key) {
    // A private key of the key-exchange size is rejected here instead of being read past its end.
    if (private_key.data.size() != kSigningKeySize)
        throw InvalidArgument("Invalid private key size for signing.");
    Signature signature;
    signature.data.resize(kSignatureSize);
    // The signature length output is null because a detached signature always has kSignatureSize
    // bytes.
    crypto_sign_detached(signature.data.data(), nullptr, message.data(), message.size(),
                         private_key.data.data());
    return signature;
}

bool Crypto::verify(const Signature& signature, const std::vector<uint8_t>& message,
                    const PublicKey& public_key) {
    // Wrong sizes give false instead of an exception, so callers can treat every verification
    // failure the same way.
    if (signature.data.size() != kSignatureSize || public_key.data.size() != kKeySize) return false;
    return crypto_sign_verify_detached(signature.data.data(), message.data(), message.size(),
                                       public_key.data.data()) == 0;
}

Crypto::SessionKeys Crypto::server_compute_session_keys(const KeyPair& server_kx, const PublicKey& client_pk) {
    return compute_session_keys(crypto_kx_server_session_keys, server_kx, client_pk, kServerSizeError, kServerFailure);
}

Crypto::SessionKeys Crypto::client_compute_session_keys(const KeyPair& client_kx, const PublicKey& server_pk) {
    return compute_session_keys(crypto_kx_client_session_keys, client_kx, server_pk, kClientSizeError, kClientFailure);
}

void Crypto::server_session_keys_into(const KeyPair& server_kx, const PublicKey& client_pk, SecureBuffer& keys) {
    secure_session_keys(crypto_kx_server_session_keys, server_kx, client_pk, kServerSizeError, kServerFailure, keys);
}

void Crypto::client_session_keys_into(const KeyPair& client_kx, const PublicKey& server_pk, SecureBuffer& keys) {
    secure_session_keys(crypto_kx_client_session_keys, client_kx, server_pk, kClientSizeError, kClientFailure, keys);
}

void Crypto::random_batch(uint8_t* out, size_t size) {
    // Only these 32 bytes come from the system generator. The batch is the deterministic stream
    // they key, and the seed is wiped so that it does not stay on the stack.
    uint8_t seed[randombytes_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    randombytes_buf_deterministic(out, size, seed);
    sodium_memzero(seed, sizeof seed);
}

std::vector<uint8_t> Crypto::encrypt(const Payload& payload, uint64_t counter, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> packet(packet_size(payload));
    encrypt_into(payload, counter, key, packet.data());
    return packet;
}

void Crypto::encrypt_into(const Payload& payload, uint64_t counter, const std::vector<uint8_t>& key, uint8_t* out) {
    if (key.size() != kKeySize) throw InvalidArgument("Invalid key size for encryption.");
    encrypt_into(payload, counter, key.data(), out);
}

void Crypto::encrypt_into(const Payload& payload, uint64_t counter, const uint8_t* key, uint8_t* out) {
    encrypt_into(PayloadParts::of(payload), counter, key, out);
}

void Crypto::encrypt_into(const PayloadParts& parts, uint64_t counter, const uint8_t* key, uint8_t* out) {
    // The two extra bytes are the op code. With 5 parameter bytes, plain_size is 7: the body fills
    // offsets 20 to 26 and the tag fills 27 to 42, 43 bytes in all (36 of overhead plus 7).
    const size_t plain_size = 2 + parts.parameters_size();
    uint8_t* nonce = out;
    uint8_t* ad = nonce + nonce_size;
    uint8_t* body = ad + counter_size;

    // The serialized payload is written straight into the packet and
    // encrypted in place: the parameters are copied once.
    body[0] = static_cast<uint8_t>(parts.op_code >> 8);
    body[1] = static_cast<uint8_t>(parts.op_code);
    parts.copy_parameters(body + 2);

    draw_nonce(nonce);
    // The counter travels in clear text but is bound to the tag as associated data, so it cannot
    // be altered without the open failing.
    store_be64(ad, counter);
    // Sealed in place, with the tag written directly after the ciphertext.
    aead::seal({key, nonce, ad, counter_size}, body, plain_size, body, body + plain_size);
}

Crypto::DecryptedResult Crypto::decrypt(const std::vector<uint8_t>& packet, const std::vector<uint8_t>& key) {
    return decrypt(packet.data(), packet.size(), key);
}

Crypto::DecryptedResult Crypto::decrypt(const uint8_t* packet, size_t size, const std::vector<uint8_t>& key) {
    if (key.size() != kKeySize) throw InvalidArgument("Invalid key size for decryption.");
    return decrypt(packet, size, key.data());
}

Crypto::DecryptedResult Crypto::decrypt(const uint8_t* packet, size_t size, const uint8_t* key) {
    // A packet of at least 36 bytes keeps cipher_size minus tag_size from wrapping around. A
    // 36-byte packet opens to zero bytes and is then rejected by the payload check.
    if (size < packet_overhead) throw RuntimeError("Packet too small to be valid.");
    const uint8_t* nonce = packet;
    const uint8_t* ad = nonce + nonce_size;
    const uint8_t* body = ad + counter_size;
    const size_t cipher_size = size - nonce_size - counter_size;

    // cipher_size includes the tag, so `plain` covers only the ciphertext part.
    std::vector<uint8_t> plain(cipher_size - tag_size);
    if (!aead::open({key, nonce, ad, counter_size}, body, plain.size(), body + plain.size(), plain.data()))
        throw RuntimeError("Failed to decrypt message. Authentication tag may be invalid.");
    // The op code needs two bytes; this check runs only after the tag has been verified.
    if (plain.size() < 2) throw RuntimeError("Data too small to be a valid payload.");

    DecryptedResult result;
    result.counter = load_be64(ad);
    // The op code is read big-endian, and the erase shifts the parameters down to the front of the
    // vector, which then moves into the result.
    result.payload.op_code = static_cast<uint16_t>((plain[0] << 8) | plain[1]);
    plain.erase(plain.begin(), plain.begin() + 2);
    result.payload.parameters = std::move(plain);
    return result;
}

Crypto::DecryptedResult Crypto::decrypt_in_place(uint8_t* packet, size_t size, const std::vector<uint8_t>& key) {
    if (key.size() != kKeySize) throw InvalidArgument("Invalid key size for decryption.");
    return decrypt_in_place(packet, size, key.data());
}

Crypto::DecryptedResult Crypto::decrypt_in_place(uint8_t* packet, size_t size, const uint8_t* key) {
    if (size < packet_overhead) throw RuntimeError("Packet too small to be valid.");
    const uint8_t* nonce = packet;
    const uint8_t* ad = nonce + nonce_size;
    uint8_t* body = packet + nonce_size + counter_size;
    // The plaintext is written over the ciphertext, and the parameters are copied out with assign,
    // so the packet buffer keeps the decrypted bytes.
    const size_t plain_size = size - packet_overhead;
    if (!aead::open({key, nonce, ad, counter_size}, body, plain_size, body + plain_size, body))
        throw RuntimeError("Failed to decrypt message. Authentication tag may be invalid.");
    // As in decrypt, a payload too short for its op code is rejected only after authentication.
    if (plain_size < 2) throw RuntimeError("Data too small to be a valid payload.");

    DecryptedResult result;
    result.counter = load_be64(ad);
    result.payload.op_code = static_cast<uint16_t>((body[0] << 8) | body[1]);
    result.payload.parameters.assign(body + 2, body + plain_size);
    return result;
}

}  // namespace Tamvix
