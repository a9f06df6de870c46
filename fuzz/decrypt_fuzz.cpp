// Crypto::decrypt of arbitrary bytes under a fixed key, and the same bytes
// sealed as a payload and opened again. The two cipher libraries are held
// against each other on every input: the same verdict on the bytes as a
// packet, the same sealed bytes, each opening what the other sealed, and
// both refusing it once a byte chosen by the input is changed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/aead.h"
#include "core/crypto.h"
#include "core/exceptions.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;

namespace {

// The input as a packet, opened by each library: same verdict, same bytes.
void open_with_both(const Bytes& packet, const Bytes& key) {
    if (packet.size() < Crypto::packet_overhead) return;
    const aead::Sealing with{key.data(), packet.data(), packet.data() + 12, 8};
    const size_t size = packet.size() - Crypto::packet_overhead;
    const uint8_t* body = packet.data() + 20;
    const uint8_t* tag = body + size;
    Bytes by_sodium(size), by_libcrypto(size);
    const bool sodium = aead::sodium_open(with, body, size, tag, by_sodium.data());
    const bool libcrypto = aead::libcrypto_open(with, body, size, tag, by_libcrypto.data());
    if (sodium != libcrypto || (sodium && by_sodium != by_libcrypto)) __builtin_trap();
}

void seal_with_both(const Bytes& message, const Bytes& key, uint8_t flip_at) {
    const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint8_t ad[8] = {0, 0, 0, 0, 0, 0, 0, 42};
    const aead::Sealing with{key.data(), nonce, ad, sizeof ad};
    const size_t size = message.size();
    Bytes by_sodium(size), by_libcrypto(size), sodium_tag(16), libcrypto_tag(16);
    aead::sodium_seal(with, message.data(), size, by_sodium.data(), sodium_tag.data());
    if (!aead::libcrypto_seal(with, message.data(), size, by_libcrypto.data(), libcrypto_tag.data())) __builtin_trap();
    if (by_sodium != by_libcrypto || sodium_tag != libcrypto_tag) __builtin_trap();

    Bytes plain(size);
    if (!aead::libcrypto_open(with, by_sodium.data(), size, sodium_tag.data(), plain.data()) || plain != message)
        __builtin_trap();
    if (!aead::sodium_open(with, by_libcrypto.data(), size, libcrypto_tag.data(), plain.data()) || plain != message)
        __builtin_trap();

    // One bit changed in the message or the tag: both refuse.
    const size_t at = flip_at % (size + 16);
    (at < size ? by_sodium[at] : sodium_tag[at - size]) ^= 0x01;
    if (aead::sodium_open(with, by_sodium.data(), size, sodium_tag.data(), plain.data()) ||
        aead::libcrypto_open(with, by_sodium.data(), size, sodium_tag.data(), plain.data()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Crypto::init() == 0;
    if (!ready) __builtin_trap();
    static const Bytes key(32, 0x17);
    const Bytes bytes(data, data + size);

    try {
        Crypto::decrypt(bytes, key);
    } catch (const RuntimeError&) {
    }
    open_with_both(bytes, key);
    seal_with_both(bytes, key, size > 0 ? data[0] : 0);

    if (size >= 2) {
        Payload payload;
        payload.op_code = static_cast<uint16_t>((data[0] << 8) | data[1]);
        payload.parameters.assign(data + 2, data + size);
        const uint64_t counter = size * 0x9E3779B97F4A7C15ull;
        const Crypto::DecryptedResult opened = Crypto::decrypt(Crypto::encrypt(payload, counter, key), key);
        if (opened.counter != counter || opened.payload.op_code != payload.op_code ||
            opened.payload.parameters != payload.parameters)
            __builtin_trap();
    }
    return 0;
}
