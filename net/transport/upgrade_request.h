// The server's side of the WebSocket upgrade, in the WebSocket library's
// HTTP types: the request as the server reads it, which refuses an upgrade
// the protocol's WebSocket would not complete as RFC 6455 says, and the
// answer the server writes, which names what it upgrades to and not what
// it is built with.
//
// Threads: each connection's request and answer are its network thread's.
#pragma once

#include "net/transport/asio_setup.h"

#include <cstddef>
#include <string>

#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

namespace Tamvix::net {

// The WebSocket version the server upgrades.
inline constexpr const char* kWebSocketVersion = "13";

// Checked once its headers are complete, before the library chooses how to
// read the connection by its version (it also speaks drafts older than
// RFC 6455, whose frames it reads without the message limit). A request
// for a WebSocket upgrade is refused, by the exception the library answers
// with its status, when:
//   - its target is "*": 400;
//   - Sec-WebSocket-Version is missing or other than 13: 426;
//   - Sec-WebSocket-Key is not 16 bytes in base64, or is sent twice (the
//     library joins repeated headers into one value): 400.
// Any other request is the library's to answer.
class UpgradeRequest : public websocketpp::http::parser::request {
public:
    size_t consume(const char* bytes, size_t size);

private:
    bool checked_ = false;
};

// Why `request` may not be upgraded: the status to answer with, or 0.
websocketpp::http::status_code::value upgrade_refusal(const websocketpp::http::parser::request& request);

// Every 426 names the one upgrade there is, with the one version. The
// library's own answers name no Server: the endpoint asks for none.
class ServerAnswer : public websocketpp::http::parser::response {
public:
    void set_status(websocketpp::http::status_code::value code);
    void set_status(websocketpp::http::status_code::value code, const std::string& message);

private:
    void name_the_upgrade(websocketpp::http::status_code::value code);
};

}  // namespace Tamvix::net
