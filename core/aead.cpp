#include "core/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>

#include "core/exceptions.h"

namespace Tamvix::aead {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeySize &&
              crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kNonceSize &&
              crypto_aead_chacha20poly1305_ietf_ABYTES == kTagSize);

namespace {

// Fetched once for the process: handing EVP the built-in cipher object
// instead would make every call look the implementation up again, under
// the provider store's lock. Never released, so that a thread still
// sealing while the process exits finds it in place. For the same reason
// libcrypto is set up without its own cleanup at exit, which would free
// its state under an endpoint that outlives main (a static one, or one
// deleted by its own handler) while it still seals and opens packets; the
// process's end frees that memory all the same.
const EVP_CIPHER* chacha20_poly1305() {
    static EVP_CIPHER* const cipher = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    }();
    return cipher;
}

const unsigned char kZeroKey[kKeySize] = {};

// Each thread keeps one context, set up once: making one per call costs
// two allocations. The context holds a key only during a call; after it,
// the key is overwritten with zeros (and the context is wiped and freed
// when the thread ends), so no session key stays in ordinary memory. A
// forked child inherits the calling thread's context with that zero key.
class ThreadContext {
public:
    ThreadContext() = default;
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    ~ThreadContext() { EVP_CIPHER_CTX_free(context_); }

    // Null when libcrypto could not give one (out of memory): the caller
    // then uses libsodium.
    EVP_CIPHER_CTX* get() {
        if (context_ == nullptr && chacha20_poly1305() != nullptr) {
            EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
            if (made != nullptr && EVP_CipherInit_ex(made, chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1) {
                EVP_CIPHER_CTX_free(made);
                made = nullptr;
            }
            context_ = made;
        }
        return context_;
    }

private:
    EVP_CIPHER_CTX* context_ = nullptr;
};

thread_local ThreadContext t_context;

enum class Run { done, unavailable, refused };

void forget_key(EVP_CIPHER_CTX* context) { EVP_CipherInit_ex(context, nullptr, nullptr, kZeroKey, nullptr, -1); }

// Keys the context for one call; `unavailable` means nothing was written.
Run begin(EVP_CIPHER_CTX*& context, const Sealing& with, size_t size, int encrypt) {
    if (size > INT_MAX || with.ad_size > INT_MAX) return Run::unavailable;
    context = t_context.get();
    if (context == nullptr) return Run::unavailable;
    if (EVP_CipherInit_ex(context, nullptr, nullptr, with.key, with.nonce, encrypt) == 1) return Run::done;
    forget_key(context);
    return Run::unavailable;
}

// Runs the associated data and the message through the keyed context and
// closes it: the final step also runs after a failed one, so that the
// one-time authentication key is cleared, and then the session key is
// overwritten.
Run run(EVP_CIPHER_CTX* context, const Sealing& with, const uint8_t* in, size_t size, uint8_t* out) {
    int written = 0;
    bool ok = with.ad_size == 0 ||
              EVP_CipherUpdate(context, nullptr, &written, with.ad, static_cast<int>(with.ad_size)) == 1;
    ok = ok && (size == 0 || EVP_CipherUpdate(context, out, &written, in, static_cast<int>(size)) == 1);
    unsigned char none[1];
    ok = EVP_CipherFinal_ex(context, none, &written) == 1 && ok;
    return ok ? Run::done : Run::refused;
}

Run libcrypto_seal_run(const Sealing& with, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
    EVP_CIPHER_CTX* context = nullptr;
    if (begin(context, with, size, 1) != Run::done) return Run::unavailable;
    Run result = run(context, with, in, size, out);
    if (result == Run::done && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1)
        result = Run::refused;
    forget_key(context);
    return result;
}

Run libcrypto_open_run(const Sealing& with, const uint8_t* in, size_t size, const uint8_t* tag, uint8_t* out) {
    EVP_CIPHER_CTX* context = nullptr;
    if (begin(context, with, size, 0) != Run::done) return Run::unavailable;
    Run result = Run::refused;
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) == 1)
        result = run(context, with, in, size, out);
    forget_key(context);
    return result;
}

}  // namespace

// libsodium declares its message pointers never null, even for no bytes.
void sodium_seal(const Sealing& with, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
    uint8_t none[1];
    if (size == 0) in = out = none;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag, nullptr, in, size, with.ad, with.ad_size, nullptr,
                                                       with.nonce, with.key);
}

bool sodium_open(const Sealing& with, const uint8_t* in, size_t size, const uint8_t* tag, uint8_t* out) {
    uint8_t none[1];
    if (size == 0) in = out = none;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, size, tag, with.ad, with.ad_size,
                                                              with.nonce, with.key) == 0;
}

bool libcrypto_seal(const Sealing& with, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
    return libcrypto_seal_run(with, in, size, out, tag) == Run::done;
}

bool libcrypto_open(const Sealing& with, const uint8_t* in, size_t size, const uint8_t* tag, uint8_t* out) {
    return libcrypto_open_run(with, in, size, tag, out) == Run::done;
}

// libcrypto refuses a keyed call only for arguments it never gets here;
// should it happen all the same, an in-place message may be half
// overwritten, so it is not sealed again with libsodium.
void seal(const Sealing& with, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
    if (size >= kLibcryptoFrom) {
        const Run result = libcrypto_seal_run(with, in, size, out, tag);
        if (result == Run::done) return;
        if (result == Run::refused) throw RuntimeError("Failed to encrypt message.");
    }
    sodium_seal(with, in, size, out, tag);
}

bool open(const Sealing& with, const uint8_t* in, size_t size, const uint8_t* tag, uint8_t* out) {
    if (size >= kLibcryptoFrom) {
        const Run result = libcrypto_open_run(with, in, size, tag, out);
        if (result != Run::unavailable) return result == Run::done;
    }
    return sodium_open(with, in, size, tag, out);
}

}  // namespace Tamvix::aead
