// The two handshake messages, sent unencrypted, the protocol versions and
// the rule that picks the version both ends use.
//   ClientHello: k (2) | k versions (2 each) | ephemeral key (32) | flag (1)
//                [| identity key (32) | identity signature (64)]
//   ServerHello: version (2) | ephemeral key (32) | signature (64)
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/keys.h"

namespace Tamvix {

// Major version in the high byte, minor in the low byte.
inline constexpr uint16_t V1_0 = 0x0100;
inline constexpr uint16_t V1_1 = 0x0101;
// Newest first.
inline const std::vector<uint16_t> SUPPORTED_VERSIONS = {V1_1, V1_0};

struct ClientHello {
    std::vector<uint16_t> supported_versions;  // in order of preference
    PublicKey ephemeral_pk;                    // X25519
    bool has_client_identity = false;
    PublicKey identity_pk;   // Ed25519, meaningful only with the flag
    Signature identity_sig;  // over ephemeral_pk's bytes, only with the flag

    // Writes the fields as they are, without checking their sizes.
    std::vector<uint8_t> serialize() const;
    // Extra bytes after the last field are ignored.
    static ClientHello deserialize(const std::vector<uint8_t>& data);
};

struct ServerHello {
    uint16_t selected_version = 0;
    PublicKey ephemeral_pk;  // X25519
    Signature signature;     // the server's long-term key over ephemeral_pk

    std::vector<uint8_t> serialize() const;
    static ServerHello deserialize(const std::vector<uint8_t>& data);
};

class VersionNegotiator {
public:
    // The first entry of `preferred` that `supported` holds anywhere.
    static std::optional<uint16_t> negotiate(const std::vector<uint16_t>& preferred,
                                             const std::vector<uint16_t>& supported);
};

}  // namespace Tamvix
