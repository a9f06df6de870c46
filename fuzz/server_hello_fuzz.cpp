// ServerHello::deserialize of arbitrary bytes. A refusal must carry the
// text of the first field that does not fit; a parsed hello must serialize
// back to exactly its 98 bytes, whatever follows them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/handshake.h"

using namespace Tamvix;

namespace {

constexpr size_t kHelloSize = 98;

const char* missing_field(size_t length) {
    if (length < 2) return "Invalid ServerHello data: too short for version.";
    if (length < 34) return "Invalid ServerHello data: too short for public key.";
    if (length < kHelloSize) return "Invalid ServerHello data: too short for signature.";
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const char* missing = missing_field(size);
    ServerHello hello;
    try {
        hello = ServerHello::deserialize(bytes);
    } catch (const RuntimeError& error) {
        if (missing == nullptr || std::string(missing) != error.what()) __builtin_trap();
        return 0;
    }
    if (missing != nullptr) __builtin_trap();
    if (hello.serialize() != std::vector<uint8_t>(bytes.begin(), bytes.begin() + kHelloSize)) __builtin_trap();
    return 0;
}
