// What the client sends: packets sealed under the send lock and written
// after it, requests with their waits, and the streams it opens or accepts.
#include <utility>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "net/client/client_core.h"

namespace Tamvix::net {

// A client that was ready still hands its packets to the connection once
// its own close has begun: the closing connection refuses them, and the
// send reports that, as it reports any connection that closes under it.
// The session has its keys from ready on.
bool ClientCore::ready_to_send() const {
    return phase_ == ClientPhase::ready || (phase_ == ClientPhase::closing && session_->is_handshake_complete());
}

bool ClientCore::over_limit(size_t parameters_size) const {
    const MessageLimitConfig& limits = config_.message_limits;
    return limits.enabled && limits.max_decrypted_payload != 0 && parameters_size > limits.max_decrypted_payload;
}

void ClientCore::send(const Payload& payload) { transmit(PayloadParts::of(payload)); }

void ClientCore::transmit(const PayloadParts& payload) {
    if (write_packet(payload)) {
        outgoing_->flush();
        return;
    }
    // The connection closes: the server could no longer read the packet.
    failure_log_.report(std::string("Error sending packet: ") + connection_closing().what());
}

// Counter and sealing in one step under the send lock, so packets leave in
// order; false when the connection takes no more.
bool ClientCore::write_packet(const PayloadParts& payload) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!ready_to_send()) throw LogicError("Session not ready for sending data.");
    if (over_limit(payload.parameters_size())) throw LogicError("Payload exceeds max_decrypted_payload limit.");
    return outgoing_->append_data(Crypto::packet_size(payload),
                                  [&](uint8_t* packet) { session_->encrypt_payload_into(payload, packet); });
}

// Stored only while ready, under the send lock (see send_mutex_); a
// refused request leaves nothing.
ClientCore::Pending::Request ClientCore::start_request(const Payload& payload, ResponseWaiter* waiter) {
    Pending::Request request;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (!ready_to_send()) throw LogicError("Session not ready for sending requests.");
        request = waiter ? pending_.add(kConnection, *waiter) : pending_.add(kConnection);
    }
    try {
        transmit(request_parts(request.id, payload));
    } catch (...) {
        pending_.forget(kConnection, request.id);
        throw;
    }
    return request;
}

std::future<Payload> ClientCore::async_request(const Payload& payload) {
    return start_request(payload).response;
}

Payload ClientCore::sync_request(const Payload& payload) { return sync_request(payload, {}); }

Payload ClientCore::sync_request(const Payload& payload, const WaitHook& on_wait) {
    // Only the client thread can deliver the response: waiting there would be forever.
    if (on_client_thread()) throw LogicError("Synchronous requests cannot be made from the client thread.");
    ResponseWaiter waiter;
    const uint32_t id = start_request(payload, &waiter).id;
    return waiter.await(on_wait, [&] { pending_.give_up(kConnection, id); });
}

void ClientCore::send_response(uint32_t request_id, const Payload& payload) {
    transmit(response_parts(config_.opcodes.RESPONSE, request_id, payload));
}

// The stream's own end and cancel, once sent, may let it leave the table;
// its handlers go after the anchor's lock, since they may own this client.
Stream::SendFunction ClientCore::stream_sender(Streams::Slot slot) {
    return [anchor = anchor_, slot](Payload payload) {
        Streams::Leaving leaving;
        anchor->with_endpoint("Client is no longer available.", [&](ClientCore& client) {
            client.send(payload);
            client.streams_.sent(kConnection, slot, payload.op_code, leaving);
        });
    };
}

std::shared_ptr<Stream> ClientCore::start_stream() { return open_stream(std::nullopt); }

std::shared_ptr<Stream> ClientCore::start_stream(uint16_t stream_op_code) { return open_stream(stream_op_code); }

// Stored only while ready, under the send lock (see send_mutex_); a
// refused start leaves nothing.
std::shared_ptr<Stream> ClientCore::open_stream(std::optional<uint16_t> op_code) {
    const Streams::Slot slot = streams_.own_slot();
    auto stream = std::make_shared<Stream>(slot.stream_id, stream_sender(slot), op_code);
    std::optional<uint16_t> version;
    Streams::Leaving leaving;  // outlives the lock below
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (!ready_to_send()) throw LogicError("Session not ready for sending data.");
        version = session_->get_selected_version();
        if (!streams_.add(kConnection, slot, stream, leaving)) throw RuntimeError(too_many_streams_text);
    }
    try {
        send(stream_start_payload(config_.opcodes.STREAM_START, slot.stream_id, op_code, version));
    } catch (...) {
        streams_.forget(kConnection, slot);
        throw;
    }
    return stream;
}

}  // namespace Tamvix::net
