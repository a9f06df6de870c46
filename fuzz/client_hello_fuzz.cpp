// ClientHello::deserialize of arbitrary bytes. A refusal must carry the
// text of the first field that does not fit; a parsed hello must serialize
// back to exactly the bytes it consumed, with the flag byte read as 1.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/handshake.h"

using namespace Tamvix;

namespace {

constexpr size_t kKey = 32;
constexpr size_t kSignature = 64;

// The field the bytes run out in, or nullptr when the hello is whole.
// Sets `consumed` to the length of a whole hello.
const char* missing_field(const std::vector<uint8_t>& bytes, size_t& consumed) {
    const size_t length = bytes.size();
    if (length < 2) return "version count";
    const size_t flag_at = 2 + 2 * size_t((bytes[0] << 8) | bytes[1]) + kKey;
    if (length < flag_at - kKey) return "versions";
    if (length < flag_at) return "public key";
    if (length < flag_at + 1) return "identity flag";
    consumed = flag_at + 1;
    if (bytes[flag_at] == 0) return nullptr;
    if (length < consumed + kKey) return "identity public key";
    if (length < consumed + kKey + kSignature) return "identity signature";
    consumed += kKey + kSignature;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    size_t consumed = 0;
    const char* missing = missing_field(bytes, consumed);
    ClientHello hello;
    try {
        hello = ClientHello::deserialize(bytes);
    } catch (const RuntimeError& error) {
        if (missing == nullptr) __builtin_trap();
        const std::string expected = std::string("Invalid ClientHello data: too short for ") + missing + ".";
        if (expected != error.what()) __builtin_trap();
        return 0;
    }
    if (missing != nullptr) __builtin_trap();

    std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(consumed));
    const size_t flag_at = 2 + 2 * hello.supported_versions.size() + kKey;
    if (flag_at >= expected.size()) __builtin_trap();
    expected[flag_at] = expected[flag_at] != 0 ? 1 : 0;
    if (hello.serialize() != expected) __builtin_trap();
    if (!hello.has_client_identity && (!hello.identity_pk.data.empty() || !hello.identity_sig.data.empty()))
        __builtin_trap();
    return 0;
}
