// A program whose endpoints are static objects that still trade long
// packets, sealed and opened with libcrypto, as main returns and the
// process runs its exit-time cleanups; exit_test runs it. It ends with 0,
// or with 3 and the line "libcrypto used after its cleanup" when a packet
// went through libcrypto after libcrypto's own exit-time cleanup had run.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/aead.h"
#include "core/crypto.h"
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"

using namespace Tamvix;

namespace {

constexpr uint16_t kPing = 1;
std::atomic<bool> cleaned_up{false};
std::atomic<int> exchanged{0};
std::mutex mutex;
std::condition_variable changed;
bool ready = false;

Payload long_payload() {
    return PayloadBuilder(kPing).add_param(std::string(aead::kLibcryptoFrom * 2, 'x')).build();
}

Config config() {
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;
    return config;
}

void notify() {
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
}

}  // namespace

// Every packet of at least aead::kLibcryptoFrom bytes is keyed through here.
extern "C" int EVP_CipherInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine,
                                 const unsigned char* key, const unsigned char* iv, int encrypt) {
    if (cleaned_up.load()) {
        static const char line[] = "libcrypto used after its cleanup\n";
        (void)!write(2, line, sizeof line - 1);
        _exit(3);
    }
    using Real = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "EVP_CipherInit_ex"));
    return real(context, cipher, engine, key, iv, encrypt);
}

int main() {
    if (Crypto::init() != 0) return 1;
    static const KeyPair keys = Crypto::generate_sign_keypair();
    static net::WsServerWrapper server(keys, config());
    // Each side answers every long packet with another, on its network
    // thread, for as long as both run; a send refused as they close is
    // no matter.
    server.register_anon_op_handler(kPing, [](net::connection_hdl hdl, Payload) {
        ++exchanged;
        notify();
        try {
            server.send_anonymous(hdl, long_payload());
        } catch (const std::exception&) {
        }
    });
    server.run(0);
    KeyPair pinned;
    pinned.public_key = keys.public_key;
    static net::WsClientWrapper client(std::move(pinned), config());
    client.register_op_handler(kPing, [](Payload) {
        try {
            client.send(long_payload());
        } catch (const std::exception&) {
        }
    });
    client.set_on_ready_callback([] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready = true;
        }
        notify();
    });
    client.connect("ws://127.0.0.1:" + std::to_string(server.listening_port()) + "/");
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [] { return ready; })) return 1;
    lock.unlock();
    client.send(long_payload());
    lock.lock();
    if (!changed.wait_for(lock, std::chrono::seconds(10), [] { return exchanged.load() >= 20; })) return 1;
    // libcrypto is in use by now: a cleanup of its own, if it has one, is
    // registered, and runs this first.
    OPENSSL_atexit([] { cleaned_up = true; });
    return 0;  // with the endpoints still trading
}
