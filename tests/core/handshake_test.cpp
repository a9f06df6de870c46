/*
 * Checks the wire format of ClientHello and ServerHello: the exact bytes serialize writes, the
 * round trip through deserialize, the error text for each truncated input, and that trailing bytes
 * are ignored. It also checks VersionNegotiator's choice rule and the version constants. Helpers
 * build hellos whose fields hold rising byte runs, so a field read from the wrong offset shows.
 * Two further helpers repeat each field's end offset to predict the message for any cut length.
 */
#include "core/handshake.h"

#include <gtest/gtest.h>

#include <string>

#include "core/exceptions.h"
#include "support/expect_error.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;

namespace {

// Distinct bytes per field, so that a field read from the wrong offset shows.
Bytes filled(size_t n, uint8_t first) {
    // Values wrap modulo 256, but every call here stays below 0x100; for example, filled(64, 0x80)
    // runs from 0x80 to 0xBF.
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Two versions, with V1_1 first, give 39 wire bytes without an identity and 135 with one: 2 count
// bytes, 4 version bytes, a 32-byte key and a 1-byte flag, plus a 32-byte identity key and a
// 64-byte signature.
ClientHello client_hello(bool with_identity) {
    ClientHello hello;
    hello.supported_versions = {V1_1, V1_0};
    hello.ephemeral_pk.data = filled(32, 0x10);
    if (with_identity) {
        hello.has_client_identity = true;
        hello.identity_pk.data = filled(32, 0x40);
        hello.identity_sig.data = filled(64, 0x80);
    }
    return hello;
}

ServerHello server_hello() {
    ServerHello hello;
    hello.selected_version = V1_0;
    hello.ephemeral_pk.data = filled(32, 0x20);
    hello.signature.data = filled(64, 0x90);
    return hello;
}

// n must not exceed bytes.size(); the cast only turns the count into an iterator offset.
Bytes prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

void expect_same(const ClientHello& a, const ClientHello& b) {
    EXPECT_EQ(a.supported_versions, b.supported_versions);
    EXPECT_EQ(a.ephemeral_pk.data, b.ephemeral_pk.data);
    EXPECT_EQ(a.has_client_identity, b.has_client_identity);
    EXPECT_EQ(a.identity_pk.data, b.identity_pk.data);
    EXPECT_EQ(a.identity_sig.data, b.identity_sig.data);
}

// The text a ClientHello with two versions cut to `length` bytes must give.
std::string client_truncation_text(size_t length) {
    // The thresholds are each field's end offset for two versions: 2, 6, 38, 39, 71 and 135. For
    // example, length 37 still lacks key bytes and gets the public key text. Lengths from 39 to 70
    // only arise with an identity.
    if (length < 2) return "Invalid ClientHello data: too short for version count.";
    if (length < 6) return "Invalid ClientHello data: too short for versions.";
    if (length < 38) return "Invalid ClientHello data: too short for public key.";
    if (length < 39) return "Invalid ClientHello data: too short for identity flag.";
    if (length < 71) return "Invalid ClientHello data: too short for identity public key.";
    return "Invalid ClientHello data: too short for identity signature.";
}

std::string server_truncation_text(size_t length) {
    // Offsets 2, 34 and 98 end the version, the ephemeral key and the signature, so 33 bytes still
    // fall short of the key.
    if (length < 2) return "Invalid ServerHello data: too short for version.";
    if (length < 34) return "Invalid ServerHello data: too short for public key.";
    return "Invalid ServerHello data: too short for signature.";
}

}  // namespace

TEST(ClientHello, SerializesWithoutIdentity) {
    // The count 2 and both versions are big-endian: 0x0101 is V1_1 and 0x0100 is V1_0. The final
    // 0x00 is the identity flag.
    Bytes expected{0x00, 0x02, 0x01, 0x01, 0x01, 0x00};
    const Bytes key = filled(32, 0x10);
    expected.insert(expected.end(), key.begin(), key.end());
    expected.push_back(0x00);
    const Bytes wire = client_hello(false).serialize();
    ASSERT_EQ(wire.size(), 39u);
    EXPECT_EQ(wire, expected);
    expect_same(ClientHello::deserialize(wire), client_hello(false));
}

TEST(ClientHello, SerializesWithIdentity) {
    const Bytes wire = client_hello(true).serialize();
    ASSERT_EQ(wire.size(), 135u);
    EXPECT_EQ(wire[38], 0x01);
    EXPECT_EQ(Bytes(wire.begin() + 39, wire.begin() + 71), filled(32, 0x40));
    EXPECT_EQ(Bytes(wire.begin() + 71, wire.end()), filled(64, 0x80));
    expect_same(ClientHello::deserialize(wire), client_hello(true));
}

TEST(ClientHello, DefaultSerializesToCountAndFlag) {
    // serialize writes keys as they are, without padding, so the empty default gives only a zero
    // count and a zero flag.
    EXPECT_EQ(ClientHello().serialize(), (Bytes{0x00, 0x00, 0x00}));
}

// Every cut of a full hello stops at the first field it cannot read.
TEST(ClientHello, EveryTruncationNamesTheMissingField) {
    for (bool with_identity : {false, true}) {
        const Bytes wire = client_hello(with_identity).serialize();
        // length stops one short of the full size, so every call here must fail.
        for (size_t length = 0; length < wire.size(); ++length) {
            SCOPED_TRACE("identity " + std::to_string(with_identity) + ", length " + std::to_string(length));
            EXPECT_ERROR(ClientHello::deserialize(prefix(wire, length)), RuntimeError,
                         client_truncation_text(length));
        }
    }
}

TEST(ClientHello, TrailingBytesAreIgnored) {
    for (bool with_identity : {false, true}) {
        Bytes wire = client_hello(with_identity).serialize();
        // The extra bytes stay unread whatever they hold; parsing ends after the last field that
        // the flag calls for.
        wire.insert(wire.end(), {0xEE, 0x01, 0x00});
        expect_same(ClientHello::deserialize(wire), client_hello(with_identity));
    }
}

// Any non-zero flag means an identity follows, and its 96 bytes must be there.
TEST(ClientHello, NonZeroFlagNeedsIdentityBytes) {
    Bytes wire = client_hello(false).serialize();
    // The flag is the last byte. Set to 2 with no identity bytes after it, it fails at the
    // identity key just as 1 would.
    wire.back() = 0x02;
    EXPECT_ERROR(ClientHello::deserialize(wire), RuntimeError,
                 "Invalid ClientHello data: too short for identity public key.");
    const Bytes identity = filled(96, 0x40);
    // Only 95 of the 96 bytes are added: the key is whole, and the signature is one byte short.
    wire.insert(wire.end(), identity.begin(), identity.end() - 1);
    EXPECT_ERROR(ClientHello::deserialize(wire), RuntimeError,
                 "Invalid ClientHello data: too short for identity signature.");
    wire.push_back(identity.back());
    const ClientHello hello = ClientHello::deserialize(wire);
    EXPECT_TRUE(hello.has_client_identity);
    EXPECT_EQ(hello.identity_pk.data, filled(32, 0x40));
    // The signature starts 32 bytes into the run, so its first byte is 0x40 + 32 = 0x60.
    EXPECT_EQ(hello.identity_sig.data, filled(64, 0x60));
}

TEST(ClientHello, VersionCountGovernsTheLayout) {
    // Count 3 with two versions present: the key bytes cannot stand in.
    EXPECT_ERROR(ClientHello::deserialize(Bytes{0x00, 0x03, 0x01, 0x01, 0x01, 0x00}), RuntimeError,
                 "Invalid ClientHello data: too short for versions.");

    // A count of 0 puts the ephemeral key right after the count, at offset 2.
    Bytes empty_list{0x00, 0x00};
    const Bytes key = filled(32, 0x10);
    empty_list.insert(empty_list.end(), key.begin(), key.end());
    empty_list.push_back(0x00);
    const ClientHello hello = ClientHello::deserialize(empty_list);
    EXPECT_TRUE(hello.supported_versions.empty());
    EXPECT_EQ(hello.ephemeral_pk.data, key);
    EXPECT_FALSE(hello.has_client_identity);

    // The largest count: 65535 versions, read in order.
    ClientHello many;
    for (uint32_t v = 0; v < 0xFFFF; ++v) many.supported_versions.push_back(static_cast<uint16_t>(v));
    many.ephemeral_pk.data = key;
    const Bytes wire = many.serialize();
    // 2 count bytes, 32 key bytes and 1 flag byte make 35, plus 2 bytes per version; the count
    // 0xFFFF is written big-endian.
    ASSERT_EQ(wire.size(), 35u + 2 * 0xFFFF);
    EXPECT_EQ(wire[0], 0xFF);
    EXPECT_EQ(wire[1], 0xFF);
    expect_same(ClientHello::deserialize(wire), many);
}

TEST(ServerHello, SerializesToNinetyEightBytes) {
    const Bytes wire = server_hello().serialize();
    ASSERT_EQ(wire.size(), 98u);
    // V1_0 is written big-endian, then the key starts at offset 2 and the signature at offset 34.
    EXPECT_EQ(wire[0], 0x01);
    EXPECT_EQ(wire[1], 0x00);
    EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 34), filled(32, 0x20));
    EXPECT_EQ(Bytes(wire.begin() + 34, wire.end()), filled(64, 0x90));
    // The empty default writes only the zero version.
    EXPECT_EQ(ServerHello().serialize(), (Bytes{0x00, 0x00}));
}

TEST(ServerHello, EveryTruncationNamesTheMissingField) {
    const Bytes wire = server_hello().serialize();
    for (size_t length = 0; length < wire.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        EXPECT_ERROR(ServerHello::deserialize(prefix(wire, length)), RuntimeError, server_truncation_text(length));
    }
}

TEST(ServerHello, ParsesAndIgnoresTrailingBytes) {
    Bytes wire = server_hello().serialize();
    // Adds 22 bytes of 0xEE past the 98 bytes the hello needs.
    wire.resize(120, 0xEE);
    const ServerHello hello = ServerHello::deserialize(wire);
    EXPECT_EQ(hello.selected_version, V1_0);
    EXPECT_EQ(hello.ephemeral_pk.data, filled(32, 0x20));
    EXPECT_EQ(hello.signature.data, filled(64, 0x90));
    // Serializing again drops the trailing bytes.
    EXPECT_EQ(hello.serialize(), prefix(wire, 98));
}

TEST(VersionNegotiator, FirstPreferredThatIsSupported) {
    struct Case {
        std::vector<uint16_t> preferred, supported;
        std::optional<uint16_t> expected;
    };
    const Case cases[] = {
        {{V1_1, V1_0}, {V1_1, V1_0}, V1_1},
        {{V1_0, V1_1}, {V1_1, V1_0}, V1_0},  // the preferred list's order decides
        {{V1_1, V1_0}, {V1_0, V1_1}, V1_1},
        {{0x0200, V1_0}, {V1_1, V1_0}, V1_0},
        {{V1_0}, {0x0300, 0x0200, V1_0}, V1_0},  // found anywhere in the supported list
        {{V1_1}, {V1_0}, std::nullopt},
        {{V1_1}, {}, std::nullopt},
        {{}, {V1_1}, std::nullopt},
    };
    // The answer is the first preferred version found anywhere in the supported list. If either
    // list is empty, or the two share nothing, the answer is nullopt.
    for (const Case& c : cases) EXPECT_EQ(VersionNegotiator::negotiate(c.preferred, c.supported), c.expected);
}

TEST(Versions, Constants) {
    EXPECT_EQ(V1_0, 256);
    EXPECT_EQ(V1_1, 257);
    EXPECT_EQ(SUPPORTED_VERSIONS, (std::vector<uint16_t>{V1_1, V1_0}));
}
