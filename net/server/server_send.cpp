// What the server sends: packets sealed under the records lock and written
// by the network thread, requests with their waits, and the streams it
// opens or accepts.
#include <utility>

#include "core/exceptions.h"
#include "net/server/server_core.h"

namespace Tamvix::net {

// Under records_mutex_: the record when it has a ready session that the
// send reaches, else null.
ConnectionRecord* ServerCore::ready_record(ConnectionRecord* record, Reach reach) {
    if (record == nullptr || !record->ready()) return nullptr;
    if (reach == Reach::anonymous_session && record->phase != Phase::anonymous) return nullptr;
    return record;
}

// Taking the next counter and sealing the packet into the connection's
// writer is one step under the records lock, so packets leave in order.
// The write itself comes after the lock: the caller's own when the writer
// is idle, else the one under way takes the packet along. `known` is the
// connection's record when the caller holds it (a handler's answer), and
// then it is not looked up again.
void ServerCore::transmit(connection_hdl hdl, ConnectionRecord* known, const PayloadParts& payload, Reach reach) {
    std::shared_ptr<FrameWriter> writer;
    std::string source;  // whom the line counts against, when there is one
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        ConnectionRecord* record = ready_record(known != nullptr ? known : records_.find(hdl), reach);
        if (record == nullptr) throw LogicError(not_ready_text(reach));
        Session& session = *record->session;
        const bool taken = record->outgoing->append_data(Crypto::packet_size(payload), [&](uint8_t* packet) {
            session.encrypt_payload_into(payload, packet);
        });
        if (taken)
            writer = record->outgoing;
        else
            source = line_source(*record);
    }
    if (writer) {
        writer->flush();
        return;
    }
    // The connection closes: its peer could no longer read the packet.
    failure_log_.report(source, (reach == Reach::anonymous_session ? "Error sending packet to anonymous session: "
                                                                   : "Error sending packet: ") +
                                    std::string(connection_closing().what()));
}

// The writer of the connection of `hdl`, or null once it is gone. On the
// network thread, which the connection belongs to.
std::shared_ptr<FrameWriter> ServerCore::writer_of(connection_hdl hdl) {
    std::error_code error;
    const server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    if (error || !connection) return nullptr;
    return connection->writer();
}

void ServerCore::send(connection_hdl hdl, const Payload& payload) {
    transmit(hdl, nullptr, PayloadParts::of(payload), Reach::any_session);
}

void ServerCore::send_anonymous(connection_hdl hdl, const Payload& payload) {
    transmit(hdl, nullptr, PayloadParts::of(payload), Reach::anonymous_session);
}

void ServerCore::send_response(connection_hdl hdl, uint32_t request_id, const Payload& payload) {
    transmit(hdl, nullptr, response_parts(config_.opcodes.RESPONSE, request_id, payload), Reach::any_session);
}

void ServerCore::send_to_identity(const PublicKey& identity, const Payload& payload) {
    identities_.with_connection(identity, [&](const connection_hdl& hdl) { send(hdl, payload); });
}

// The request is stored only while the session is ready, under the records
// lock: a close removes the record before it fails the connection's
// requests, so it always finds this one. A refused request leaves nothing.
ConnectionPendingRequests::Request ServerCore::start_request(connection_hdl hdl, const Payload& payload,
                                                                  ResponseWaiter* waiter) {
    ConnectionPendingRequests::Request request;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        if (ready_record(records_.find(hdl), Reach::any_session) == nullptr)
            throw LogicError("Session not ready for sending requests.");
        request = waiter ? pending_.add(hdl, *waiter) : pending_.add(hdl);
    }
    try {
        transmit(hdl, nullptr, request_parts(request.id, payload), Reach::any_session);
    } catch (...) {
        pending_.forget(hdl, request.id);
        throw;
    }
    return request;
}

std::future<Payload> ServerCore::async_request(connection_hdl hdl, const Payload& payload) {
    return start_request(hdl, payload).response;
}

std::future<Payload> ServerCore::async_request_to_identity(const PublicKey& identity, const Payload& payload) {
    return identities_.with_connection(identity,
                                       [&](const connection_hdl& hdl) { return async_request(hdl, payload); });
}

// Only the network thread can deliver the response: waiting there would be forever.
void ServerCore::refuse_on_server_thread() const {
    if (is_network_thread())
        throw LogicError("Synchronous requests cannot be made from the server thread.");
}

Payload ServerCore::sync_request(connection_hdl hdl, const Payload& payload) {
    return sync_request(std::move(hdl), payload, {});
}

Payload ServerCore::sync_request_to_identity(const PublicKey& identity, const Payload& payload) {
    return sync_request_to_identity(identity, payload, {});
}

Payload ServerCore::sync_request(connection_hdl hdl, const Payload& payload, const WaitHook& on_wait) {
    refuse_on_server_thread();
    ResponseWaiter waiter;
    const uint32_t id = start_request(hdl, payload, &waiter).id;
    return await_response(std::move(hdl), id, waiter, on_wait);
}

Payload ServerCore::sync_request_to_identity(const PublicKey& identity, const Payload& payload,
                                                  const WaitHook& on_wait) {
    refuse_on_server_thread();
    connection_hdl hdl;
    ResponseWaiter waiter;
    const uint32_t id = identities_.with_connection(identity, [&](const connection_hdl& found) {
        hdl = found;
        return start_request(found, payload, &waiter).id;
    });
    return await_response(std::move(hdl), id, waiter, on_wait);
}

// A request given up keeps its connection's entry, so that a late response
// is reported as one for an unknown request id.
Payload ServerCore::await_response(connection_hdl hdl, uint32_t id, ResponseWaiter& waiter,
                                        const WaitHook& on_wait) {
    return waiter.await(on_wait, [&] { pending_.give_up(hdl, id); });
}

// Streams.

// The stream's own end and cancel, once sent, may let it leave the table;
// its handlers go after the anchor's lock, since they may own this server.
Stream::SendFunction ServerCore::stream_sender(connection_hdl hdl, Reach reach, ConnectionStreamTable::Slot slot) {
    return [anchor = anchor_, hdl, reach, slot](Payload payload) {
        ConnectionStreamTable::Leaving leaving;
        anchor->with_endpoint("Server is no longer available.", [&](ServerCore& server) {
            server.transmit(hdl, nullptr, PayloadParts::of(payload), reach);
            server.streams_.sent(hdl, slot, payload.op_code, leaving);
        });
    };
}

std::shared_ptr<Stream> ServerCore::start_stream(connection_hdl hdl) { return open_stream(hdl, std::nullopt); }

std::shared_ptr<Stream> ServerCore::start_stream(connection_hdl hdl, uint16_t stream_op_code) {
    return open_stream(hdl, stream_op_code);
}

// The streams the server opens send as send() does, reaching either kind
// of session. The stream enters the table only while its session is ready,
// under the records lock, for the reason start_request gives; a refused
// start leaves nothing.
std::shared_ptr<Stream> ServerCore::open_stream(connection_hdl hdl, std::optional<uint16_t> op_code) {
    const ConnectionStreamTable::Slot slot = streams_.own_slot();
    auto stream = std::make_shared<Stream>(slot.stream_id, stream_sender(hdl, Reach::any_session, slot), op_code);
    std::optional<uint16_t> version;
    ConnectionStreamTable::Leaving leaving;  // outlives the lock below
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        const ConnectionRecord* record = ready_record(records_.find(hdl), Reach::any_session);
        if (op_code) {
            if (record == nullptr) throw LogicError("Session not found for this connection.");
            version = record->session->get_selected_version();
        }
        if (record == nullptr) throw LogicError(not_ready_text(Reach::any_session));
        if (!streams_.add(hdl, slot, stream, leaving)) throw RuntimeError(too_many_streams_text);
    }
    try {
        send(hdl, stream_start_payload(config_.opcodes.STREAM_START, slot.stream_id, op_code, version));
    } catch (...) {
        streams_.forget(hdl, slot);
        throw;
    }
    return stream;
}

}  // namespace Tamvix::net
