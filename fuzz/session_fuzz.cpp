// Session::decrypt_packet on a completed client/server pair that lives
// for the whole run. The first byte picks the mode:
//   0: the rest is a packet from the wire; both ends must refuse it with
//      a too-small or tag failure (nobody without the keys can forge one),
//      or as a replay when the fuzzer echoes a genuine packet it saw in a
//      comparison;
//   1: the rest is a payload sent one way (bit 2 of the first byte picks
//      which); the other end must read it exactly, and once only;
//   2: the rest is a payload whose packet is altered by the rest's first
//      bytes; the alteration must be refused and leave the receiver able
//      to take the genuine packet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/session.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kBadTag = "Failed to decrypt message. Authentication tag may be invalid.";
const std::string kTooSmall = "Packet too small to be valid.";
const std::string kReplay = "Counter mismatch. Possible replay attack.";

KeyPair signing_pair() {
    if (Crypto::init() != 0) __builtin_trap();
    return Crypto::generate_sign_keypair();
}

KeyPair pinned(const PublicKey& server_key) {
    KeyPair pair;
    pair.public_key = server_key;
    return pair;
}

// The pair shakes hands once, through the hello bytes, with a client identity.
struct Link {
    KeyPair server_keys = signing_pair();
    Session client{Role::CLIENT, pinned(server_keys.public_key), SUPPORTED_VERSIONS};
    Session server{Role::SERVER, server_keys, SUPPORTED_VERSIONS};

    Link() {
        client.set_client_identity_key(Crypto::generate_sign_keypair());
        const ClientHello hello = ClientHello::deserialize(client.client_initiate_handshake().serialize());
        const ServerHello reply = ServerHello::deserialize(server.server_respond_to_handshake(hello).serialize());
        client.client_finalize_handshake(reply);
    }
};

Link& link() {
    static Link instance;
    return instance;
}

// Runs the decryption and returns the failure text; traps on success or on
// a failure of any other type (which escapes and ends the run).
std::string refusal(Session& receiver, const Bytes& packet) {
    try {
        receiver.decrypt_packet(packet);
    } catch (const RuntimeError& error) {
        return error.what();
    }
    __builtin_trap();
}

Payload payload_of(const uint8_t* data, size_t size) {
    Payload payload;
    if (size >= 1) payload.op_code = static_cast<uint16_t>(data[0] << 8);
    if (size >= 2) payload.op_code |= data[1];
    if (size > 2) payload.parameters.assign(data + 2, data + size);
    return payload;
}

void check_exact(const Payload& sent, const Payload& received) {
    if (received.op_code != sent.op_code || received.parameters != sent.parameters) __builtin_trap();
}

void wire_packet(const Bytes& packet) {
    for (Session* receiver : {&link().client, &link().server}) {
        const std::string text = refusal(*receiver, packet);
        if (text != kBadTag && text != kTooSmall && text != kReplay) __builtin_trap();
    }
}

// Every send goes through here, so that each end's counters are known:
// each packet carries the one after the last.
Bytes seal(bool from_server, const Payload& payload) {
    static uint64_t last_counter[2] = {0, 0};
    const Bytes packet = (from_server ? link().server : link().client).encrypt_payload(payload);
    uint64_t counter = 0;
    for (size_t i = 12; i < 20; ++i) counter = (counter << 8) | packet[i];
    if (packet.size() != payload.parameters.size() + 38 || counter != ++last_counter[from_server]) __builtin_trap();
    return packet;
}

void round_trip(bool from_server, const uint8_t* data, size_t size) {
    Session& receiver = from_server ? link().client : link().server;
    const Payload sent = payload_of(data, size);
    const Bytes packet = seal(from_server, sent);
    check_exact(sent, receiver.decrypt_packet(packet));
    if (refusal(receiver, packet) != kReplay) __builtin_trap();
}

// Up to four (position, xor) pairs from the front of the input alter the
// packet. Positions below 128 count from the start, the others from the
// end, so that the header and the tag are both in reach of any size.
void altered(const uint8_t* data, size_t size) {
    const Payload sent = payload_of(data, size);
    const Bytes genuine = seal(false, sent);
    Bytes packet = genuine;
    for (size_t i = 0; i + 1 < size && i < 8; i += 2) {
        const size_t at = data[i] < 128 ? data[i] % packet.size() : packet.size() - 1 - (data[i] - 128) % packet.size();
        packet[at] ^= data[i + 1] != 0 ? data[i + 1] : 1;
    }
    if (packet == genuine) packet.back() ^= 1;  // pairs that cancelled out
    if (refusal(link().server, packet) != kBadTag) __builtin_trap();
    check_exact(sent, link().server.decrypt_packet(genuine));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    switch (mode % 3) {
        case 0: wire_packet(Bytes(data + 1, data + size)); break;
        case 1: round_trip((mode & 4) != 0, data + 1, size - 1); break;
        default: altered(data + 1, size - 1); break;
    }
    return 0;
}
