// A complete in-memory handshake next to the bare libsodium calls it makes,
// and a 64-byte payload's round trip next to the bare AEAD calls, each
// ratio printed after the table.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "core/session.h"
#include "ratio_reporter.h"

using namespace Tamvix;

namespace {

KeyPair pinned(const PublicKey& server_key) {
    KeyPair pair;
    pair.public_key = server_key;
    return pair;
}

struct Ends {
    KeyPair server_keys = Crypto::generate_sign_keypair();
    Session client{Role::CLIENT, pinned(server_keys.public_key), SUPPORTED_VERSIONS};
    Session server{Role::SERVER, server_keys, SUPPORTED_VERSIONS};

    void handshake() {
        const ClientHello hello = client.client_initiate_handshake();
        const ServerHello reply = server.server_respond_to_handshake(hello);
        client.client_finalize_handshake(reply);
    }
};

// The same two sessions shake hands again and again: every round makes
// fresh ephemeral pairs and keys, as a first handshake does.
void run_handshakes(benchmark::State& state, bool with_identity) {
    Ends ends;
    if (with_identity) ends.client.set_client_identity_key(Crypto::generate_sign_keypair());
    for (auto _ : state) ends.handshake();
    if (!ends.client.is_handshake_complete()) state.SkipWithError("handshake incomplete");
}

void BM_Handshake_Session(benchmark::State& state) { run_handshakes(state, false); }
void BM_IdentityHandshake_Session(benchmark::State& state) { run_handshakes(state, true); }

// As the server does per connection: new sessions, each referring to the
// one shared copy of the signing pair.
void BM_Handshake_NewSessions(benchmark::State& state) {
    const auto server_keys = std::make_shared<const KeyPair>(Crypto::generate_sign_keypair());
    for (auto _ : state) {
        Session client(Role::CLIENT, pinned(server_keys->public_key), SUPPORTED_VERSIONS);
        Session server(Role::SERVER, server_keys, SUPPORTED_VERSIONS);
        client.client_finalize_handshake(server.server_respond_to_handshake(client.client_initiate_handshake()));
        benchmark::DoNotOptimize(client.is_handshake_complete());
    }
}

// The floor: the handshake's libsodium calls on stack buffers.
void run_bare_handshakes(benchmark::State& state, bool with_identity) {
    unsigned char sign_pk[crypto_sign_PUBLICKEYBYTES], sign_sk[crypto_sign_SECRETKEYBYTES];
    unsigned char id_pk[crypto_sign_PUBLICKEYBYTES], id_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(sign_pk, sign_sk);
    crypto_sign_keypair(id_pk, id_sk);
    unsigned char c_pk[32], c_sk[32], s_pk[32], s_sk[32], sig[64], id_sig[64];
    unsigned char c_rx[32], c_tx[32], s_rx[32], s_tx[32];
    for (auto _ : state) {
        crypto_kx_keypair(c_pk, c_sk);
        if (with_identity) crypto_sign_detached(id_sig, nullptr, c_pk, sizeof c_pk, id_sk);
        if (with_identity && crypto_sign_verify_detached(id_sig, c_pk, sizeof c_pk, id_pk) != 0)
            state.SkipWithError("identity verification failed");
        crypto_kx_keypair(s_pk, s_sk);
        crypto_sign_detached(sig, nullptr, s_pk, sizeof s_pk, sign_sk);
        if (crypto_kx_server_session_keys(s_rx, s_tx, s_pk, s_sk, c_pk) != 0 ||
            crypto_sign_verify_detached(sig, s_pk, sizeof s_pk, sign_pk) != 0 ||
            crypto_kx_client_session_keys(c_rx, c_tx, c_pk, c_sk, s_pk) != 0)
            state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(c_rx);
        benchmark::DoNotOptimize(s_tx);
    }
}

void BM_Handshake_Bare(benchmark::State& state) { run_bare_handshakes(state, false); }
void BM_IdentityHandshake_Bare(benchmark::State& state) { run_bare_handshakes(state, true); }

// What a handshake pays beyond the primitives for each secret it holds:
// a slot of the secure arena taken and given back.
void BM_Cost_SecureKeyBlock(benchmark::State& state) {
    for (auto _ : state) {
        SecureBuffer block;
        block.resize(32);
        benchmark::DoNotOptimize(block.data());
    }
}

Payload payload_of(size_t size) {
    Payload payload;
    payload.op_code = 0x0101;
    payload.parameters.assign(size, 0xAB);
    return payload;
}

void BM_RoundTrip_Session(benchmark::State& state) {
    Ends ends;
    ends.handshake();
    const Payload payload = payload_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ends.server.decrypt_packet(ends.client.encrypt_payload(payload)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The AEAD calls alone. A fresh nonce per packet comes from a batch drawn
// with one call to the generator per 256 packets, as Crypto draws its own:
// a system call per packet here would slow the reference, not the project.
void BM_RoundTrip_Bare(benchmark::State& state) {
    const size_t plain_size = static_cast<size_t>(state.range(0)) + 2;
    std::vector<unsigned char> key(32, 0x5A), plain(plain_size, 0xAB), packet(plain_size + 36), opened(plain_size);
    std::vector<unsigned char> nonces(12 * 256);
    size_t next_nonce = nonces.size();
    for (auto _ : state) {
        if (next_nonce == nonces.size()) {
            randombytes_buf(nonces.data(), nonces.size());
            next_nonce = 0;
        }
        std::memcpy(packet.data(), nonces.data() + next_nonce, 12);
        next_nonce += 12;
        unsigned long long size = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(packet.data() + 20, &size, plain.data(), plain_size,
                                                  packet.data() + 12, 8, nullptr, packet.data(), key.data());
        if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &size, nullptr, packet.data() + 20,
                                                      packet.size() - 20, packet.data() + 12, 8, packet.data(),
                                                      key.data()) != 0)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Handshake_Session);
BENCHMARK(BM_Handshake_Bare);
BENCHMARK(BM_IdentityHandshake_Session);
BENCHMARK(BM_IdentityHandshake_Bare);
BENCHMARK(BM_Handshake_NewSessions);
BENCHMARK(BM_Cost_SecureKeyBlock);
BENCHMARK(BM_RoundTrip_Session)->Arg(64);
BENCHMARK(BM_RoundTrip_Bare)->Arg(64);

int main(int argc, char** argv) {
    if (Crypto::init() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    tamvix_bench::RatioReporter reporter({{"BM_Handshake_Session", "BM_Handshake_Bare"},
                                          {"BM_IdentityHandshake_Session", "BM_IdentityHandshake_Bare"},
                                          {"BM_Handshake_NewSessions", "BM_Handshake_Bare"},
                                          {"BM_RoundTrip_Session", "BM_RoundTrip_Bare"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
