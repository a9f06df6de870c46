/*
 * Encodes and decodes the two handshake messages as big-endian byte strings, and picks the
 * protocol version both ends use. Serialization writes whatever sizes the fields hold.
 * Deserialization reads fixed 32-byte keys and 64-byte signatures, checking the remaining length
 * before each field and throwing RuntimeError at the first shortfall. A ClientHello carries its
 * identity key and signature only when its flag byte is nonzero. Version negotiation is separate
 * from both messages.
 */
#include "core/handshake.h"

#include <algorithm>

#include "core/exceptions.h"

namespace Tamvix {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Big-endian: 0x0101 becomes the bytes 0x01, 0x01, and 0x0100 becomes 0x01, 0x00.
void put_u16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// There is no bounds check here: callers must first check that at and at + 1 lie inside `in`.
uint16_t get_u16(const std::vector<uint8_t>& in, size_t at) {
    return static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Copies `size` bytes starting at `at`; the whole range must lie within `in`, and every caller
// checks this first.
std::vector<uint8_t> slice(const std::vector<uint8_t>& in, size_t at, size_t size) {
    return std::vector<uint8_t>(in.begin() + static_cast<std::ptrdiff_t>(at),
                                in.begin() + static_cast<std::ptrdiff_t>(at + size));
}

}  // namespace

std::vector<uint8_t> ClientHello::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(2 + 2 * supported_versions.size() + ephemeral_pk.data.size() + 1 + identity_pk.data.size() +
                identity_sig.data.size());
    put_u16(out, static_cast<uint16_t>(supported_versions.size()));
    for (uint16_t version : supported_versions) put_u16(out, version);
    append(out, ephemeral_pk.data);
    // The flag byte is written either way; the identity fields follow only when it is set, which
    // matches the optional tail that deserialize reads.
    out.push_back(has_client_identity ? 1 : 0);
    if (has_client_identity) {
        append(out, identity_pk.data);
        append(out, identity_sig.data);
    }
    return out;
}

ClientHello ClientHello::deserialize(const std::vector<uint8_t>& data) {
    const size_t length = data.size();
    if (length < 2) throw RuntimeError("Invalid ClientHello data: too short for version count.");
    const size_t count = get_u16(data, 0);
    // Example: with count 2 the versions fill bytes 2 to 5, so at least 6 bytes are needed before
    // the ephemeral key starts.
    if (length < 2 + 2 * count) throw RuntimeError("Invalid ClientHello data: too short for versions.");
    ClientHello hello;
    hello.supported_versions.reserve(count);
    for (size_t i = 0; i < count; ++i) hello.supported_versions.push_back(get_u16(data, 2 + 2 * i));

    const size_t p = 2 + 2 * count;
    if (length < p + kKeySize) throw RuntimeError("Invalid ClientHello data: too short for public key.");
    hello.ephemeral_pk.data = slice(data, p, kKeySize);
    if (length < p + kKeySize + 1) throw RuntimeError("Invalid ClientHello data: too short for identity flag.");
    // Any nonzero byte counts as set, not only 1.
    hello.has_client_identity = data[p + kKeySize] != 0;
    if (!hello.has_client_identity) return hello;

    const size_t identity_at = p + kKeySize + 1;
    if (length < identity_at + kKeySize)
        throw RuntimeError("Invalid ClientHello data: too short for identity public key.");
    hello.identity_pk.data = slice(data, identity_at, kKeySize);
    if (length < identity_at + kKeySize + kSignatureSize)
        throw RuntimeError("Invalid ClientHello data: too short for identity signature.");
    hello.identity_sig.data = slice(data, identity_at + kKeySize, kSignatureSize);
    return hello;
}

std::vector<uint8_t> ServerHello::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(2 + ephemeral_pk.data.size() + signature.data.size());
    put_u16(out, selected_version);
    append(out, ephemeral_pk.data);
    append(out, signature.data);
    return out;
}

ServerHello ServerHello::deserialize(const std::vector<uint8_t>& data) {
    if (data.size() < 2) throw RuntimeError("Invalid ServerHello data: too short for version.");
    ServerHello hello;
    hello.selected_version = get_u16(data, 0);
    if (data.size() < 2 + kKeySize) throw RuntimeError("Invalid ServerHello data: too short for public key.");
    hello.ephemeral_pk.data = slice(data, 2, kKeySize);
    if (data.size() < 2 + kKeySize + kSignatureSize)
        throw RuntimeError("Invalid ServerHello data: too short for signature.");
    hello.signature.data = slice(data, 2 + kKeySize, kSignatureSize);
    return hello;
}

std::optional<uint16_t> VersionNegotiator::negotiate(const std::vector<uint16_t>& preferred,
                                                     const std::vector<uint16_t>& supported) {
    // Preference order wins: with preferred {V1_1, V1_0} and supported {V1_0}, the loop skips V1_1
    // and returns V1_0; an empty list on either side gives nullopt.
    for (uint16_t version : preferred)
        if (std::find(supported.begin(), supported.end(), version) != supported.end()) return version;
    return std::nullopt;
}

}  // namespace Tamvix
