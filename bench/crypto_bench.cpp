// Crypto::encrypt/decrypt next to the bare libsodium call of the same size,
// the packet cipher from libcrypto against libsodium's across the sizes
// around the switch between them (core/aead.h), and payload building and
// reading.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "core/aead.h"
#include "core/crypto.h"
#include "ratio_reporter.h"

using namespace Tamvix;

namespace {

// One key serves every benchmark, so the wrapper and the bare calls seal with the same key and
// their timings compare like for like.
const std::vector<uint8_t> kKey(32, 0x5A);

// Parameters of `size` bytes in one payload (a little over for the prefix).
Payload payload_of(size_t size) {
    // Parameters are filled directly rather than through PayloadBuilder, so a size of 65536 is
    // allowed here even though one built parameter is capped at 65535.
    Payload payload;
    payload.op_code = 0x0101;
    payload.parameters.assign(size, 0xAB);
    return payload;
}

void BM_CryptoEncrypt(benchmark::State& state) {
    const Payload payload = payload_of(static_cast<size_t>(state.range(0)));
    uint64_t counter = 0;
    // Pre-incrementing gives each call a distinct counter, starting at 1. The result is kept alive
    // so the whole encryption cannot be optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(Crypto::encrypt(payload, ++counter, kKey));
    // Only the parameter bytes count toward throughput, not headers or tag, so MB/s figures match
    // those of the bare benchmark.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The primitive alone, into a buffer allocated outside the loop and with a
// nonce drawn once: the floor.
void BM_BareEncrypt(benchmark::State& state) {
    // The two extra bytes stand for the prefix that Crypto::encrypt adds to the parameters, so
    // both benchmarks seal the same amount of data.
    const size_t size = static_cast<size_t>(state.range(0)) + 2;
    // The output is 20 bytes of header before the ciphertext and 16 bytes of tag after it, hence
    // the extra 36: for 64 bytes of input that is 66 plain and 102 out.
    std::vector<uint8_t> plain(size, 0xAB), out(size + 36);
    uint8_t nonce[12], ad[8] = {};
    randombytes_buf(nonce, sizeof nonce);
    for (auto _ : state) {
        unsigned long long out_size = 0;
        // The ciphertext is written at offset 20, the position it takes in a Crypto::encrypt
        // packet.
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 20, &out_size, plain.data(), size, ad, 8, nullptr,
                                                  nonce, kKey.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CryptoDecrypt(benchmark::State& state) {
    // The packet is sealed once outside the loop, so each iteration decrypts identical bytes and
    // only decryption is timed.
    const std::vector<uint8_t> packet = Crypto::encrypt(payload_of(static_cast<size_t>(state.range(0))), 1, kKey);
    for (auto _ : state) benchmark::DoNotOptimize(Crypto::decrypt(packet, kKey));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BareDecrypt(benchmark::State& state) {
    const std::vector<uint8_t> packet = Crypto::encrypt(payload_of(static_cast<size_t>(state.range(0))), 1, kKey);
    // Plaintext length is the packet minus its 20-byte header and 16-byte tag.
    std::vector<uint8_t> plain(packet.size() - 36);
    for (auto _ : state) {
        unsigned long long plain_size = 0;
        // These offsets read the packet as laid out by Crypto::encrypt: a 12-byte nonce at 0, 8
        // bytes of associated data at 12 and the ciphertext from 20. If they disagree with that
        // layout, authentication fails and the benchmark reports an error.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, packet.data() + 20,
                                                      packet.size() - 20, packet.data() + 12, 8, packet.data(),
                                                      kKey.data()) != 0)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One library's seal or open of `size` bytes in place, with the packet's
// 8 bytes of associated data.
struct AeadRig {
    explicit AeadRig(size_t size) : message(size, 0xAB) {
        randombytes_buf(nonce, sizeof nonce);
        // The Sealing points into the rig's own arrays, so the rig must outlive every call that
        // uses `with`.
        with = {kKey.data(), nonce, ad, sizeof ad};
    }
    std::vector<uint8_t> message;
    uint8_t nonce[aead::kNonceSize], ad[8] = {}, tag[aead::kTagSize];
    aead::Sealing with;
};

template <bool libcrypto>
void BM_AeadSeal(benchmark::State& state) {
    AeadRig rig(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // `libcrypto` is a template constant, so each instantiation compiles down to a single
        // library call.
        if (libcrypto)
            aead::libcrypto_seal(rig.with, rig.message.data(), rig.message.size(), rig.message.data(), rig.tag);
        else
            aead::sodium_seal(rig.with, rig.message.data(), rig.message.size(), rig.message.data(), rig.tag);
        benchmark::DoNotOptimize(rig.tag);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Opens the same sealed bytes every time: each round works on a copy.
template <bool libcrypto>
void BM_AeadOpen(benchmark::State& state) {
    AeadRig rig(static_cast<size_t>(state.range(0)));
    // Sealing with libsodium before both open benchmarks means the libcrypto variant also checks
    // that the two libraries agree: a mismatch stops the run through the error branch below.
    aead::sodium_seal(rig.with, rig.message.data(), rig.message.size(), rig.message.data(), rig.tag);
    std::vector<uint8_t> plain(rig.message.size());
    for (auto _ : state) {
        // Opening writes into `plain` and leaves `rig.message` untouched, so every iteration
        // authenticates the same ciphertext and tag.
        const bool opened =
            libcrypto ? aead::libcrypto_open(rig.with, rig.message.data(), rig.message.size(), rig.tag, plain.data())
                      : aead::sodium_open(rig.with, rig.message.data(), rig.message.size(), rig.tag, plain.data());
        if (!opened) {
            state.SkipWithError("the tag did not match");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AeadLibcryptoSeal(benchmark::State& state) { BM_AeadSeal<true>(state); }
void BM_AeadSodiumSeal(benchmark::State& state) { BM_AeadSeal<false>(state); }
void BM_AeadLibcryptoOpen(benchmark::State& state) { BM_AeadOpen<true>(state); }
void BM_AeadSodiumOpen(benchmark::State& state) { BM_AeadOpen<false>(state); }

void BM_PayloadBuild(benchmark::State& state) {
    const std::vector<uint8_t> blob(static_cast<size_t>(state.range(0)), 0xCD);
    for (auto _ : state) {
        PayloadBuilder builder(7);
        // The first two parameters are fixed and small, so throughput is reckoned on the blob size
        // alone.
        builder.add_param(uint32_t{42}).add_param(std::string("name")).add_param(blob);
        benchmark::DoNotOptimize(builder.build());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PayloadRead(benchmark::State& state) {
    const std::vector<uint8_t> blob(static_cast<size_t>(state.range(0)), 0xCD);
    const Payload payload = PayloadBuilder(7).add_param(uint32_t{42}).add_param(std::string("name")).add_param(blob).build();
    for (auto _ : state) {
        PayloadReader reader(payload);
        benchmark::DoNotOptimize(reader.read_uint32());
        benchmark::DoNotOptimize(reader.read_string());
        benchmark::DoNotOptimize(reader.read_bytes());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
// One parameter holds at most 65535 bytes.
#define PARAMETER_SIZES Arg(64)->Arg(1024)->Arg(65535)
BENCHMARK(BM_CryptoEncrypt)->SIZES;
BENCHMARK(BM_BareEncrypt)->SIZES;
BENCHMARK(BM_CryptoDecrypt)->SIZES;
BENCHMARK(BM_BareDecrypt)->SIZES;
// This gives 34 and 128, every 64 bytes from 256 to 1024 (thirteen sizes), then 4096 and 65536.
#define AEAD_SIZES Arg(34)->Arg(128)->DenseRange(256, 1024, 64)->Arg(4096)->Arg(65536)
BENCHMARK(BM_AeadLibcryptoSeal)->AEAD_SIZES;
BENCHMARK(BM_AeadSodiumSeal)->AEAD_SIZES;
BENCHMARK(BM_AeadLibcryptoOpen)->AEAD_SIZES;
BENCHMARK(BM_AeadSodiumOpen)->AEAD_SIZES;
BENCHMARK(BM_PayloadBuild)->PARAMETER_SIZES;
BENCHMARK(BM_PayloadRead)->PARAMETER_SIZES;

int main(int argc, char** argv) {
    // The benchmarks call libsodium directly, including randombytes_buf, so initialisation must
    // succeed before any of them runs.
    if (Crypto::init() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    // Each pair sets a benchmark beside its counterpart run over the same sizes: wrapper against
    // bare call, and libcrypto against libsodium.
    tamvix_bench::RatioReporter reporter({{"BM_CryptoEncrypt", "BM_BareEncrypt"},
                                          {"BM_CryptoDecrypt", "BM_BareDecrypt"},
                                          {"BM_AeadLibcryptoSeal", "BM_AeadSodiumSeal"},
                                          {"BM_AeadLibcryptoOpen", "BM_AeadSodiumOpen"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
