/*
 * Drives client and server Sessions through the handshake and packet exchange, and checks what
 * each step accepts, refuses and leaves behind. The client sends a ClientHello, the server answers
 * with a ServerHello signed by its long-term key, and the client finalizes; only then do
 * encrypt_payload and decrypt_packet work. Hellos pass through serialize and deserialize as
 * between endpoints, and tests alter those bytes, or build hellos by hand, to reach each refusal.
 * Counters read back from packet bytes show that each direction counts from 1, that no older or
 * repeated counter is accepted, and that refused input changes no state.
 */
#include "core/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/exceptions.h"
#include "core/secure_arena.h"
#include "support/expect_error.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;
using Versions = std::vector<uint16_t>;

namespace {

// The client's order of preference: V1_1 comes first, so two default endpoints agree on V1_1.
const Versions kBoth{V1_1, V1_0};
const char* const kSendRefused = "Handshake must be complete before sending data.";
const char* const kReceiveRefused = "Handshake must be complete before receiving data.";
const char* const kReplay = "Counter mismatch. Possible replay attack.";
const char* const kBadTag = "Failed to decrypt message. Authentication tag may be invalid.";

// A client pins its server by holding the server's verification key; the
// private half of a client's long-term pair is never used.
KeyPair pinned(const PublicKey& server_key) {
    KeyPair pair;
    pair.public_key = server_key;
    return pair;
}

// The default parameters give every message the same two bytes, so deliver can compare what
// arrives without building its own.
Payload message(uint16_t op_code, Bytes parameters = {0xA1, 0xB2}) {
    Payload payload;
    payload.op_code = op_code;
    payload.parameters = std::move(parameters);
    return payload;
}

// Reads bytes 12 to 19 of a sealed packet as a big-endian number, the counter the sender put
// there: eight bytes ending in 00 01 give 1. AlteredPacketsAreRefusedWithoutEffect flips byte 19,
// the low byte of this field.
uint64_t packet_counter(const Bytes& packet) {
    uint64_t counter = 0;
    for (size_t i = 12; i < 20; ++i) counter = (counter << 8) | packet[i];
    return counter;
}

// Each hello crosses as bytes, as it does between the endpoints.
ClientHello over_wire(const ClientHello& hello) { return ClientHello::deserialize(hello.serialize()); }
ServerHello over_wire(const ServerHello& hello) { return ServerHello::deserialize(hello.serialize()); }

// server_keys is declared before client and server, so it is initialized before their constructors
// read it; declaring it after them would have the constructors read it uninitialized.
struct Pair {
    KeyPair server_keys = Crypto::generate_sign_keypair();
    Session client;
    Session server;

    // A test that passes one list changes only the client's order, as in Pair({V1_0, V1_1}); the
    // server keeps kBoth.
    explicit Pair(Versions client_versions = kBoth, Versions server_versions = kBoth)
        : client(Role::CLIENT, pinned(server_keys.public_key), std::move(client_versions)),
          server(Role::SERVER, server_keys, std::move(server_versions)) {}

    // respond stops after the server's step, so a test can inspect or alter the ServerHello before
    // the client sees it; handshake runs all three steps.
    ServerHello respond() { return server.server_respond_to_handshake(over_wire(client.client_initiate_handshake())); }
    void handshake() { client.client_finalize_handshake(over_wire(respond())); }
};

// One payload from `from` arrives unchanged at `to`; returns its counter.
uint64_t deliver(Session& from, Session& to, uint16_t op_code) {
    const Payload sent = message(op_code);
    const Bytes packet = from.encrypt_payload(sent);
    const Payload received = to.decrypt_packet(packet);
    EXPECT_EQ(received.op_code, sent.op_code);
    EXPECT_EQ(received.parameters, sent.parameters);
    // On a fresh handshake the first packet in each direction carries 1.
    return packet_counter(packet);
}

// The 64 zero bytes never reach decryption: the check on the handshake throws first.
void expect_traffic_refused(Session& session) {
    EXPECT_ERROR(session.encrypt_payload(message(1)), LogicError, kSendRefused);
    EXPECT_ERROR(session.decrypt_packet(Bytes(64, 0)), LogicError, kReceiveRefused);
}

// A client run by hand against a server session, so that a test can seal
// packets with any counter it likes.
struct ManualClient {
    // A key-exchange pair rather than a signing pair, since only its public half goes into the
    // hello as the ephemeral key.
    KeyPair kx = Crypto::generate_kx_keypair();
    Crypto::SessionKeys keys;

    // The hello carries no identity, and the client's session keys come from its own ephemeral
    // pair and the server's ephemeral key in the reply.
    void connect(Session& server) {
        ClientHello hello;
        hello.supported_versions = kBoth;
        hello.ephemeral_pk = kx.public_key;
        const ServerHello reply = server.server_respond_to_handshake(hello);
        keys = Crypto::client_compute_session_keys(kx, reply.ephemeral_pk);
    }
    // Seals message 7 with keys.tx under any counter chosen by the caller, outside any Session's
    // own counting, so a test can offer 0, repeats and the largest values.
    Bytes seal(uint64_t counter) const { return Crypto::encrypt(message(7), counter, keys.tx); }
};

}  // namespace

TEST(SessionHandshake, CompletesFromHelloBytes) {
    for (bool with_identity : {false, true}) {
        SCOPED_TRACE(with_identity ? "with identity" : "anonymous");
        Pair pair;
        const KeyPair identity = Crypto::generate_sign_keypair();
        if (with_identity) pair.client.set_client_identity_key(identity);

        const ClientHello hello = pair.client.client_initiate_handshake();
        // An identity adds 96 bytes to the 39-byte hello: the identity key from offset 39 and its
        // signature from 71, the offsets ForgedIdentityProofIsRefused uses.
        EXPECT_EQ(hello.serialize().size(), with_identity ? 135u : 39u);
        EXPECT_EQ(hello.supported_versions, kBoth);
        EXPECT_FALSE(pair.client.is_handshake_complete());
        // No version is selected on the client until it finalizes the server's reply.
        EXPECT_FALSE(pair.client.get_selected_version());

        const ServerHello reply = pair.server.server_respond_to_handshake(over_wire(hello));
        EXPECT_TRUE(pair.server.is_handshake_complete());
        EXPECT_EQ(pair.server.get_selected_version(), V1_1);
        EXPECT_EQ(pair.server.has_peer_identity(), with_identity);
        if (with_identity) {
            EXPECT_EQ(pair.server.get_peer_identity()->data, identity.public_key.data);
        }
        // The server signs the bytes of its ephemeral key alone, so they must verify against the
        // server's public key.
        EXPECT_TRUE(Crypto::verify(reply.signature, reply.ephemeral_pk.data, pair.server_keys.public_key));

        pair.client.client_finalize_handshake(over_wire(reply));
        EXPECT_TRUE(pair.client.is_handshake_complete());
        EXPECT_EQ(pair.client.get_selected_version(), V1_1);
        // Only the server learns an identity; the reply gives the client none.
        EXPECT_FALSE(pair.client.has_peer_identity());

        // Each direction counts on its own: the client's two packets carry 1 and 2, and the
        // server's first carries 1.
        EXPECT_EQ(deliver(pair.client, pair.server, 0x0101), 1u);
        EXPECT_EQ(deliver(pair.client, pair.server, 0x0102), 2u);
        EXPECT_EQ(deliver(pair.server, pair.client, 0x0201), 1u);
    }
}

TEST(SessionHandshake, ReplacedIdentityIsTheOneProved) {
    Pair pair;
    pair.client.set_client_identity_key(Crypto::generate_sign_keypair());
    const KeyPair second = Crypto::generate_sign_keypair();
    // Only the identity set last before the hello is built is the one the server records.
    pair.client.set_client_identity_key(second);
    pair.handshake();
    EXPECT_EQ(pair.server.get_peer_identity()->data, second.public_key.data);
}

TEST(SessionHandshake, ClientPreferenceWins) {
    struct Case {
        Versions client, server;
        std::optional<uint16_t> selected;
    };
    // Selection takes the first entry of the client's list that the server also lists: {V1_0,
    // V1_1} against kBoth gives V1_0, while kBoth against {V1_0, V1_1} gives V1_1. No shared
    // entry, or an empty list on either side, throws.
    const Case cases[] = {
        {kBoth, kBoth, V1_1},
        {{V1_0, V1_1}, kBoth, V1_0},
        {kBoth, {V1_0, V1_1}, V1_1},
        {{V1_0}, kBoth, V1_0},
        {kBoth, {V1_0}, V1_0},
        {{V1_1}, {V1_0}, std::nullopt},
        {{}, kBoth, std::nullopt},
        {kBoth, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.client) + " vs " + ::testing::PrintToString(c.server));
        Pair pair(c.client, c.server);
        if (c.selected) {
            pair.handshake();
            EXPECT_EQ(pair.server.get_selected_version(), c.selected);
            EXPECT_EQ(pair.client.get_selected_version(), c.selected);
            continue;
        }
        // A failed match leaves the server with no version, not complete, and refusing traffic in
        // both directions.
        EXPECT_ERROR(pair.respond(), RuntimeError, "Client and server have no supported protocol versions in common.");
        EXPECT_FALSE(pair.server.get_selected_version());
        EXPECT_FALSE(pair.server.is_handshake_complete());
        expect_traffic_refused(pair.server);
    }
}

// The server has already chosen the version when it finds the proof bad.
TEST(SessionHandshake, ForgedIdentityProofIsRefused) {
    const KeyPair identity = Crypto::generate_sign_keypair();
    const KeyPair stranger = Crypto::generate_sign_keypair();
    // Offsets in a two-version hello with identity.
    constexpr size_t kEphemeral = 6, kIdentityKey = 39, kIdentitySig = 71;
    // The ephemeral key starts at 6; the identity key starts at 39, where the anonymous hello
    // ends, and the identity signature starts 32 bytes later at 71.
    const std::function<void(Bytes&)> forgeries[] = {
        [&](Bytes& wire) {  // signature over other bytes
            const Bytes other(32, 0x55);
            const Bytes sig = Crypto::sign(other, identity.private_key).data;
            std::copy(sig.begin(), sig.end(), wire.begin() + kIdentitySig);
        },
        [&](Bytes& wire) {  // someone else's identity key beside the genuine signature
            std::copy(stranger.public_key.data.begin(), stranger.public_key.data.end(), wire.begin() + kIdentityKey);
        },
        [&](Bytes& wire) { wire[kEphemeral] ^= 0x01; },  // ephemeral key swapped after signing
        [&](Bytes& wire) { wire[kIdentitySig + 10] ^= 0x80; },
    };
    for (size_t i = 0; i < std::size(forgeries); ++i) {
        SCOPED_TRACE("forgery " + std::to_string(i));
        Pair pair;
        pair.client.set_client_identity_key(identity);
        Bytes wire = pair.client.client_initiate_handshake().serialize();
        forgeries[i](wire);
        // Every forgery fails the identity check, which runs after the version is chosen and
        // before the identity is recorded or the handshake completes.
        EXPECT_ERROR(pair.server.server_respond_to_handshake(ClientHello::deserialize(wire)), RuntimeError,
                     "Client identity signature verification failed.");
        EXPECT_EQ(pair.server.get_selected_version(), V1_1);
        EXPECT_FALSE(pair.server.is_handshake_complete());
        EXPECT_FALSE(pair.server.has_peer_identity());
        expect_traffic_refused(pair.server);
    }
}

// A reply whose signature does not hold leaves the client waiting for a
// genuine one, with the server's version already taken over.
TEST(SessionHandshake, ForgedServerReplyIsRefused) {
    const KeyPair stranger = Crypto::generate_sign_keypair();
    const std::function<void(Bytes&)> forgeries[] = {
        [](Bytes& wire) { wire[2] ^= 0x01; },   // ephemeral key
        [](Bytes& wire) { wire[97] ^= 0x40; },  // signature
        [&](Bytes& wire) {                      // signed by another key
            // Bytes 2 to 33 are the reply's ephemeral key and the signature starts at 34, so byte
            // 97 in the second forgery falls inside the signature.
            const Bytes key(wire.begin() + 2, wire.begin() + 34);
            const Bytes sig = Crypto::sign(key, stranger.private_key).data;
            std::copy(sig.begin(), sig.end(), wire.begin() + 34);
        },
    };
    for (size_t i = 0; i < std::size(forgeries); ++i) {
        SCOPED_TRACE("forgery " + std::to_string(i));
        // The client prefers V1_0, so the version kept after a refused reply is the one the reply
        // carried.
        Pair pair({V1_0, V1_1});
        const ServerHello genuine = pair.respond();
        Bytes wire = genuine.serialize();
        forgeries[i](wire);
        EXPECT_ERROR(pair.client.client_finalize_handshake(ServerHello::deserialize(wire)), RuntimeError,
                     "Server's signature for its ephemeral key is invalid.");
        EXPECT_EQ(pair.client.get_selected_version(), V1_0);
        EXPECT_FALSE(pair.client.is_handshake_complete());
        expect_traffic_refused(pair.client);

        // The genuine reply still completes the handshake afterwards, so a refused reply uses
        // nothing up.
        pair.client.client_finalize_handshake(genuine);
        EXPECT_EQ(deliver(pair.client, pair.server, 3), 1u);
        EXPECT_EQ(deliver(pair.server, pair.client, 4), 1u);
    }
}

TEST(SessionHandshake, ClientPinningAnotherKeyRefusesTheServer) {
    const KeyPair server_keys = Crypto::generate_sign_keypair();
    Session server(Role::SERVER, server_keys, kBoth);
    Session client(Role::CLIENT, pinned(Crypto::generate_sign_keypair().public_key), kBoth);
    const ServerHello reply = server.server_respond_to_handshake(over_wire(client.client_initiate_handshake()));
    EXPECT_ERROR(client.client_finalize_handshake(over_wire(reply)), RuntimeError,
                 "Server's signature for its ephemeral key is invalid.");
    // The version is taken over before the signature check fails, so it reads V1_1 though the
    // handshake is refused.
    EXPECT_EQ(client.get_selected_version(), V1_1);
    EXPECT_FALSE(client.is_handshake_complete());
}

// The version is checked first: a reply with a version the client lacks is
// refused for that, whatever its signature, and the version stays unset.
// The signature covers only the ephemeral key, so a rewritten version
// alone still carries a valid signature.
TEST(SessionHandshake, UnlistedVersionIsRefusedBeforeTheSignature) {
    struct Case {
        Versions client;
        uint16_t selected;
    };
    // Three ways a version can be unlisted: the client offers only V1_0 and the reply names V1_1,
    // neither side lists 0x0200, and the client's list is empty.
    const Case cases[] = {{{V1_0}, V1_1}, {kBoth, 0x0200}, {{}, V1_0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.client));
        Pair pair(c.client);
        ClientHello hello = pair.client.client_initiate_handshake();
        hello.supported_versions = kBoth;  // so that the server answers at all
        ServerHello reply = pair.server.server_respond_to_handshake(hello);
        reply.selected_version = c.selected;
        // The first pass keeps the genuine signature; the second flips one signature byte, and the
        // version error still comes first with the version left unset.
        for (bool bad_signature : {false, true}) {
            if (bad_signature) reply.signature.data[0] ^= 0x01;
            EXPECT_ERROR(pair.client.client_finalize_handshake(over_wire(reply)), RuntimeError,
                         "Server selected a protocol version that the client does not support.");
            EXPECT_FALSE(pair.client.get_selected_version());
            EXPECT_FALSE(pair.client.is_handshake_complete());
        }
    }
}

TEST(SessionHandshake, LaterStepFailuresKeepEarlierEffects) {
    // The server's long-term pair is not a signing pair: refused at signing,
    // after the version is chosen.
    {
        // A key-exchange pair stands where a signing pair is needed; the client's empty KeyPair
        // does not matter because the server fails before any reply exists.
        Session server(Role::SERVER, Crypto::generate_kx_keypair(), kBoth);
        Session client(Role::CLIENT, KeyPair{}, kBoth);
        EXPECT_ERROR(server.server_respond_to_handshake(client.client_initiate_handshake()), InvalidArgument,
                     "Invalid private key size for signing.");
        EXPECT_EQ(server.get_selected_version(), V1_1);
        EXPECT_FALSE(server.is_handshake_complete());
    }
    // A low-order ephemeral key with a valid identity proof over it: the
    // identity is recorded before the key exchange fails.
    {
        const KeyPair identity = Crypto::generate_sign_keypair();
        ClientHello hello;
        hello.supported_versions = kBoth;
        hello.ephemeral_pk.data.assign(32, 0);
        hello.has_client_identity = true;
        hello.identity_pk = identity.public_key;
        hello.identity_sig = Crypto::sign(hello.ephemeral_pk.data, identity.private_key);
        Session server(Role::SERVER, Crypto::generate_sign_keypair(), kBoth);
        EXPECT_ERROR(server.server_respond_to_handshake(over_wire(hello)), RuntimeError,
                     "Failed to compute server session keys.");
        EXPECT_EQ(server.get_selected_version(), V1_1);
        // The identity was recorded from its proof before the key exchange threw, so it survives
        // the failure.
        EXPECT_EQ(server.get_peer_identity()->data, identity.public_key.data);
        EXPECT_FALSE(server.is_handshake_complete());
        expect_traffic_refused(server);
    }
    // The same on the client: a genuinely signed low-order server key.
    {
        Pair pair;
        ServerHello reply = pair.respond();
        reply.ephemeral_pk.data.assign(32, 0);
        // Re-signing with the server's own private key keeps the signature genuine, so the failure
        // comes from computing the keys, not from the signature check.
        reply.signature = Crypto::sign(reply.ephemeral_pk.data, pair.server_keys.private_key);
        EXPECT_ERROR(pair.client.client_finalize_handshake(over_wire(reply)), RuntimeError,
                     "Failed to compute client session keys.");
        EXPECT_EQ(pair.client.get_selected_version(), V1_1);
        EXPECT_FALSE(pair.client.is_handshake_complete());
        expect_traffic_refused(pair.client);
    }
    // An identity pair that cannot sign fails the hello after the ephemeral
    // pair is made, so finalize moves on to its version check.
    {
        Session client(Role::CLIENT, KeyPair{}, kBoth);
        client.set_client_identity_key(Crypto::generate_kx_keypair());
        EXPECT_ERROR(client.client_initiate_handshake(), InvalidArgument, "Invalid private key size for signing.");
        ServerHello reply;
        // 0x0200 is on neither list, so getting the version message rather than the order message
        // shows that the failed hello still left an ephemeral pair behind.
        reply.selected_version = 0x0200;
        EXPECT_ERROR(client.client_finalize_handshake(reply), RuntimeError,
                     "Server selected a protocol version that the client does not support.");
    }
}

TEST(Session, RefusesCallsInTheWrongRoleOrOrder) {
    Pair pair;
    Session& client = pair.client;
    Session& server = pair.server;
    // Contents that would fail later checks, to show the role or order check comes first.
    ServerHello unlisted;
    unlisted.selected_version = 0x0200;
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { server.set_client_identity_key(Crypto::generate_sign_keypair()); },
         "Only clients can set an identity key."},
        {[&] { server.client_initiate_handshake(); }, "Only clients can initiate a handshake."},
        {[&] { client.server_respond_to_handshake(ClientHello{}); }, "Only servers can respond to a handshake."},
        {[&] { server.client_finalize_handshake(unlisted); }, "Only clients can finalize a handshake."},
        {[&] { client.client_finalize_handshake(unlisted); }, "client_initiate_handshake must be called first."},
        {[&] { client.encrypt_payload(message(1)); }, kSendRefused},
        {[&] { server.encrypt_payload(message(1)); }, kSendRefused},
        {[&] { client.decrypt_packet(Bytes{}); }, kReceiveRefused},
        {[&] { server.decrypt_packet(Bytes{}); }, kReceiveRefused},
    };
    // Every call throws LogicError with its own text, and none of them selects a version on the
    // server.
    for (const auto& [call, text] : cases) EXPECT_ERROR(call(), LogicError, text);
    EXPECT_FALSE(server.get_selected_version());

    // None of the refused sends counted.
    pair.handshake();
    EXPECT_EQ(deliver(client, server, 1), 1u);
    EXPECT_EQ(deliver(server, client, 1), 1u);
}

TEST(SessionCounters, OlderPacketAfterNewerIsRefused) {
    Pair pair;
    pair.handshake();
    std::vector<Bytes> packets;
    for (int i = 1; i <= 6; ++i) packets.push_back(pair.client.encrypt_payload(message(static_cast<uint16_t>(i))));
    // Only the highest counter accepted so far matters: after 5, counters 3 and 4 are refused and
    // 6 passes, while skipping from 1 to 5 is allowed.
    EXPECT_EQ(pair.server.decrypt_packet(packets[0]).op_code, 1);
    EXPECT_EQ(pair.server.decrypt_packet(packets[4]).op_code, 5);  // a gap is fine
    EXPECT_ERROR(pair.server.decrypt_packet(packets[2]), RuntimeError, kReplay);
    EXPECT_ERROR(pair.server.decrypt_packet(packets[3]), RuntimeError, kReplay);
    EXPECT_EQ(pair.server.decrypt_packet(packets[5]).op_code, 6);
}

TEST(SessionCounters, SamePacketTwiceIsRefusedOnce) {
    Pair pair;
    pair.handshake();
    for (Session* receiver : {&pair.server, &pair.client}) {
        // Both directions are run; the sender is whichever session is not receiving.
        Session& sender = receiver == &pair.server ? pair.client : pair.server;
        const Bytes first = sender.encrypt_payload(message(1));
        receiver->decrypt_packet(first);
        EXPECT_ERROR(receiver->decrypt_packet(first), RuntimeError, kReplay);
        // The refused repeat did not move the counter: the next packet carries 2 and is accepted.
        EXPECT_EQ(deliver(sender, *receiver, 2), 2u);
    }
}

// Counters compare as unsigned 64-bit numbers, and 0 is never accepted.
TEST(SessionCounters, HandSealedCounters) {
    Session server(Role::SERVER, Crypto::generate_sign_keypair(), kBoth);
    ManualClient client;
    client.connect(server);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Trace: 0 is refused with nothing seen yet; 1 passes and its repeat fails; 0x8000000000000000
    // passes, and 2 is then refused, which holds only under unsigned comparison, since as a signed
    // number 0x8000000000000000 is negative; kMax - 1 and kMax pass, then kMax and 0 are refused.
    const std::pair<uint64_t, bool> steps[] = {
        {0, false}, {1, true}, {1, false}, {0x8000000000000000ull, true}, {2, false},
        {kMax - 1, true}, {kMax, true}, {kMax, false}, {0, false},
    };
    for (const auto& [counter, accepted] : steps) {
        SCOPED_TRACE("counter " + std::to_string(counter));
        if (accepted) {
            EXPECT_EQ(server.decrypt_packet(client.seal(counter)).op_code, 7);
        } else {
            EXPECT_ERROR(server.decrypt_packet(client.seal(counter)), RuntimeError, kReplay);
        }
    }
}

// An altered packet is refused before its counter is believed: the genuine
// packet with that counter still gets through afterwards.
TEST(SessionPackets, AlteredPacketsAreRefusedWithoutEffect) {
    Pair pair;
    pair.handshake();
    Pair other;
    other.handshake();
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> alter;
        const char* text;
    };
    // Byte 0 lies in the nonce, bytes 12 to 19 hold the counter and byte 20 starts the ciphertext.
    // Setting the counter to its maximum would make every later packet fail as a replay if it were
    // believed. The last two cases send well-formed packets sealed under other keys: another
    // session's, and the server's own sending keys.
    const Case cases[] = {
        {"nonce", [](Bytes p) { p[0] ^= 0x01; return p; }, kBadTag},
        {"counter", [](Bytes p) { p[19] ^= 0x01; return p; }, kBadTag},
        {"counter raised", [](Bytes p) { std::fill(p.begin() + 12, p.begin() + 20, 0xFF); return p; }, kBadTag},
        {"ciphertext", [](Bytes p) { p[20] ^= 0x80; return p; }, kBadTag},
        {"tag", [](Bytes p) { p.back() ^= 0x01; return p; }, kBadTag},
        {"cut by one", [](Bytes p) { p.pop_back(); return p; }, kBadTag},
        {"extended", [](Bytes p) { p.push_back(0); return p; }, kBadTag},
        {"header only", [](Bytes p) { p.resize(35); return p; }, "Packet too small to be valid."},
        {"empty", [](Bytes) { return Bytes{}; }, "Packet too small to be valid."},
        {"other session", [&](Bytes) { return other.client.encrypt_payload(message(9)); }, kBadTag},
        {"reflected", [&](Bytes) { return pair.server.encrypt_payload(message(9)); }, kBadTag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round seals a fresh genuine packet with a higher counter than any accepted so far;
        // accepting it after the refusal shows the refusal left the counter where it was.
        const Bytes genuine = pair.client.encrypt_payload(message(5));
        EXPECT_ERROR(pair.server.decrypt_packet(c.alter(genuine)), RuntimeError, c.text);
        EXPECT_EQ(pair.server.decrypt_packet(genuine).op_code, 5);
    }
}

TEST(Session, WipedKeysRefuseTrafficAndKeepTheRest) {
    Pair pair;
    pair.client.set_client_identity_key(Crypto::generate_sign_keypair());
    pair.handshake();
    const Bytes to_server = pair.client.encrypt_payload(message(1));
    const Bytes to_client = pair.server.encrypt_payload(message(1));
    for (Session* session : {&pair.client, &pair.server}) {
        session->wipe_keys();
        session->wipe_keys();  // nothing left to wipe the second time
        // Wiping keeps the handshake state and the version; only traffic is refused.
        EXPECT_TRUE(session->is_handshake_complete());
        EXPECT_EQ(session->get_selected_version(), V1_1);
        EXPECT_ERROR(session->encrypt_payload(message(1)), LogicError, kSendRefused);
    }
    // Packets sealed before the wipe can no longer be opened.
    EXPECT_ERROR(pair.server.decrypt_packet(to_server), LogicError, kReceiveRefused);
    EXPECT_ERROR(pair.client.decrypt_packet(to_client), LogicError, kReceiveRefused);
    // The peer identity outlives the wipe.
    EXPECT_TRUE(pair.server.has_peer_identity());
}

// A second handshake on the same sessions swaps the keys and keeps counting.
TEST(SessionHandshake, RepeatedHandshakeKeepsCounters) {
    Pair pair;
    pair.handshake();
    deliver(pair.client, pair.server, 1);
    // Sealed under the first keys with counter 2, then left behind by the second handshake.
    const Bytes stale = pair.client.encrypt_payload(message(2));
    pair.handshake();
    EXPECT_ERROR(pair.server.decrypt_packet(stale), RuntimeError, kBadTag);
    // The client's counter carries on from 2 to 3 across the new handshake, while the server,
    // which has sent nothing yet, starts at 1.
    EXPECT_EQ(deliver(pair.client, pair.server, 3), 3u);
    EXPECT_EQ(deliver(pair.server, pair.client, 4), 1u);
}

TEST(Session, MovedSessionCarriesOn) {
    Pair pair;
    pair.handshake();
    deliver(pair.client, pair.server, 1);
    // The moved-to session keeps keys and counters: the client's next packet carries 2 and the
    // server's first reply carries 1.
    Session moved(std::move(pair.server));
    EXPECT_TRUE(moved.is_handshake_complete());
    EXPECT_EQ(deliver(pair.client, moved, 2), 2u);
    EXPECT_EQ(deliver(moved, pair.client, 3), 1u);
}

// What a connection costs in secure memory: the server's signing pair is
// shared, not copied, and each end keeps one slot for its session keys;
// the ephemeral secrets are gone once the keys exist.
TEST(SessionSecrets, OneSlotPerEndAfterTheHandshake) {
    // One shared KeyPair serves two servers, and building the three sessions takes no slot.
    const auto server_keys = std::make_shared<const KeyPair>(Crypto::generate_sign_keypair());
    const size_t before = secure_arena_stats().slots_in_use;
    Session client(Role::CLIENT, pinned(server_keys->public_key), kBoth);
    Session server(Role::SERVER, server_keys, kBoth);
    Session other_server(Role::SERVER, server_keys, kBoth);
    EXPECT_EQ(secure_arena_stats().slots_in_use, before);

    client.client_finalize_handshake(server.server_respond_to_handshake(client.client_initiate_handshake()));
    // Exactly two more slots, one per end; an ephemeral secret still held would show as an extra
    // slot.
    EXPECT_EQ(secure_arena_stats().slots_in_use, before + 2);
    deliver(client, server, 1);
    deliver(server, client, 2);

    server.wipe_keys();
    client.wipe_keys();
    // wipe_keys on both ends gives both slots back.
    EXPECT_EQ(secure_arena_stats().slots_in_use, before);
}
