/*
 * Tests the Crypto wrapper: key pair sizes, signing, session-key agreement, and the packet format
 * that encrypt writes and decrypt and decrypt_in_place read. A packet is a 12-byte nonce, an
 * 8-byte big-endian counter used as associated data, the ciphertext, and a 16-byte tag. Several
 * tests build packets with libsodium directly to reach cases encrypt never produces. The nonce
 * tests draw nonces by sealing packets one after another on the calling thread, since encrypt
 * takes them from batches of random bytes, and check that they stay distinct across batches and
 * after a fork.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/exceptions.h"
#include "support/expect_error.h"
#include "support/forked_draws.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;

namespace {

Payload sample_payload() { return PayloadBuilder(0x0102).add_param(std::string("hello")).build(); }

Bytes key32() { return Bytes(32, 0x42); }

// Reads bytes 12 to 19 with the most significant byte first, so 0x0102030405060708 is stored as 01
// 02 03 04 05 06 07 08.
uint64_t packet_counter(const Bytes& packet) {
    uint64_t counter = 0;
    for (size_t i = 12; i < 20; ++i) counter = (counter << 8) | packet[i];
    return counter;
}

// The nonces of the next packets this thread seals, one after another.
Bytes next_nonces(size_t bytes) {
    Bytes nonces;
    while (nonces.size() < bytes) {
        // Each packet uses up one nonce, and only its first 12 bytes, the nonce, are kept; the
        // counter and key do not matter here.
        const Bytes packet = Crypto::encrypt(sample_payload(), 1, key32());
        nonces.insert(nonces.end(), packet.begin(), packet.begin() + 12);
    }
    return nonces;
}

}  // namespace

TEST(Crypto, InitIsIdempotent) {
    // A repeated call still returns 0, not an error code.
    EXPECT_EQ(Crypto::init(), 0);
    EXPECT_EQ(Crypto::init(), 0);
}

TEST(Crypto, KeyPairsHaveTheirSizes) {
    const KeyPair kx = Crypto::generate_kx_keypair();
    EXPECT_EQ(kx.public_key.data.size(), 32u);
    EXPECT_EQ(kx.private_key.data.size(), 32u);
    const KeyPair sign = Crypto::generate_sign_keypair();
    EXPECT_EQ(sign.public_key.data.size(), 32u);
    // The signing private key is 64 bytes, twice the size of the exchange key, which is why a
    // key-exchange private key is refused by sign below.
    EXPECT_EQ(sign.private_key.data.size(), 64u);
}

TEST(Crypto, SignAndVerify) {
    const KeyPair pair = Crypto::generate_sign_keypair();
    Bytes message{1, 2, 3};
    const Signature signature = Crypto::sign(message, pair.private_key);
    ASSERT_EQ(signature.data.size(), 64u);
    EXPECT_TRUE(Crypto::verify(signature, message, pair.public_key));

    message[0] ^= 1;
    EXPECT_FALSE(Crypto::verify(signature, message, pair.public_key));
    message[0] ^= 1;
    EXPECT_FALSE(Crypto::verify(signature, message, Crypto::generate_sign_keypair().public_key));
    Signature short_signature = signature;
    short_signature.data.pop_back();
    // A signature or public key of the wrong length makes verify return false instead of throwing,
    // while sign throws InvalidArgument when given a 32-byte key.
    EXPECT_FALSE(Crypto::verify(short_signature, message, pair.public_key));
    PublicKey long_key = pair.public_key;
    long_key.data.push_back(0);
    EXPECT_FALSE(Crypto::verify(signature, message, long_key));

    EXPECT_ERROR(Crypto::sign(message, Crypto::generate_kx_keypair().private_key), InvalidArgument,
                 "Invalid private key size for signing.");
}

TEST(Crypto, SessionKeysAgreeCrosswise) {
    const KeyPair client = Crypto::generate_kx_keypair();
    const KeyPair server = Crypto::generate_kx_keypair();
    const auto c = Crypto::client_compute_session_keys(client, server.public_key);
    const auto s = Crypto::server_compute_session_keys(server, client.public_key);
    // Each side's sending key is the other side's receiving key, and the two directions use
    // different keys.
    EXPECT_EQ(c.tx, s.rx);
    EXPECT_EQ(c.rx, s.tx);
    EXPECT_NE(c.rx, c.tx);
    EXPECT_EQ(c.rx.size(), 32u);

    PublicKey short_key = server.public_key;
    short_key.data.pop_back();
    EXPECT_ERROR(Crypto::client_compute_session_keys(client, short_key), InvalidArgument,
                 "Invalid key sizes for client session key computation.");
    EXPECT_ERROR(Crypto::server_compute_session_keys(Crypto::generate_sign_keypair(), client.public_key),
                 InvalidArgument, "Invalid key sizes for server session key computation.");
    // An all-zero point is refused by libsodium.
    const PublicKey zero{Bytes(32, 0)};
    EXPECT_ERROR(Crypto::client_compute_session_keys(client, zero), RuntimeError,
                 "Failed to compute client session keys.");
    EXPECT_ERROR(Crypto::server_compute_session_keys(server, zero), RuntimeError,
                 "Failed to compute server session keys.");
}

TEST(Crypto, PacketLayout) {
    const Payload payload = sample_payload();
    const Bytes packet = Crypto::encrypt(payload, 0x0102030405060708, key32());
    // 36 bytes of overhead: a 12-byte nonce, an 8-byte counter and a 16-byte tag around the
    // serialized payload.
    ASSERT_EQ(packet.size(), payload.serialize().size() + 36);
    EXPECT_EQ(packet_counter(packet), 0x0102030405060708u);

    const auto result = Crypto::decrypt(packet, key32());
    EXPECT_EQ(result.counter, 0x0102030405060708u);
    EXPECT_EQ(result.payload.op_code, payload.op_code);
    EXPECT_EQ(result.payload.parameters, payload.parameters);

    // 38 - 36 = 2, so an empty payload serializes to 2 bytes.
    EXPECT_EQ(Crypto::encrypt(Payload{}, 1, key32()).size(), 38u);
}

TEST(Crypto, FreshNoncePerPacket) {
    const Bytes a = Crypto::encrypt(sample_payload(), 5, key32());
    // Same payload, counter and key, yet each packet gets its own nonce, so the packets differ
    // while both decrypt to the same parameters.
    const Bytes b = Crypto::encrypt(sample_payload(), 5, key32());
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    EXPECT_NE(a, b);
    EXPECT_EQ(Crypto::decrypt(a, key32()).payload.parameters, Crypto::decrypt(b, key32()).payload.parameters);
}

// Batches come from fresh seeds: no two alike, none repeating within.
TEST(Crypto, RandomBatchesDiffer) {
    Bytes a(3072), b(3072);
    Crypto::random_batch(a.data(), a.size());
    Crypto::random_batch(b.data(), b.size());
    EXPECT_NE(a, b);
    // Comparing the two halves catches a batch that repeats itself; the last check catches a
    // buffer left unfilled.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 1536), Bytes(a.begin() + 1536, a.end()));
    EXPECT_NE(a, Bytes(a.size(), 0));
}

// Across the ends of several batches, every nonce is new.
TEST(Crypto, NoncesStayDistinctAcrossBatches) {
    const Bytes nonces = next_nonces(12 * 700);
    std::set<Bytes> seen;
    // The set removes duplicates, so its size equals the nonce count (700) only if no nonce
    // repeats.
    for (size_t i = 0; i < nonces.size(); i += 12) seen.insert(Bytes(nonces.begin() + i, nonces.begin() + i + 12));
    EXPECT_EQ(seen.size(), nonces.size() / 12);
}

// Nonces are drawn in batches; a child must not reuse its parent's, also
// when it is made without running fork handlers (_Fork).
TEST(Crypto, ForkedChildDrawsOtherNonces) {
    tamvix_test::expect_children_draw_apart(12, 4, 1, next_nonces);
}

TEST(Crypto, EveryAlteredByteFailsTheTag) {
    const Bytes packet = Crypto::encrypt(sample_payload(), 9, key32());
    const char* tag_error = "Failed to decrypt message. Authentication tag may be invalid.";
    // Nonce, counter (the associated data), ciphertext and tag are all covered.
    for (size_t i : {size_t{0}, size_t{12}, size_t{19}, size_t{20}, packet.size() - 1}) {
        Bytes altered = packet;
        altered[i] ^= 0x01;
        EXPECT_ERROR(Crypto::decrypt(altered, key32()), RuntimeError, tag_error);
    }
    EXPECT_ERROR(Crypto::decrypt(packet, Bytes(32, 0x43)), RuntimeError, tag_error);
}

TEST(Crypto, DecryptChecksKeyThenSizeThenPayload) {
    // The key is checked before the length: a 10-byte packet with a 31-byte key reports the key,
    // not the size.
    EXPECT_ERROR(Crypto::decrypt(Bytes(10), Bytes(31)), InvalidArgument, "Invalid key size for decryption.");
    // 35 bytes is one short of the 36-byte minimum, a packet holding nothing but nonce, counter
    // and tag.
    EXPECT_ERROR(Crypto::decrypt(Bytes(35), key32()), RuntimeError, "Packet too small to be valid.");
    EXPECT_ERROR(Crypto::encrypt(sample_payload(), 1, Bytes(31)), InvalidArgument,
                 "Invalid key size for encryption.");

    // A 36-byte packet that authenticates holds an empty plaintext,
    // which is too small to be a payload.
    Bytes sealed(36);
    unsigned long long sealed_size = 0;
    // libsodium writes only the 16-byte tag at offset 20, leaving the nonce and counter at zero;
    // the result authenticates but carries no payload bytes.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + 20, &sealed_size, nullptr, 0, sealed.data() + 12, 8,
                                              nullptr, sealed.data(), key32().data());
    EXPECT_ERROR(Crypto::decrypt(sealed, key32()), RuntimeError, "Data too small to be a valid payload.");
}

// Opening in place gives what the copying form gives, result or error,
// for every kind of packet.
TEST(Crypto, InPlaceOpensAsTheCopyingFormDoes) {
    const Bytes packet = Crypto::encrypt(sample_payload(), 7, key32());
    Bytes altered = packet;
    // Byte 25 lies past the counter, so only the tag check can refuse it.
    altered[25] ^= 0x01;
    Bytes empty_plain(36);
    unsigned long long sealed_size = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(empty_plain.data() + 20, &sealed_size, nullptr, 0,
                                              empty_plain.data() + 12, 8, nullptr, empty_plain.data(), key32().data());
    const Bytes large = Crypto::encrypt(PayloadBuilder(9).add_param(std::string(65535, 'z')).build(), 8, key32());
    struct Case {
        const char* name;
        Bytes packet;
        Bytes key;
    };
    const Case cases[] = {{"valid", packet, key32()},       {"large", large, key32()},
                          {"altered", altered, key32()},    {"other key", packet, Bytes(32, 0x43)},
                          {"short key", packet, Bytes(31)}, {"too small", Bytes(35), key32()},
                          {"empty plaintext", empty_plain, key32()}};
    // Turns a successful result or a thrown exception into one string, so the two forms must match
    // in counter, op code and parameters, or in error text.
    auto outcome = [](auto open) -> std::string {
        try {
            const Crypto::DecryptedResult result = open();
            return std::to_string(result.counter) + "/" + std::to_string(result.payload.op_code) + "/" +
                   std::string(result.payload.parameters.begin(), result.payload.parameters.end());
        } catch (const std::exception& error) {
            return std::string("error: ") + error.what();
        }
    };
    for (const Case& c : cases) {
        // decrypt_in_place overwrites its buffer, so it gets a copy while the copying form reads
        // the untouched packet.
        Bytes scratch = c.packet;
        EXPECT_EQ(outcome([&] { return Crypto::decrypt_in_place(scratch.data(), scratch.size(), c.key); }),
                  outcome([&] { return Crypto::decrypt(c.packet, c.key); }))
            << c.name;
    }
}
