#include "core/aead.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/crypto.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;

namespace {

// Sizes on both sides of the switch between the libraries, and the
// lengths where one of them changes its inner loop.
const size_t kSizes[] = {0,   1,   34,  63,  64,  255, 256, aead::kLibcryptoFrom - 1, aead::kLibcryptoFrom,
                         aead::kLibcryptoFrom + 1, 511, 512, 513, 4096, 65537};

struct Sealed {
    Bytes message;
    Bytes tag = Bytes(aead::kTagSize);
};

class Rig {
public:
    explicit Rig(uint8_t seed) : key_(aead::kKeySize, seed), nonce_(aead::kNonceSize, seed ^ 0x5A), ad_(8, seed ^ 0xA5) {}

    aead::Sealing with() const { return {key_.data(), nonce_.data(), ad_.data(), ad_.size()}; }
    Bytes plain(size_t size) const {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + key_[0]);
        return bytes;
    }
    Sealed sodium_sealed(size_t size) const {
        Sealed sealed{plain(size)};
        aead::sodium_seal(with(), sealed.message.data(), size, sealed.message.data(), sealed.tag.data());
        return sealed;
    }
    Sealed libcrypto_sealed(size_t size) const {
        Sealed sealed{plain(size)};
        EXPECT_TRUE(aead::libcrypto_seal(with(), sealed.message.data(), size, sealed.message.data(), sealed.tag.data()));
        return sealed;
    }

    Bytes key_, nonce_, ad_;
};

bool sodium_opens(const aead::Sealing& with, const Sealed& sealed, Bytes* plain = nullptr) {
    Bytes out(sealed.message.size());
    const bool opened = aead::sodium_open(with, sealed.message.data(), out.size(), sealed.tag.data(), out.data());
    if (plain) *plain = out;
    return opened;
}

bool libcrypto_opens(const aead::Sealing& with, const Sealed& sealed, Bytes* plain = nullptr) {
    Bytes out(sealed.message.size());
    const bool opened = aead::libcrypto_open(with, sealed.message.data(), out.size(), sealed.tag.data(), out.data());
    if (plain) *plain = out;
    return opened;
}

}  // namespace

// Both give the same bytes for the same key and nonce, so each opens what
// the other sealed.
TEST(Aead, EachLibraryOpensWhatTheOtherSealed) {
    const Rig rig(0x31);
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        const Sealed by_sodium = rig.sodium_sealed(size);
        const Sealed by_libcrypto = rig.libcrypto_sealed(size);
        EXPECT_EQ(by_sodium.message, by_libcrypto.message);
        EXPECT_EQ(by_sodium.tag, by_libcrypto.tag);

        Bytes plain;
        ASSERT_TRUE(libcrypto_opens(rig.with(), by_sodium, &plain));
        EXPECT_EQ(plain, rig.plain(size));
        ASSERT_TRUE(sodium_opens(rig.with(), by_libcrypto, &plain));
        EXPECT_EQ(plain, rig.plain(size));
    }
}

// A changed tag, message byte, associated data, nonce or key is refused by
// both, and libcrypto's refusal leaves nothing on its error queue for
// another user of the library on the same thread.
TEST(Aead, BothRefuseWhatWasAltered) {
    const Rig rig(0x44);
    ERR_clear_error();
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        const Sealed sealed = rig.libcrypto_sealed(size);
        std::vector<std::pair<const char*, Sealed>> altered;
        Sealed tag = sealed;
        tag.tag[aead::kTagSize - 1] ^= 0x80;
        altered.emplace_back("tag", tag);
        if (size > 0) {
            Sealed body = sealed;
            body.message[size / 2] ^= 0x01;
            altered.emplace_back("message", body);
        }
        for (const auto& [what, bad] : altered) {
            SCOPED_TRACE(what);
            EXPECT_FALSE(sodium_opens(rig.with(), bad));
            EXPECT_FALSE(libcrypto_opens(rig.with(), bad));
        }
        Rig other = rig;
        for (Bytes* part : {&other.ad_, &other.nonce_, &other.key_}) {
            (*part)[0] ^= 0x01;
            EXPECT_FALSE(sodium_opens(other.with(), sealed));
            EXPECT_FALSE(libcrypto_opens(other.with(), sealed));
            (*part)[0] ^= 0x01;
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The switching forms in place, as packets use them, on both sides of the
// switch: what seal writes, either library opens.
TEST(Aead, SwitchingFormsWorkInPlace) {
    const Rig rig(0x52);
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        Sealed sealed{rig.plain(size)};
        aead::seal(rig.with(), sealed.message.data(), size, sealed.message.data(), sealed.tag.data());
        EXPECT_EQ(sealed.message, rig.sodium_sealed(size).message);
        EXPECT_TRUE(sodium_opens(rig.with(), sealed));
        Bytes in_place = sealed.message;
        ASSERT_TRUE(aead::open(rig.with(), in_place.data(), size, sealed.tag.data(), in_place.data()));
        EXPECT_EQ(in_place, rig.plain(size));
        sealed.tag[0] ^= 0x01;
        in_place = sealed.message;
        EXPECT_FALSE(aead::open(rig.with(), in_place.data(), size, sealed.tag.data(), in_place.data()));
    }
}

// Every thread has a context of its own; threads that come and go, and a
// forked child, seal the same bytes as libsodium.
TEST(Aead, ThreadsAndForkedChildrenSealAlike) {
    const Rig rig(0x66);
    const size_t size = 4096;
    const Sealed expected = rig.sodium_sealed(size);
    std::vector<std::thread> threads;
    std::vector<int> matched(8, 0);
    for (size_t t = 0; t < matched.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const Sealed sealed = rig.libcrypto_sealed(size);
                matched[t] += sealed.message == expected.message && sealed.tag == expected.tag;
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int count : matched) EXPECT_EQ(count, 50);

    ASSERT_EQ(rig.libcrypto_sealed(size).tag, expected.tag);  // this thread's context exists before the fork
    const pid_t child = fork();
    if (child == 0) {
        const Sealed sealed = rig.libcrypto_sealed(size);
        _exit(sealed.message == expected.message && sealed.tag == expected.tag && libcrypto_opens(rig.with(), sealed)
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Packets above the switch still open with the plain libsodium call, and
// theirs with Crypto::decrypt.
TEST(Aead, LargePacketsKeepTheirBytes) {
    const Bytes key(32, 0x19);
    const Payload payload = PayloadBuilder(3).add_param(Bytes(60000, 0xEE)).build();
    const Bytes packet = Crypto::encrypt(payload, 77, key);
    Bytes plain(packet.size() - Crypto::packet_overhead);
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, packet.data() + 20,
                                                                 plain.size(), packet.data() + packet.size() - 16,
                                                                 packet.data() + 12, 8, packet.data(), key.data()),
              0);
    EXPECT_EQ(Bytes(plain.begin() + 2, plain.end()), payload.parameters);

    Bytes resealed = packet;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(resealed.data() + 20, resealed.data() + resealed.size() - 16,
                                                       nullptr, plain.data(), plain.size(), resealed.data() + 12, 8,
                                                       nullptr, resealed.data(), key.data());
    EXPECT_EQ(resealed, packet);
    EXPECT_EQ(Crypto::decrypt(resealed, key).payload.parameters, payload.parameters);
}
