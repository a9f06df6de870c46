// A short tour of the protocol core: a signing key pair, a payload, a
// packet sealed and opened again.
#include <cstdio>
#include <string>

#include "core/crypto.h"

using namespace Tamvix;

int main() {
    // Crypto::init must come first: secure memory throws LogicError before it, and the key pairs
    // below need it.
    if (Crypto::init() != 0) {
        std::fprintf(stderr, "libsodium failed to initialise\n");
        return 1;
    }
    const KeyPair identity = Crypto::generate_sign_keypair();
    std::printf("signing key pair: %zu-byte public key, %zu-byte private key (kept in secure memory)\n",
                identity.public_key.data.size(), identity.private_key.data.size());

    const Payload payload = PayloadBuilder(0x0042).add_param(std::string("hello")).add_param(uint32_t{7}).build();
    // The signature covers the serialized payload, and the check below serializes the same payload
    // again.
    const Signature signature = Crypto::sign(payload.serialize(), identity.private_key);
    std::printf("payload op 0x%04x, %zu parameter bytes, signature %s\n", payload.op_code, payload.parameters.size(),
                Crypto::verify(signature, payload.serialize(), identity.public_key) ? "verifies" : "FAILS");

    const KeyPair client = Crypto::generate_kx_keypair();
    const KeyPair server = Crypto::generate_kx_keypair();
    // Each side combines its own pair with the peer's public key; the client's tx key pairs with
    // the server's rx key, as the packet below shows.
    const auto client_keys = Crypto::client_compute_session_keys(client, server.public_key);
    const auto server_keys = Crypto::server_compute_session_keys(server, client.public_key);

    // Counter 1, the same counter a Session puts on its first packet.
    const std::vector<uint8_t> packet = Crypto::encrypt(payload, 1, client_keys.tx);
    const Crypto::DecryptedResult opened = Crypto::decrypt(packet, server_keys.rx);
    PayloadReader reader(opened.payload);
    // Parameters are read back in the order they were added: the string, then the uint32.
    const std::string text = reader.read_string();
    const uint32_t number = reader.read_uint32();
    std::printf("packet of %zu bytes, counter %llu, decrypted: op 0x%04x \"%s\" %u\n", packet.size(),
                static_cast<unsigned long long>(opened.counter), opened.payload.op_code, text.c_str(), number);
    return 0;
}
