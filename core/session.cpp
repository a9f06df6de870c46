/*
 * Runs one end of the handshake and then seals and opens packets. A client calls
 * client_initiate_handshake, which makes an ephemeral pair and optionally signs its public key
 * with an identity key; the server answers with server_respond_to_handshake, which negotiates the
 * version, checks that signature, signs its own ephemeral key with its long-term key and derives
 * keys; the client ends with client_finalize_handshake, which checks the version and signature and
 * derives its keys. Each step checks the role. Keys sit in session_keys_ as rx then tx; sent
 * counters rise from 1 and received ones must rise strictly.
 */
#include "core/session.h"

#include <algorithm>

#include "core/exceptions.h"

namespace Tamvix {

// Wraps the pair in a shared pointer, so both constructors store it the same way.
Session::Session(Role role, KeyPair long_term_keys, std::vector<uint16_t> supported_versions)
    : Session(role, std::make_shared<const KeyPair>(std::move(long_term_keys)), std::move(supported_versions)) {}

Session::Session(Role role, std::shared_ptr<const KeyPair> long_term_keys, std::vector<uint16_t> supported_versions)
    : role_(role), supported_versions_(std::move(supported_versions)), long_term_keys_(std::move(long_term_keys)) {
    // Only the shared-pointer constructor can receive a null pair.
    if (!long_term_keys_) throw InvalidArgument("A session needs a long-term key pair.");
}

Session::~Session() { wipe_keys(); }

void Session::set_client_identity_key(KeyPair identity) {
    if (role_ != Role::CLIENT) throw LogicError("Only clients can set an identity key.");
    client_identity_ = std::move(identity);
}

ClientHello Session::client_initiate_handshake() {
    if (role_ != Role::CLIENT) throw LogicError("Only clients can initiate a handshake.");
    // A second call replaces the earlier ephemeral pair, so only the latest hello can be
    // finalized.
    ephemeral_keys_ = std::make_unique<KeyPair>(Crypto::generate_kx_keypair());

    ClientHello hello;
    hello.supported_versions = supported_versions_;
    hello.ephemeral_pk = ephemeral_keys_->public_key;
    if (client_identity_) {
        hello.has_client_identity = true;
        hello.identity_pk = client_identity_->public_key;
        // The signature covers this handshake's ephemeral key, tying the identity to this
        // connection.
        hello.identity_sig = Crypto::sign(ephemeral_keys_->public_key.data, client_identity_->private_key);
    }
    return hello;
}

ServerHello Session::server_respond_to_handshake(const ClientHello& hello) {
    if (role_ != Role::SERVER) throw LogicError("Only servers can respond to a handshake.");
    // The client's order of preference decides.
    const std::optional<uint16_t> version = VersionNegotiator::negotiate(hello.supported_versions, supported_versions_);
    if (!version) throw RuntimeError("Client and server have no supported protocol versions in common.");
    selected_version_ = version;

    // The identity is self-asserted: the signature proves only that the
    // client holds its private key. Whether it is welcome is the
    // application's decision.
    if (hello.has_client_identity) {
        if (!Crypto::verify(hello.identity_sig, hello.ephemeral_pk.data, hello.identity_pk))
            throw RuntimeError("Client identity signature verification failed.");
        peer_identity_ = hello.identity_pk;
    }

    ephemeral_keys_ = std::make_unique<KeyPair>(Crypto::generate_kx_keypair());
    Signature signature = Crypto::sign(ephemeral_keys_->public_key.data, long_term_keys_->private_key);
    SecureBuffer keys;
    // Keys are derived into a local buffer and moved in afterwards, so session_keys_ stays empty
    // if derivation throws.
    Crypto::server_session_keys_into(*ephemeral_keys_, hello.ephemeral_pk, keys);
    session_keys_ = std::move(keys);

    ServerHello reply;
    reply.selected_version = *version;
    // The public key is moved out only after it was signed above, because the pair is dropped
    // right after.
    reply.ephemeral_pk = std::move(ephemeral_keys_->public_key);
    reply.signature = std::move(signature);
    // The ephemeral secret has done its work: it goes as soon as the keys
    // exist, not with the session.
    ephemeral_keys_.reset();
    handshake_complete_ = true;
    return reply;
}

void Session::client_finalize_handshake(const ServerHello& hello) {
    if (role_ != Role::CLIENT) throw LogicError("Only clients can finalize a handshake.");
    // The ephemeral pair is also reset once finalization succeeds, so finalizing twice is refused
    // here.
    if (!ephemeral_keys_) throw LogicError("client_initiate_handshake must be called first.");
    if (std::find(supported_versions_.begin(), supported_versions_.end(), hello.selected_version) ==
        supported_versions_.end())
        throw RuntimeError("Server selected a protocol version that the client does not support.");
    // Set before the signature check: a failed check leaves it in place.
    selected_version_ = hello.selected_version;

    // The client checks against its long-term public key, the server key it accepts.
    if (!Crypto::verify(hello.signature, hello.ephemeral_pk.data, long_term_keys_->public_key))
        throw RuntimeError("Server's signature for its ephemeral key is invalid.");
    SecureBuffer keys;
    Crypto::client_session_keys_into(*ephemeral_keys_, hello.ephemeral_pk, keys);
    session_keys_ = std::move(keys);
    ephemeral_keys_.reset();
    handshake_complete_ = true;
}

bool Session::is_handshake_complete() const { return handshake_complete_; }

std::optional<uint16_t> Session::get_selected_version() const { return selected_version_; }

bool Session::has_peer_identity() const { return peer_identity_.has_value(); }

std::optional<PublicKey> Session::get_peer_identity() const { return peer_identity_; }

// After wipe_keys() the completion flag stays set but no keys remain.
bool Session::keys_ready() const { return handshake_complete_ && !session_keys_.empty(); }

std::vector<uint8_t> Session::encrypt_payload(const Payload& payload) {
    std::vector<uint8_t> packet(Crypto::packet_size(payload));
    encrypt_payload_into(payload, packet.data());
    return packet;
}

void Session::encrypt_payload_into(const Payload& payload, uint8_t* out) {
    encrypt_payload_into(PayloadParts::of(payload), out);
}

void Session::encrypt_payload_into(const PayloadParts& parts, uint8_t* out) {
    if (!keys_ready()) throw LogicError("Handshake must be complete before sending data.");
    // The counter is raised before use, so counter 0 is never sent; that matters because
    // last_received_counter_ starts at 0 and a peer refuses any counter not above it.
    ++send_counter_;
    Crypto::encrypt_into(parts, send_counter_, tx_key(), out);
}

Payload Session::decrypt_packet(const std::vector<uint8_t>& packet) { return decrypt_packet(packet.data(), packet.size()); }

Payload Session::decrypt_packet(const uint8_t* packet, size_t size) {
    if (!keys_ready()) throw LogicError("Handshake must be complete before receiving data.");
    // Every opened packet passes through accept_counter before its payload is returned.
    return accept_counter(Crypto::decrypt(packet, size, rx_key()));
}

Payload Session::decrypt_packet_in_place(uint8_t* packet, size_t size) {
    if (!keys_ready()) throw LogicError("Handshake must be complete before receiving data.");
    return accept_counter(Crypto::decrypt_in_place(packet, size, rx_key()));
}

Payload Session::accept_counter(Crypto::DecryptedResult result) {
    // With a last counter of 5, a packet carrying 5 is refused and 7 is accepted and becomes the
    // last; a late 6 is then refused.
    if (result.counter <= last_received_counter_) throw RuntimeError("Counter mismatch. Possible replay attack.");
    last_received_counter_ = result.counter;
    return std::move(result.payload);
}

// Releasing a SecureBuffer wipes it.
void Session::wipe_keys() {
    // Clearing the buffer wipes the rx and tx keys before freeing them.
    session_keys_.clear();
    ephemeral_keys_.reset();
}

}  // namespace Tamvix
