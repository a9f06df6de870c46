// How the endpoints put packets on the wire and take them off it without
// copying payload bytes more than they must: a payload is sealed straight
// into the WebSocket message that carries it, and a packet is opened where
// the WebSocket library left it.
#pragma once

#include <string>
#include <system_error>

#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/frame.hpp>

#include "core/crypto.h"
#include "core/payload.h"
#include "core/session.h"

namespace Tamvix::net {

// Takes the session's next counter; throws the WebSocket library's error
// when the connection is gone or no longer open.
template <typename Endpoint>
void seal_and_send(Endpoint& endpoint, const websocketpp::connection_hdl& hdl, Session& session,
                   const Payload& payload) {
    const auto connection = endpoint.get_con_from_hdl(hdl);
    const size_t size = Crypto::packet_size(payload);
    const auto message = connection->get_message(websocketpp::frame::opcode::binary, size);
    std::string& bytes = message->get_raw_payload();
    bytes.resize(size);
    session.encrypt_payload_into(payload, reinterpret_cast<uint8_t*>(&bytes[0]));
    const std::error_code error = connection->send(message);
    if (error) throw websocketpp::exception(error);
}

// Opens a received packet where the WebSocket library left it.
inline Payload open_packet(Session& session, const std::string& packet) {
    return session.decrypt_packet(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

}  // namespace Tamvix::net
