// How the endpoints take packets off the wire without copying payload
// bytes more than they must: a packet is opened where the WebSocket
// library left it. Sending goes through SendQueue (send_queue.h).
#pragma once

#include <string>

#include "core/crypto.h"
#include "core/payload.h"
#include "core/session.h"

namespace Tamvix::net {

// Opens a received packet where the WebSocket library left it; the
// message is not read again, so its bytes are decrypted in place.
inline Payload open_packet(Session& session, std::string& packet) {
    return session.decrypt_packet_in_place(reinterpret_cast<uint8_t*>(&packet[0]), packet.size());
}

}  // namespace Tamvix::net
