// Crypto::decrypt of arbitrary bytes under a fixed key, and the same bytes
// sealed as a payload and opened again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/crypto.h"
#include "core/exceptions.h"

using namespace Tamvix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Crypto::init() == 0;
    if (!ready) __builtin_trap();
    static const std::vector<uint8_t> key(32, 0x17);
    const std::vector<uint8_t> bytes(data, data + size);

    try {
        Crypto::decrypt(bytes, key);
    } catch (const RuntimeError&) {
    }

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
