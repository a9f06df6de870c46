// Session: one end of one connection. Runs that end's half of the
// handshake, holds the negotiated version and keys, and turns payloads
// into packets and back with replay protection. No network, clock or lock:
// the owner serialises calls that change the same fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/crypto.h"
#include "core/handshake.h"

namespace Tamvix {

enum class Role : int32_t { CLIENT = 0, SERVER = 1 };

class Session {
public:
    // For a server, the long-term pair is its Ed25519 signing pair; for a
    // client, its public key is the server key the client accepts.
    Session(Role role, KeyPair long_term_keys, std::vector<uint16_t> supported_versions);
    // The same with a long-term pair shared by many sessions, as a server
    // shares its signing pair: one secure copy however many connections.
    Session(Role role, std::shared_ptr<const KeyPair> long_term_keys, std::vector<uint16_t> supported_versions);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = default;
    // Movable into a table, not assignable: assignment would drop keys unwiped.
    Session& operator=(Session&&) = delete;

    void set_client_identity_key(KeyPair identity);

    ClientHello client_initiate_handshake();
    ServerHello server_respond_to_handshake(const ClientHello& hello);
    void client_finalize_handshake(const ServerHello& hello);

    bool is_handshake_complete() const;
    std::optional<uint16_t> get_selected_version() const;
    bool has_peer_identity() const;
    std::optional<PublicKey> get_peer_identity() const;

    // The first packet carries counter 1.
    std::vector<uint8_t> encrypt_payload(const Payload& payload);
    // Refuses a counter not above the last accepted one; gaps are allowed.
    Payload decrypt_packet(const std::vector<uint8_t>& packet);

    // The same over buffers the caller owns; `out` holds
    // Crypto::packet_size(payload) bytes.
    void encrypt_payload_into(const Payload& payload, uint8_t* out);
    // A payload in parts; `out` holds Crypto::packet_size(parts) bytes.
    void encrypt_payload_into(const PayloadParts& parts, uint8_t* out);
    Payload decrypt_packet(const uint8_t* packet, size_t size);
    // Opens the packet in its own buffer, leaving that buffer scrambled.
    Payload decrypt_packet_in_place(uint8_t* packet, size_t size);

    // Zeroes and drops the session keys and the ephemeral pair.
    void wipe_keys();

private:
    bool keys_ready() const;
    Payload accept_counter(Crypto::DecryptedResult result);
    const uint8_t* rx_key() const { return session_keys_.data(); }
    const uint8_t* tx_key() const { return session_keys_.data() + Crypto::key_size; }

    Role role_;
    bool handshake_complete_ = false;
    std::optional<uint16_t> selected_version_;
    std::vector<uint16_t> supported_versions_;
    std::shared_ptr<const KeyPair> long_term_keys_;
    // Lives only from the hello until the session keys are derived.
    std::unique_ptr<KeyPair> ephemeral_keys_;
    // rx then tx, in secure memory; empty until the handshake completes.
    SecureBuffer session_keys_;
    std::optional<KeyPair> client_identity_;
    std::optional<PublicKey> peer_identity_;
    uint64_t send_counter_ = 0;
    uint64_t last_received_counter_ = 0;
};

}  // namespace Tamvix
